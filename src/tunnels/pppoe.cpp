// PPPoE sessions: the session frames' way in, the encapsulation of neighbour
// kinds 2 and 15, the "pppoe" and "pppwhe" commands, the counter lines and
// the console row.
//
// Session header (behind the 0x8864 ethertype field): version and type 0x11,
// code 0 (session data), the session id, the length from the PPP protocol on,
// then PPP without address and control bytes. Discovery (0x8863) is punted
// by the ethertype dispatch.
#include "tunnels/pppoe.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "path/records.h"
#include "path/text.h"
#include "tables/lookup.h"
#include "tunnels/outer.h"
#include "tunnels/ppp.h"

namespace vantl {
namespace {

constexpr int32_t kSessionHeader = 6, kEthertypeField = 2;
constexpr uint32_t kSessionEthertype = 0x8864;
constexpr uint32_t kVersionTypeCode = 0x1100;
constexpr int32_t kProtocolField = 2;
constexpr int32_t kLengthField = 0xffff;

constexpr PppSites kSites{Drop::pppoe_ppp_truncated, Drop::pppoe_ppp_control,
                          Drop::pppoe_ppp_unknown};

// Every (session id, port) pair of pppoe_table, so that a frame missing its
// (port, session id) can tell a session of another port from an unknown id
// with one search. Kept by the commands beside the table.
sorted_table sessionPorts;
constexpr int32_t kPairSize = 8, kPairWords = 2;

bool runsOnAnotherPort(int32_t session) {
    TableView v = tableView(sessionPorts);
    const int32_t first[kPairWords] = {session, INT32_MIN};
    int32_t i = tableSearch(v.elems, v.count, kPairSize, kPairWords, first);
    if (i >= 0) return true;
    i = ~i; // the first pair behind (session, INT32_MIN)
    if (i >= v.count) return false;
    int32_t found;
    std::memcpy(&found, v.elems + size_t(i) * kPairSize, 4);
    return found == session;
}

void changePair(const Command &cmd, const pppoe_entry &e) {
    if (sessionPorts.elemSize == 0) table_init(&sessionPorts, kPairSize, kPairWords);
    const int32_t pair[kPairWords] = {e.session, e.port};
    if (cmd.del)
        table_del(&sessionPorts, pair);
    else
        table_add(&sessionPorts, pair);
}

// The session entry and its neighbour come and go together.
int changeSession(const Command &cmd, const pppoe_entry &e, const neigh_entry &n) {
    changePair(cmd, e);
    if (cmd.del) {
        table_del(&pppoe_table, &e);
        table_del(&neigh_table, &n.id);
    } else {
        table_add(&neigh_table, &n);
        table_add(&pppoe_table, &e);
    }
    return 0;
}

} // namespace

Next pppoeSession(Frame &f) {
    int32_t p = f.start + kEthertypeField;
    if (!f.has(p, kSessionHeader)) return drop(f, Drop::pppoe_header_truncated);
    const unsigned char *h = f.buf + p;
    int32_t session = int32_t(get16(h + 2));
    f.ctx->hash ^= uint32_t(session);
    const int32_t key[2] = {f.port, session};
    pppoe_entry *e = find<pppoe_entry>(pppoe_table, key);
    if (e == nullptr)
        return drop(f, runsOnAnotherPort(session) ? Drop::pppoe_wrong_port
                                                  : Drop::ingress_pppoe_no_session);
    int32_t at = p + kSessionHeader;
    int32_t length = get16(h + 4);
    if (length > f.limit() - at) return drop(f, Drop::pppoe_length_beyond_frame);
    if (length < kProtocolField) return drop(f, Drop::pppoe_payload_short);
    count(e->pack, e->byte, f.end);
    return pppInput(f, at, loadRelaxed(e->aclport), kSites);
}

bool pppoePush(Frame &f, neigh_entry &n, int32_t more) {
    PppPayload ppp = pppPayloadOf(f.ethertype);
    if (ppp.proto == 0) {
        countDrop(Drop::pppoe_payload_unknown);
        return false;
    }
    if (f.start - ppp.front - kSessionHeader - kEthertypeField - more < kMacPair) {
        countDrop(Drop::pppoe_no_headroom);
        return false;
    }
    int32_t length = f.limit() - (f.start - ppp.front);
    if (length > kLengthField) {
        countDrop(Drop::pppoe_too_long);
        return false;
    }
    pushPpp(f, ppp);
    f.start -= kSessionHeader + kEthertypeField;
    unsigned char *h = f.buf + f.start;
    put16(h, kSessionEthertype);
    put16(h + 2, kVersionTypeCode);
    put16(h + 4, uint32_t(loadRelaxed(n.session)) & 0xffff);
    put16(h + 6, uint32_t(length));
    f.ethertype = int32_t(kSessionEthertype);
    return true;
}

// Tokens 2 interface, 3 port, 4 neighbour id, 5 VRF, 6 session id, 7 peer
// MAC, 8 own MAC.
int pppoeCmd(packet_context *, Command &cmd) {
    pppoe_entry e{};
    neigh_entry n{};
    e.aclport = n.aclport = cmd.num(2);
    e.port = n.port = cmd.num(3);
    e.neighbor = n.id = cmd.num(4);
    n.vrf = cmd.num(5);
    e.session = n.session = cmd.num(6);
    n.cmd = NEIGH_PPPOE;
    cmd.mac(7, n.dmac);
    cmd.mac(8, n.smac);
    return changeSession(cmd, e, n);
}

// Tokens 2 interface, 3 the port the labelled frames leave by, 4 the
// pseudowire interface the session's frames arrive on, 5 neighbour id, 6
// VRF, 7 session id, 8 and 9 the inner MAC pair (peer, own), 10 and 11 the
// outer one, 12 the outer label, 13 the pseudowire label.
int pppwheCmd(packet_context *, Command &cmd) {
    pppoe_entry e{};
    neigh_entry n{};
    e.aclport = n.aclport = cmd.num(2);
    n.port = cmd.num(3);
    e.port = cmd.num(4);
    e.neighbor = n.id = cmd.num(5);
    n.vrf = cmd.num(6);
    e.session = n.session = cmd.num(7);
    n.cmd = NEIGH_PPPWHE;
    cmd.mac(8, n.dmac);
    cmd.mac(9, n.smac);
    cmd.mac(10, n.pwdmac);
    cmd.mac(11, n.pwsmac);
    n.label1 = cmd.num(12);
    n.label2 = cmd.num(13);
    return changeSession(cmd, e, n);
}

} // namespace vantl

using namespace vantl;

extern "C" {

// "counter" with the session's interface, what it received and what its
// neighbour sent; a session without its neighbour has no line.
void doStatRound_pppoe(void *entry, int32_t) {
    auto &e = *static_cast<pppoe_entry *>(entry);
    neigh_entry *n = findNeigh(loadRelaxed(e.neighbor));
    if (n == nullptr) return;
    std::fprintf(commandTx, "counter %i %li %li %li %li 0 0\r\n", loadRelaxed(e.aclport),
                 counter(e.pack), counter(e.byte), counter(n->pack), counter(n->byte));
}

void doConsoleCommand_pppoe(void *entry, int32_t) {
    auto &e = *static_cast<pppoe_entry *>(entry);
    std::printf("%10i %10i %10i %10i\n", e.session, e.port, e.aclport, e.neighbor);
}

} // extern "C"
