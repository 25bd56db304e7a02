// Label duplication (point-to-multipoint label switched paths) and BIER over
// MPLS: label actions 7 and 8 with their commands. The copies are the
// replication engine's (flood kinds 2 and 3).
#include "switching/bier.h"

#include "path/records.h"
#include "switching/flood.h"
#include "tables/lookup.h"
#include "tables/table.h"

namespace vantl {
namespace {

// Whether the received bit-string shares a bit with this router's mask.
bool ownBits(const unsigned char *bier, const mpls_entry &e) {
    uint32_t shared = 0;
    for (int32_t w = 0; w < kBierBitStringWords; w++)
        shared |= get32(bier + kBierBitString + 4 * w) &
                  uint32_t(loadRelaxed(const_cast<int32_t &>(e.mask[w])));
    return shared != 0;
}

// The packet is (also) for this router: its payload by the next protocol.
Next bierLocal(Frame &f, const mpls_entry &e, int32_t header) {
    int32_t payload = header + kBierHeader;
    switch (f.buf[header + 5] & kBierNextProtocolBits) {
    case kBierNextDownstreamLabel:
    case kBierNextUpstreamLabel:
        return labelWalkAt(f, payload);
    case kBierNextIpv4:
        return reenterRouteAt(f, false, e.vrf, payload);
    case kBierNextIpv6:
        return reenterRouteAt(f, true, e.vrf, payload);
    default:
        return drop(f, Drop::bier_unknown_next);
    }
}

// Tokens 2 VRF, 4 label, 7 neighbour, 8 outgoing label: the flood entry of
// `kind` (mask words from token 9 for BIER) on the label of `action`.
int copyCommand(const Command &cmd, int32_t ip, int32_t action, int32_t kind) {
    mpls_entry *e = replicatingLabel(cmd, ip, action);
    flood_entry copy{};
    copy.kind = kind;
    copy.target = cmd.num(7);
    copy.label = cmd.num(8);
    if (kind == FLOOD_BIER)
        for (int w = 0; w < kBierBitStringWords; w++)
            copy.mask[w] = uint32_t(cmd.num(9 + w));
    changeFlood(cmd, e->flood, copy);
    return 0;
}

// Tokens 2 VRF, 4 label: the label delivers locally too ("del": no longer).
// The fields change in place (packet threads count in the entry meanwhile),
// the action last.
int duplicateLocally(const Command &cmd, int32_t ip) {
    mpls_entry *e = replicatingLabel(cmd, ip, MPLS_DUPLICATE);
    storeRelaxed(e->swap, cmd.del ? 0 : 1);
    storeRelaxed(e->cmd, int32_t(MPLS_DUPLICATE));
    return 0;
}

// Tokens 2 VRF, 4 label, 5 to 12 this router's bits; "del" removes the label,
// flood list and all.
int bierLocally(const Command &cmd, int32_t ip) {
    if (cmd.del) return changeLabel(cmd, mpls_entry{}, 4);
    mpls_entry *e = replicatingLabel(cmd, ip, MPLS_BIER);
    for (int w = 0; w < kBierBitStringWords; w++)
        storeRelaxed(e->mask[w], cmd.num(5 + w));
    storeRelaxed(e->cmd, int32_t(MPLS_BIER));
    return 0;
}

} // namespace

Next duplicateLabel(Frame &f, const LabelHop &hop) {
    const mpls_entry &e = *hop.entry;
    flood(f.ctx, e.flood, hop.at + kLabelEntry, f.end, kMplsEthertype, hop.bits | hop.ttl);
    if (loadRelaxed(const_cast<int32_t &>(e.swap)) == 0) return Next::done;
    return popAndGoOn(f, hop);
}

Next bierLabel(Frame &f, const LabelHop &hop) {
    if (!(hop.bits & kBottomOfStack)) return drop(f, Drop::bier_not_bottom_of_stack);
    int32_t header = hop.at + kLabelEntry;
    if (!f.has(header, kBierHeader)) return drop(f, Drop::bier_header_truncated);
    if (f.buf[header] != kBierFirst) return drop(f, Drop::bier_bad_first_byte);
    const mpls_entry &e = *hop.entry;
    // The copies are built from the received bit-string, which stays as it is.
    flood(f.ctx, e.flood, header, f.end, kMplsEthertype, hop.bits | hop.ttl);
    if (!ownBits(f.buf + header, e)) return Next::done;
    return bierLocal(f, e, header);
}

mpls_entry *replicatingLabel(const Command &cmd, int32_t ip, int32_t action) {
    int32_t label = cmd.num(4);
    mpls_entry *e = find<mpls_entry>(mpls_table, label);
    if (e == nullptr) {
        mpls_entry fresh{};
        fresh.label = label;
        fresh.cmd = action;
        fresh.vrf = cmd.num(2);
        fresh.ip = ip;
        initFloodList(fresh.flood);
        return static_cast<mpls_entry *>(table_add(&mpls_table, &fresh));
    }
    // A label another command made gets its list in place: a reader looks at
    // a list only after loading its array (acquire), which comes last.
    if (!tableExists(e->flood)) initFloodList(e->flood);
    return e;
}

int duplabel4Cmd(packet_context *, Command &cmd) {
    return copyCommand(cmd, 4, MPLS_DUPLICATE, FLOOD_LABEL);
}
int duplabel6Cmd(packet_context *, Command &cmd) {
    return copyCommand(cmd, 6, MPLS_DUPLICATE, FLOOD_LABEL);
}
int duplabloc4Cmd(packet_context *, Command &cmd) { return duplicateLocally(cmd, 4); }
int duplabloc6Cmd(packet_context *, Command &cmd) { return duplicateLocally(cmd, 6); }
int bierlabel4Cmd(packet_context *, Command &cmd) {
    return copyCommand(cmd, 4, MPLS_BIER, FLOOD_BIER);
}
int bierlabel6Cmd(packet_context *, Command &cmd) {
    return copyCommand(cmd, 6, MPLS_BIER, FLOOD_BIER);
}
int bierlabloc4Cmd(packet_context *, Command &cmd) { return bierLocally(cmd, 4); }
int bierlabloc6Cmd(packet_context *, Command &cmd) { return bierLocally(cmd, 6); }

} // namespace vantl
