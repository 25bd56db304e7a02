// Policers and QoS: rate conversion, metering, the port rate policers and
// the QoS lists with their meters.
#include "policy/policer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "path/records.h"
#include "policy/acl.h"

namespace vantl {
namespace {

// Charges the meter and takes the drop exit at the site of its failure.
bool meter(Frame &f, int32_t dir, int32_t number, int64_t bytes, Drop missing, Drop spent) {
    // Port and QoS meters are all kept under VRF 0 and told apart by direction and number.
    switch (policerCharge(0, dir, number, bytes)) {
    case 0:
        return true;
    case 1:
        drop(f, missing);
        return false;
    default:
        drop(f, spent);
        return false;
    }
}

template <class Key>
bool qosStep(Frame &f, const sorted_table &list, const Key &key, int32_t dir, int64_t length,
             Drop missing, Drop spent) {
    // Fragments are punted before the list is searched, so they are never charged to a meter.
    if (f.frag) {
        puntLimited(f, dir == POLICER_INQOS ? Drop::qos_in_fragment : Drop::qos_out_fragment);
        return false;
    }
    auto *rule = firstMatch(list, key, length);
    // No rule, or a rule that does not permit: the packet goes on unmetered.
    if (rule == nullptr || rule->act != ACL_PERMIT) return true;
    // A QoS rule keeps its meter number in nexthop. Rules that name the same number in one
    // direction share one budget.
    return meter(f, dir, rule->nexthop, length, missing, spent);
}

bool editPolicer(Command &cmd, int32_t dir, int32_t number) {
    return changePolicer(cmd, 0, dir, number, 3);
}

// The port names its policer only while it exists: the field is cleared
// before a removal and set after an addition, so frames never meet a missing one.
int portRateCmd(Command &cmd, int32_t dir, int32_t port2vrf_entry::*field) {
    int32_t port = cmd.num(2);
    if (cmd.del) storeRelaxed(portRecord(port)->*field, 0);
    // When the rate is refused the port field is left as it was, so a policer set earlier stays in
    // force.
    if (!editPolicer(cmd, dir, port) || cmd.del) return 0;
    // The port number doubles as the meter number, so the field tells both that a policer exists
    // and which one it is.
    storeRelaxed(portRecord(port)->*field, port);
    return 0;
}

} // namespace

bool changePolicer(const Command &cmd, int32_t vrf, int32_t dir, int32_t meter, int bytesToken) {
    policer_entry p{};
    p.vrf = vrf;
    p.dir = dir;
    p.meter = meter;
    if (cmd.del) {
        table_del(&policer_table, &p);
        return true;
    }
    // The rate is read before the table is touched, so a refused command changes nothing.
    if (readRate(cmd.str(bytesToken), cmd.str(bytesToken + 1), &p.rate) != 0) {
        refuseCommand(cmd, bytesToken + 1, "the interval must be a non-zero number");
        return false;
    }
    table_add(&policer_table, &p);
    return true;
}

int policerCharge(int32_t vrf, int32_t dir, int32_t number, int64_t bytes) {
    // The key words are in the order VRF, direction, number.
    const int32_t key[3] = {vrf, dir, number};
    policer_entry *p = find<policer_entry>(policer_table, key);
    if (p == nullptr) return 1;
    std::atomic_ref<int64_t> tokens(p->tokens);
    // The budget only has to be positive, not large enough for the frame. With 100 tokens left a
    // 1500-byte frame passes and leaves -1400, and the frames after it get 2 until the next
    // refill.
    if (tokens.load(std::memory_order_relaxed) <= 0) return 2;
    tokens.fetch_sub(bytes, std::memory_order_relaxed);
    return 0;
}

bool outputPolicer(int32_t meter, int32_t start, int32_t end) {
    // The cast comes first so that the sum is done in 64 bits. There is no Frame at this stage, so
    // refusals are counted with countDrop and the caller has to discard the packet.
    switch (policerCharge(0, POLICER_RATEOUT, meter, int64_t(kHeadroom) + end - start)) {
    case 0:
        return true;
    case 1:
        countDrop(Drop::rateout_no_policer);
        return false;
    default:
        countDrop(Drop::rateout_exceeded);
        return false;
    }
}

bool portInputPolicer(Frame &f) {
    // 0 means no policer, and a frame without a port record is treated the same way.
    int32_t number = f.rec == nullptr ? 0 : loadRelaxed(f.rec->ratein);
    if (number == 0) return true;
    // The two ethertype bytes at f.start are left out: with f.start at 140 and a limit of 1542,
    // 1400 bytes are charged.
    return meter(f, POLICER_RATEIN, number, f.limit() - (f.start + 2), Drop::ratein_no_policer,
                 Drop::ratein_exceeded);
}

bool qosIngress4(Frame &f, const sorted_table &list) {
    return qosStep(f, list, f.key4, POLICER_INQOS, ipLength(f), Drop::qos_in_no_meter,
                   Drop::qos_in_exceeded);
}
bool qosIngress6(Frame &f, const sorted_table &list) {
    return qosStep(f, list, f.key6, POLICER_INQOS, ipLength(f), Drop::qos_in_no_meter,
                   Drop::qos_in_exceeded);
}
// The two extra bytes stand for the ethertype, so a 1400-byte IP packet is charged as 1402, where
// the inbound side charges 1400.
bool qosEgress4(Frame &f, const sorted_table &list) {
    return qosStep(f, list, f.key4, POLICER_OUTQOS, ipLength(f) + 2, Drop::qos_out_no_meter,
                   Drop::qos_out_exceeded);
}
bool qosEgress6(Frame &f, const sorted_table &list) {
    return qosStep(f, list, f.key6, POLICER_OUTQOS, ipLength(f) + 2, Drop::qos_out_no_meter,
                   Drop::qos_out_exceeded);
}

int rateinCmd(packet_context *, Command &cmd) {
    return portRateCmd(cmd, POLICER_RATEIN, &port2vrf_entry::ratein);
}
int rateoutCmd(packet_context *, Command &cmd) {
    return portRateCmd(cmd, POLICER_RATEOUT, &port2vrf_entry::rateout);
}

// Token 2 is the port whose list is edited. The rate is not part of this command: the meter it
// refers to is created by inqosCmd, and until then matching packets are dropped for want of a
// meter.
int inqos4Cmd(packet_context *, Command &cmd) {
    editList4(portRecord(cmd.num(2))->inqos4, cmd, 2, cmd.num(3));
    return 0;
}
int inqos6Cmd(packet_context *, Command &cmd) {
    editList6(portRecord(cmd.num(2))->inqos6, cmd, 2, cmd.num(3));
    return 0;
}
int outqos4Cmd(packet_context *, Command &cmd) {
    editList4(portRecord(cmd.num(2))->outqos4, cmd, 2, cmd.num(3));
    return 0;
}
int outqos6Cmd(packet_context *, Command &cmd) {
    editList6(portRecord(cmd.num(2))->outqos6, cmd, 2, cmd.num(3));
    return 0;
}

// Here token 2 is the meter number, not a port, and tokens 3 and 4 are bytes and interval. The
// result can be ignored because changePolicer has already reported a refusal.
int inqosCmd(packet_context *, Command &cmd) {
    editPolicer(cmd, POLICER_INQOS, cmd.num(2));
    return 0;
}
int outqosCmd(packet_context *, Command &cmd) {
    editPolicer(cmd, POLICER_OUTQOS, cmd.num(2));
    return 0;
}

} // namespace vantl

extern "C" {

// Sets the budget back to one round's worth: with a rate of 1000, both 400 left over and a debt of
// -1400 become 1000.
void doStatRound_policer(void *entry, int32_t) {
    auto *p = static_cast<policer_entry *>(entry);
    // Unspent budget is not carried over and a debt is forgiven.
    vantl::storeRelaxed(p->tokens, p->rate);
}

void doConsoleCommand_policer(void *entry, int32_t) {
    auto *p = static_cast<policer_entry *>(entry);
    std::printf("%10i %10i %3i %10li\n", p->vrf, p->meter, p->dir, long(p->rate));
}

} // extern "C"

extern "C" int readRate(const char *bytes, const char *interval, int64_t *rate) {
    constexpr double kTwo63 = 9223372036854775808.0;
    double t = std::strtod(interval, nullptr);
    // Scales to bytes per 100 ms: 1000000 bytes per 1000 ms gives 100000.
    double q = std::strtod(bytes, nullptr) * 100 / t;
    // Text that is not a number parses as 0, so such an interval is refused here and *rate is left
    // unset. Dividing before the test does no harm, as floating-point division by zero gives
    // infinity or NaN.
    if (t == 0 || std::isnan(q)) return 1;
    // Saturate: a float outside the 64-bit range has no integer value.
    if (q >= kTwo63) {
        *rate = INT64_MAX;
    } else if (q <= -kTwo63) {
        *rate = INT64_MIN;
    } else {
        // Single precision keeps 24 significant bits, so 123456789 is stored as 123456792.
        // Rounding can also lift a value just under 2^63 to exactly 2^63, hence the second bound
        // test before the conversion.
        float single = float(q);
        *rate = single >= float(kTwo63) ? INT64_MAX : int64_t(single);
    }
    return 0;
}
