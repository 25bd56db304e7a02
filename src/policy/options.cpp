// Per-port IP options and their commands.
#include "policy/options.h"

#include <algorithm>
#include <cstring>

#include "forward/route.h"
#include "policy/acl.h"
#include "policy/hooks.h"
#include "tables/lookup.h"

namespace vantl {
namespace {

// Applies port and VRF options to frames in flight and stores those options from commands. The two
// halves meet in the port and VRF records: handlers write fields with relaxed stores, while the
// tag, mirror and sampler steps read them with relaxed loads, so a setting can change under
// traffic without a lock. The MSS, TTL and source checks get their setting as an argument instead.
// A frame step that returns bool answers true to carry on and false once it has dropped or punted
// the frame, so the caller must stop there.
constexpr uint32_t kSampleMark = 0x80000000u;             // top bit of the CPU port word: a sample
constexpr uint32_t kSgtVersionLengthOption = 0x01010001u; // version 1, length 1, option SGT

// The SYN of a TCP segment whose header starts at f.l4, if it is in the frame.
bool isSyn(const Frame &f) { return f.has(f.l4, 14) && (f.buf[f.l4 + 13] & 0x02) != 0; }

template <class Rou, class Key>
bool verifySource(Frame &f, vrf2rib_entry &vrf, int32_t mode, const Key &key) {
    // The first key word is the prefix length, 32 or 128 here, so the lookup searches for the
    // longest route that covers the full source address.
    Rou *route = lpm<Rou>(vrf.rou, key);
    if (route == nullptr) {
        puntLimited(f);
        return false;
    }
    // Counted before the verdict, so packets refused by a drop route or by the strict check still
    // show up in the route's receive counters.
    count(route->packRx, route->byteRx, f.end);
    if (route->cmd == ROUTE_DROP) {
        drop(f, Drop::verify_drop_route);
        return false;
    }
    // Loose mode is content with any route that is not a drop route. Every other mode value goes
    // on to the strict check, so callers must not call this with a value that means off.
    if (mode == 1) return true;
    neigh_entry *n = find<neigh_entry>(neigh_table, route->nexthop);
    // Strict mode wants the source's next hop to sit behind the port the frame came in on. An
    // unknown neighbour fails in the same way as a wrong port, with a limited punt.
    if (n != nullptr && n->aclport == f.port) return true;
    puntLimited(f);
    return false;
}

// Takes the port from token 2 and the value from token 3. It does not look at cmd.del, so the
// value that switches an option off has to be in the command itself.
int setField(Command &cmd, int32_t port2vrf_entry::*field) {
    storeRelaxed(portRecord(cmd.num(2))->*field, cmd.num(3));
    return 0;
}

} // namespace

void clampMss4(Frame &f, int32_t mss) {
    if (mss <= 0 || f.key4.proto != 6) return;
    // The low 13 bits are the fragment offset. 0x2000 (more fragments, offset 0) masks to 0 and
    // still has the TCP header, while 0x00b9 is a later fragment whose bytes at f.l4 are payload.
    if (f.frag && (get16(f.buf + f.l3 + 6) & 0x1fff) != 0) return;
    if (isSyn(f)) adjustMss(f.buf, f.l4, mss, f.limit());
}

void clampMss6(Frame &f, int32_t mss) {
    if (mss <= 0 || f.key6.proto != 6) return;
    // The offset fills the upper 13 bits of this field, so the mask leaves out the more-fragments
    // bit: 0x0001 is a first fragment and gets clamped, 0x0579 lies 1400 bytes into the packet and
    // does not. The test reads the fragment header directly behind the 40-byte IPv6 header.
    if (f.frag && (!f.has(f.l3 + 40, 8) || (get16(f.buf + f.l3 + 42) & 0xfff8) != 0)) return;
    if (isSyn(f)) adjustMss(f.buf, f.l4, mss, f.limit());
}

bool verifySource4(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
    const uint32_t key[2] = {32, f.key4.src};
    return verifySource<rou4_entry>(f, vrf, mode, key);
}

bool verifySource6(Frame &f, vrf2rib_entry &vrf, int32_t mode) {
    const uint32_t key[5] = {128, f.key6.src[0], f.key6.src[1], f.key6.src[2], f.key6.src[3]};
    return verifySource<rou6_entry>(f, vrf, mode, key);
}

void setTtl4(Frame &f, int32_t ttl) { ipv4SetTtl(f.buf + f.l3, ttl); }

// IPv6 has no header checksum, so storing the one byte is enough; only the low 8 bits of hops are
// kept.
void setHopLimit6(Frame &f, int32_t hops) { f.buf[f.l3 + 7] = uint8_t(hops); }

bool samplePacket(Frame &f, vrf2rib_entry &vrf, int32_t ethertype) {
    int32_t every = loadRelaxed(vrf.sampler);
    // With a sampler of 100 the packet is copied when the VRF's packet counter stands at a
    // multiple of 100. The test on zero must come first, as it also keeps the modulo from dividing
    // by zero.
    if (every <= 0 || loadRelaxed(vrf.pack) % uint64_t(every) != 0) return true;
    if (cpuPort < 0 || cpuPort >= dataPorts) return true;
    packet_context *ctx = f.ctx;
    // The copy is built in slot 3, which is filled on first use and kept for later samples.
    // Without buffers the packet itself is dropped, not just its sample.
    if (ctx->buf[2] == nullptr ||
        (ctx->buf[3] == nullptr &&
         allocPack(&ctx->handle[3], &ctx->buf[3], VANTL_BUFSIZE, ctx->hostArg) != 0)) {
        drop(f, Drop::sampler_no_buffer);
        return false;
    }
    // The punt layout: port word, the frame's MAC pair, ethertype, IP packet.
    unsigned char *copy = ctx->buf[3] + kHeadroom;
    int32_t length = ipLength(f);
    // A sample from port 5 starts with 0x80000005, so the receiver can tell it from a word that
    // holds a plain port number.
    put32(copy, uint32_t(f.port) | kSampleMark);
    std::memcpy(copy + 4, f.buf + kHeadroom, 12);
    put16(copy + 16, uint32_t(ethertype));
    std::memcpy(copy + 18, f.buf + f.l3, size_t(length));
    count(ifaceStat[cpuPort]->packTx, ifaceStat[cpuPort]->byteTx, 18 + length);
    // After a nonzero result the slot is emptied and the next sample allocates a new buffer. After
    // 0 the buffer stays in the slot and is used again.
    if (sendPack(ctx->handle[3], copy, 18 + length, cpuPort) != 0) {
        ctx->buf[3] = nullptr;
        ctx->handle[3] = nullptr;
    }
    return true;
}

bool sgtIngress(Frame &f) {
    port2vrf_entry *rec = f.rec;
    if (rec == nullptr) return true;
    if (loadRelaxed(rec->sgttag) != 0) {
        // Ten bytes are read below: ethertype, version and option words, the tag, and the
        // ethertype that follows the header.
        if (!f.has(f.start, 10)) {
            drop(f, Drop::sgt_header_short);
            return false;
        }
        const unsigned char *h = f.buf + f.start;
        // A port with tagging on accepts tagged frames only: an untagged frame is dropped, not
        // passed on without a tag.
        if (get16(h) != kSgtEthertype || get32(h + 2) != kSgtVersionLengthOption) {
            drop(f, Drop::sgt_header_missing);
            return false;
        }
        f.ctx->sgt = get16(h + 6);
        // h was taken before f.start moves, so h + 8 still points at the ethertype behind the tag.
        f.start += kSgtHeaderLength;
        f.ethertype = get16(h + 8);
    }
    int32_t forced = loadRelaxed(rec->sgtset);
    // The configured tag wins over the one just read from the frame. 0 is a valid tag to force,
    // which is why off is a negative value.
    if (forced >= 0) f.ctx->sgt = forced;
    return true;
}

// Fills eight bytes at `at`, which the caller must have made room for; the ethertype of the
// payload has to follow them and is not written here.
void sgtWriteHeader(unsigned char *at, int32_t sgt) {
    put16(at, kSgtEthertype);
    put32(at + 2, kSgtVersionLengthOption);
    put16(at + 6, uint32_t(sgt) & 0xffff);
}

bool portMonitor(Frame &f) {
    port2vrf_entry *rec = f.rec;
    if (rec == nullptr) return true;
    int32_t target = loadRelaxed(rec->monitor);
    if (target < 0) return true;
    // A divisor of 0 or less would divide by zero: the mirror is off.
    int32_t every = loadRelaxed(rec->monitorSample);
    if (every <= 0) return true;
    // fetch_add returns the count before the increment, so with a divisor of 3 the frames numbered
    // 0, 3 and 6 are mirrored. The add is atomic because threads can share the port's counter.
    int32_t seen =
        std::atomic_ref<int32_t>(rec->monitorCount).fetch_add(1, std::memory_order_relaxed);
    if (seen % every != 0) return true;
    // The copy starts at the ethertype and is cut to monitorTrunc bytes, so a limit of 0 or less
    // mirrors nothing.
    int32_t length = std::min(f.limit() - f.start, loadRelaxed(rec->monitorTrunc));
    if (length <= 0) return true;
    packet_context copy;
    if (shiftContext(&copy, f.ctx) != 0) {
        drop(f, Drop::monitor_no_buffer);
        return false;
    }
    unsigned char *to = copy.buf[4] + kHeadroom;
    std::memcpy(to, f.buf + f.start, size_t(length));
    // The copy leaves with the frame's MAC pair; the frame keeps the pair it had.
    unsigned char macs[12];
    std::memcpy(macs, f.ctx->macs, 12);
    std::memcpy(f.ctx->macs, f.buf + kHeadroom, 12);
    // A copy cut to one byte has no full ethertype to read, so 0 is passed for it.
    send2subif(&copy, target, kHeadroom, length, length >= 2 ? get16(to) : 0);
    // The pair must be put back before returning, as later steps on the original frame use the
    // same context.
    std::memcpy(f.ctx->macs, macs, 12);
    unshiftContext(&copy, f.ctx);
    return true;
}

int tcpmss4inCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::tcpmss4in);
}
int tcpmss6inCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::tcpmss6in);
}
int ttlset4inCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::ttlset4in);
}
int ttlset6inCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::ttlset6in);
}
int tcpmss4outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::tcpmss4out);
}
int tcpmss6outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::tcpmss6out);
}
int ttlset4outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::ttlset4out);
}
int ttlset6outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::ttlset6out);
}
int verify4Cmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::verify4); }
int verify6Cmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::verify6); }
int pmtud4inCmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::pmtud4in); }
int pmtud6inCmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::pmtud6in); }
int pmtud4outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::pmtud4out);
}
int pmtud6outCmd(packet_context *, Command &cmd) {
    return setField(cmd, &port2vrf_entry::pmtud6out);
}
int flowdis4Cmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::flowdis4); }
int flowdis6Cmd(packet_context *, Command &cmd) { return setField(cmd, &port2vrf_entry::flowdis6); }

// Only the flag is stored, since the tag value comes from the frame or from sgtset.
int sgttagCmd(packet_context *, Command &cmd) {
    storeRelaxed(portRecord(cmd.num(2))->sgttag, cmd.del ? 0 : 1);
    return 0;
}

// Removal stores -1, not 0, because sgtIngress treats 0 as a tag to force.
int sgtsetCmd(packet_context *, Command &cmd) {
    storeRelaxed(portRecord(cmd.num(2))->sgtset, cmd.del ? -1 : cmd.num(3));
    return 0;
}

int monitorCmd(packet_context *, Command &cmd) {
    port2vrf_entry *rec = portRecord(cmd.num(2));
    storeRelaxed(rec->monitorSample, cmd.num(6));
    storeRelaxed(rec->monitorTrunc, cmd.num(7));
    // A negative target is the state portMonitor tests for off, so a delete leaves the mirror
    // disabled whatever tokens 6 and 7 held.
    storeRelaxed(rec->monitor, cmd.del ? -1 : cmd.num(3));
    return 0;
}

// Token 3 is the sampling interval; 0 makes samplePacket return before it divides.
int sampler4Cmd(packet_context *, Command &cmd) {
    storeRelaxed(vrf4(cmd.num(2))->sampler, cmd.del ? 0 : cmd.num(3));
    return 0;
}

int sampler6Cmd(packet_context *, Command &cmd) {
    storeRelaxed(vrf6(cmd.num(2))->sampler, cmd.del ? 0 : cmd.num(3));
    return 0;
}

} // namespace vantl

using namespace vantl;

namespace {

// One's-complement sum of a header of even length, folded twice.
int32_t headerSum(const unsigned char *h, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; i += 2)
        sum += get16(h + i);
    sum = (sum & 0xffff) + (sum >> 16);
    // The first fold can carry again: 0x1cffff becomes 0x1001b, and the second fold brings it to
    // 0x001c.
    sum = (sum & 0xffff) + (sum >> 16);
    return int32_t(sum);
}

} // namespace

// Lowers the MSS option of the TCP header at offset and returns 1, or returns 0 with the buffer
// untouched. It never raises a value. The callers here pass only a positive mss; limit is the end
// of the frame on the same scale as offset.
extern "C" int adjustMss(unsigned char *buffer, int32_t offset, int32_t mss, int32_t limit) {
    if (offset < 0 || limit - offset < 20) return 0;
    unsigned char *tcp = buffer + offset;
    int32_t header = (tcp[12] >> 4) * 4;
    // 20 bytes means no options, so nothing to clamp. The whole header must be in the frame
    // because all of it is summed below.
    if (header <= 20 || header > limit - offset) return 0;
    int32_t value = -1; // offset of the last MSS option's value
    for (int32_t at = 20; at < header;) {
        uint8_t kind = tcp[at];
        if (kind == 0) break;
        if (kind == 1) {
            at++;
            continue;
        }
        if (at + 1 >= header) break;
        if (kind == 2) value = at + 2;
        // A length byte below 3 moves on by 2. That is right for options without data, and it
        // keeps a length of 0 from looping forever.
        at += tcp[at + 1] < 3 ? 2 : tcp[at + 1];
    }
    // The option may start at the very end of the header, so the two value bytes are checked
    // before they are read.
    if (value < 0 || value + 2 > header) return 0;
    if (get16(tcp + value) <= mss) return 0;
    // The header sums before and after differ by the MSS value alone, at
    // whatever alignment it sits, so the checksum moves by their difference.
    int32_t before = headerSum(tcp, header);
    put16(tcp + value, uint32_t(mss));
    // The checksum is the complement of the sum, so it rises by what the header loses: 1460
    // clamped to 1400 turns 0x1234 into 0x1270. If the header sum wrapped, say from 0x0010 to
    // 0xffd3, this value is -60815, and the fold below still gives 0x1270 because the shift of a
    // negative number adds -1.
    int32_t sum = get16(tcp + 16) + before - headerSum(tcp, header);
    sum = (sum & 0xffff) + (sum >> 16);
    put16(tcp + 16, uint32_t(sum));
    return 1;
}
