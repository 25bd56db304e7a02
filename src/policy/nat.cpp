// NAT: translations with the checksum adjustments computed when they are
// installed, the step of the IPv4 and IPv6 paths (a translation's hit, the
// selection list on a miss, fragments), the commands and the report lines.
#include "policy/nat.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "path/records.h"
#include "path/text.h"
#include "policy/acl.h"
#include "policy/tuple.h"
#include "tables/flowtable.h"

namespace vantl {
namespace {

constexpr uint32_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmp6 = 58;

// One's complement word sums of addresses: two words for IPv4, eight for IPv6.
int32_t wordSum(uint32_t a) { return int32_t(a >> 16) + int32_t(a & 0xffff); }
int32_t wordSum(const uint32_t (&a)[4]) {
    return wordSum(a[0]) + wordSum(a[1]) + wordSum(a[2]) + wordSum(a[3]);
}

void adjustField(unsigned char *field, uint32_t adjustment) {
    put16(field, adjustedSum(get16(field), adjustment));
}

// Whether the transport header holds every field the protocol's rewrite writes.
bool transportFits(const Frame &f, uint32_t proto) {
    switch (proto) {
    case kTcp:
        return f.has(f.l4, 18);
    case kUdp:
        return f.has(f.l4, 8);
    case kIcmp:
    case kIcmp6:
        return f.has(f.l4, 6);
    default:
        return true;
    }
}

// Ports (TCP, UDP) or the identifier (ICMP, ICMPv6), and the transport checksum.
template <class E> void rewriteTransport(Frame &f, const E &e) {
    unsigned char *l4 = f.buf + f.l4;
    switch (e.proto) {
    case kTcp:
        put16(l4, e.newSport);
        put16(l4 + 2, e.newDport);
        adjustField(l4 + 16, e.sumAdjL4);
        return;
    case kUdp: {
        put16(l4, e.newSport);
        put16(l4 + 2, e.newDport);
        uint32_t sum = get16(l4 + 6);
        if (sum == 0) return; // sent without a checksum: it stays without
        sum = adjustedSum(sum, e.sumAdjL4);
        // A computed zero is sent as all ones: zero means "no checksum" (RFC 768).
        put16(l4 + 6, sum == 0 ? 0xffff : sum);
        return;
    }
    case kIcmp:
    case kIcmp6:
        put16(l4 + 4, e.newDport);
        adjustField(l4 + 2, e.sumAdjL4);
        return;
    }
}

// The key as the translated packet parses: the ports where the protocol
// carries them, the identifier as both for ICMP.
template <class Key, class E> void translateKey(Key &k, const E &e) {
    if (e.proto == kTcp || e.proto == kUdp) {
        k.sport = e.newSport;
        k.dport = e.newDport;
    } else if (e.proto == kIcmp || e.proto == kIcmp6) {
        k.sport = k.dport = e.newDport;
    }
}

// A miss: a packet the list permits is punted whole, outside the punt
// budget, for the control plane to install its translation; the rest goes
// on untranslated.
template <class Key> bool selectForTranslation(Frame &f, const sorted_table &list, const Key &key) {
    auto *rule = firstMatch(list, key, ipLength(f));
    if (rule == nullptr || rule->act != ACL_PERMIT) return true;
    return left(punt(f, Drop::nat_untranslated_punt));
}

// Fragments are not translated. Routed on they would leave with the
// addresses NAT hides, so a fragment of a flow the list could select goes to
// the punt within its budget instead. Past the first fragment the packet has
// no ports: each rule is matched with its own port values.
template <class Rule, class Key> bool holdFragment(Frame &f, const sorted_table &list, Key key) {
    TableView v = tableView(list);
    for (int32_t i = 0; i < v.count; i++) {
        Rule &r = *reinterpret_cast<Rule *>(elementAt(v, i, int32_t(sizeof(Rule))));
        key.sport = r.sport;
        key.dport = r.dport;
        if (!aclMatch(key, r)) continue;
        count(r.pack, r.byte, ipLength(f));
        return r.act != ACL_PERMIT || left(puntLimited(f, Drop::nat_fragment_punt));
    }
    return true;
}

// The change of the address words, and of the ports (the identifier being
// the destination port's slot).
template <class E> int32_t addressChange(const E &e) {
    return wordSum(e.newSrc) + wordSum(e.newDst) - wordSum(e.src) - wordSum(e.dst);
}
template <class E> int32_t identifierChange(const E &e) {
    return int32_t(e.newDport) - int32_t(e.dport);
}
template <class E> int32_t portChange(const E &e) {
    return int32_t(e.newSport) - int32_t(e.sport) + identifierChange(e);
}

// IPv4: the header takes the address change; ICMP has no pseudo-header and
// carries one identifier.
void adjust(nat4_entry &e) {
    e.sumAdjIp = uint32_t(sumAdjustment(addressChange(e)));
    int32_t l4 = e.proto == kIcmp ? identifierChange(e) : addressChange(e) + portChange(e);
    e.sumAdjL4 = uint32_t(sumAdjustment(l4));
}

// IPv6: no header checksum; ICMPv6's pseudo-header covers the addresses.
void adjust(nat6_entry &e) {
    int32_t l4 = addressChange(e) + (e.proto == kIcmp6 ? identifierChange(e) : portChange(e));
    e.sumAdjL4 = uint32_t(sumAdjustment(l4));
}

// Tokens 8 to 11: translated source address, source port, destination
// address, destination port.
bool readTranslation(const Command &cmd, nat4_entry &e) {
    return readAddress4(cmd, 8, e.newSrc) && readPort(cmd, 9, e.newSport) &&
           readAddress4(cmd, 10, e.newDst) && readPort(cmd, 11, e.newDport);
}
bool readTranslation(const Command &cmd, nat6_entry &e) {
    return readAddress6(cmd, 8, e.newSrc) && readPort(cmd, 9, e.newSport) &&
           readAddress6(cmd, 10, e.newDst) && readPort(cmd, 11, e.newDport);
}

bool readTuple(const Command &cmd, nat4_entry &e) {
    Tuple4 t;
    if (!readTuple4(cmd, t)) return false;
    std::memcpy(&e, &t, sizeof(t));
    return true;
}
bool readTuple(const Command &cmd, nat6_entry &e) {
    Tuple6 t;
    if (!readTuple6(cmd, t)) return false;
    std::memcpy(&e, &t, sizeof(t));
    return true;
}

// The five-tuple is checked on "del" too; the translated tokens only on an add.
template <class E>
int translationCommand(Command &cmd, vrf2rib_entry *(*vrfOf)(int32_t), int32_t keyWords) {
    E e{};
    if (!readTuple(cmd, e)) return 0;
    if (!cmd.del && !readTranslation(cmd, e)) return 0;
    flow_table &nat = vrfOf(cmd.num(2))->nat;
    flowCreate(nat, sizeof(E), keyWords, offsetof(E, pack));
    if (cmd.del) {
        flowDel(nat, &e);
        return 0;
    }
    adjust(e);
    flowAdd(nat, &e);
    return 0;
}

} // namespace

int32_t sumAdjustment(int32_t delta) {
    // Arithmetic shifts: a negative sum folds into its one's complement form.
    for (int i = 0; i < 2; i++)
        delta = (delta & 0xffff) + (delta >> 16);
    return delta;
}

uint32_t adjustedSum(uint32_t sum, uint32_t adjustment) {
    int32_t d = int32_t(sum) - int32_t(adjustment);
    return uint32_t((d & 0xffff) + (d >> 16)) & 0xffff;
}

bool translate4(Frame &f, vrf2rib_entry &vrf) {
    acl_key4 &k = f.key4;
    if (f.frag) return holdFragment<acl4_entry>(f, vrf.natacl, k);
    Tuple4 t = tupleOf(k);
    auto *e = reinterpret_cast<nat4_entry *>(flowFind<5>(vrf.nat, &t.sport));
    if (e == nullptr) return selectForTranslation(f, vrf.natacl, k);
    if (!transportFits(f, e->proto)) return left(drop(f, Drop::nat_transport_truncated));
    count(e->pack, e->byte, f.end);
    unsigned char *ip = f.buf + f.l3;
    put32(ip + 12, e->newSrc);
    put32(ip + 16, e->newDst);
    adjustField(ip + 10, e->sumAdjIp);
    rewriteTransport(f, *e);
    k.src = e->newSrc;
    k.dst = e->newDst;
    translateKey(k, *e);
    return true;
}

bool translate6(Frame &f, vrf2rib_entry &vrf) {
    acl_key6 &k = f.key6;
    if (f.frag) return holdFragment<acl6_entry>(f, vrf.natacl, k);
    Tuple6 t = tupleOf(k);
    auto *e = reinterpret_cast<nat6_entry *>(flowFind<11>(vrf.nat, &t.sport));
    if (e == nullptr) return selectForTranslation(f, vrf.natacl, k);
    if (!transportFits(f, e->proto)) return left(drop(f, Drop::nat_transport_truncated));
    count(e->pack, e->byte, f.end);
    unsigned char *ip = f.buf + f.l3;
    for (int w = 0; w < 4; w++) {
        put32(ip + 8 + 4 * w, e->newSrc[w]);
        put32(ip + 24 + 4 * w, e->newDst[w]);
        k.src[w] = e->newSrc[w];
        k.dst[w] = e->newDst[w];
    }
    rewriteTransport(f, *e);
    translateKey(k, *e);
    return true;
}

int natcfg4Cmd(packet_context *, Command &cmd) {
    editList4(vrf4(cmd.num(2))->natacl, cmd, 1, 0);
    return 0;
}
int natcfg6Cmd(packet_context *, Command &cmd) {
    editList6(vrf6(cmd.num(2))->natacl, cmd, 1, 0);
    return 0;
}

int nattrns4Cmd(packet_context *, Command &cmd) {
    return translationCommand<nat4_entry>(cmd, vrf4, 5);
}
int nattrns6Cmd(packet_context *, Command &cmd) {
    return translationCommand<nat6_entry>(cmd, vrf6, 11);
}

} // namespace vantl

using namespace vantl;

namespace {

template <class E> void translationLine(const char *name, E *e, int32_t vrf) {
    std::fprintf(commandTx, "%s %i %i %s %s %i %i %li %li\r\n", name, vrf, int(e->proto),
                 addrText(e->src).text, addrText(e->dst).text, int(e->sport), int(e->dport),
                 counter(e->pack), counter(e->byte));
}

} // namespace

extern "C" {

void doStatRound_nat4(void *entry, int32_t vrf) {
    translationLine("nattrns4_cnt", static_cast<nat4_entry *>(entry), vrf);
}

void doStatRound_nat6(void *entry, int32_t vrf) {
    translationLine("nattrns6_cnt", static_cast<nat6_entry *>(entry), vrf);
}

} // extern "C"
