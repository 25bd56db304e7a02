// Access lists: rule parsing, matching and first-match evaluation through the
// exported functions, then the port lists as a peer and the control plane
// see them (frames in, frames out, rule counters).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "dataplane.h"
#include "frames.h"
#include "policy/acl.h"
#include "runtime/drops.h"
#include "testhost.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using frames::Bytes;
using vantl::Drop;

namespace {

// The token table of a command line split at spaces, padded with empty tokens.
struct Tokens {
    // Owns the text that `table` points into, so the pointers live no longer than this object.
    std::vector<std::string> words;
    std::vector<char *> table;
    explicit Tokens(const std::string &line) {
        std::istringstream in(line);
        for (std::string w; in >> w;)
            words.push_back(w);
        // All growth must come before the pointers are taken, since a later resize could move the
        // strings. The padding lets a reader index past the last word of a short line and find ""
        // there.
        words.resize(128);
        for (auto &w : words)
            table.push_back(w.data());
    }
    // The rule readers count from this base: the sequence number is the token at base + 2, the
    // action at base + 3, and the value and mask pairs follow.
    char **at(int base) { return table.data() + base; }
};

// A list as the port commands create it, filled with rules in the given order.
struct List4 {
    // Zeroed first, because acl4init leaves a list that is already set up as it is.
    sorted_table t{};
    List4() { acl4init(&t); }
    ~List4() { table_deinit(&t); }
    void add(const acl4_entry &r) { table_add(&t, &r); }
    // The rule must be in the list, as the lookup result is dereferenced unchecked. The reference
    // is to the stored record, so its counters are the live ones.
    const acl4_entry &rule(int32_t seq) { return *static_cast<acl4_entry *>(hasht_find(&t, &seq)); }
};

// Fields not passed stay 0 with mask 0 and so match any packet: rule4(10, ACL_DENY, 6, 255)
// refuses TCP whatever its addresses and ports.
acl4_entry rule4(int32_t seq, int32_t act, uint32_t proto, uint32_t protoMsk, uint32_t dport = 0,
                 uint32_t dportMsk = 0) {
    acl4_entry r{};
    r.seq = seq;
    r.act = act;
    r.proto = proto;
    r.protoMsk = protoMsk;
    r.dport = dport;
    r.dportMsk = dportMsk;
    return r;
}

acl_key4 key4(uint32_t proto, uint32_t dport) {
    acl_key4 k{};
    k.src = 0x0a000001;
    k.dst = 0x0a090101;
    k.proto = proto;
    k.sport = 1000;
    k.dport = dport;
    return k;
}

TEST(AclRules, ReadAcl4FillsEveryFieldFromTheBaseToken) {
    Tokens t("inacl4 add 7 10 permit 6 255 10.1.0.0 255.255.0.0 10.2.3.4 255.255.255.255 "
             "1024 64512 22 65535 184 252 4660 65535 100 65535");
    acl4_entry r{};
    // With base 1 the sequence number is token 3, the "10" after the port number 7.
    readAcl4(&r, t.at(1));
    EXPECT_EQ(r.seq, 10);
    EXPECT_EQ(r.act, ACL_PERMIT);
    EXPECT_EQ(r.proto, 6u);
    EXPECT_EQ(r.protoMsk, 255u);
    EXPECT_EQ(r.src, 0x0a010000u);
    EXPECT_EQ(r.srcMsk, 0xffff0000u);
    EXPECT_EQ(r.dst, 0x0a020304u);
    EXPECT_EQ(r.dstMsk, 0xffffffffu);
    EXPECT_EQ(r.sport, 1024u);
    EXPECT_EQ(r.sportMsk, 64512u);
    EXPECT_EQ(r.dport, 22u);
    EXPECT_EQ(r.dportMsk, 65535u);
    EXPECT_EQ(r.tos, 184u);
    EXPECT_EQ(r.tosMsk, 252u);
    EXPECT_EQ(r.flow, 4660u);
    EXPECT_EQ(r.flowMsk, 65535u);
    EXPECT_EQ(r.sgt, 100u);
    EXPECT_EQ(r.sgtMsk, 65535u);
    // The counters and the next hop have no token of their own on this line and must keep their
    // zeros.
    EXPECT_EQ(r.pack, 0u);
    EXPECT_EQ(r.nexthop, 0);
}

TEST(AclRules, ReadAcl6ReadsAddressesAsFourHostOrderWords) {
    Tokens t("inqos6 add 3 9 4 deny 17 255 2001:db8::1 ffff:ffff:: :: :: 0 0 53 65535 0 0 "
             "74565 1048575 0 0");
    acl6_entry r{};
    // This keyword has one more number in front of the rule, so the base moves to 2 and the
    // sequence number is token 4.
    readAcl6(&r, t.at(2));
    EXPECT_EQ(r.seq, 4);
    EXPECT_EQ(r.act, ACL_DENY);
    EXPECT_EQ(r.src[0], 0x20010db8u);
    EXPECT_EQ(r.src[3], 1u);
    EXPECT_EQ(r.srcMsk[0], 0xffffffffu);
    EXPECT_EQ(r.srcMsk[1], 0u);
    EXPECT_EQ(r.dst[0], 0u);
    EXPECT_EQ(r.dport, 53u);
    EXPECT_EQ(r.flow, 74565u);
    EXPECT_EQ(r.flowMsk, 1048575u);
}

TEST(AclRules, ActionWordsAndMalformedTokens) {
    struct Case {
        const char *word;
        int act;
    } cases[] = {{"permit", 0}, {"punt", 2}, {"deny", 1}, {"Permit", 1}, {"", 1}, {"drop", 1}};
    // Only the exact lower-case words permit and punt are recognised; any other text reads as
    // deny, so a misspelt action refuses traffic instead of letting it through.
    for (const auto &c : cases)
        EXPECT_EQ(readAclMod(c.word), c.act) << c.word;
    // Malformed numbers read as 0, an unreadable address as all zeros.
    Tokens t("inacl4 add 1 x permit tcp 255 nonsense 255.0.0.0");
    acl4_entry r{};
    readAcl4(&r, t.at(1));
    EXPECT_EQ(r.seq, 0);
    // The mask 255 is still read, so this rule stands for protocol 0 and not for TCP.
    EXPECT_EQ(r.proto, 0u);
    EXPECT_EQ(r.src, 0u);
    EXPECT_EQ(r.srcMsk, 0xff000000u);
}

TEST(AclRules, FirstMatchInSequenceOrderCountsOnlyTheMatchingRule) {
    List4 l;
    l.add(rule4(20, ACL_PERMIT, 0, 0));
    l.add(rule4(10, ACL_DENY, 6, 255));
    acl_key4 web = key4(6, 80), udp = key4(17, 53), ssh = key4(6, 22);
    EXPECT_EQ(apply_acl(&l.t, &web, acl4_matcher, 100), ACL_DENY);
    EXPECT_EQ(apply_acl(&l.t, &udp, acl4_matcher, 60), ACL_PERMIT);
    // Rule 5 added later comes first for TCP port 22 only.
    l.add(rule4(5, ACL_PERMIT, 6, 255, 22, 65535));
    // This key fits rules 5, 10 and 20; the lowest sequence number decides and the other two keep
    // their counters.
    EXPECT_EQ(apply_acl(&l.t, &ssh, acl4_matcher, 40), ACL_PERMIT);
    EXPECT_EQ(apply_acl(&l.t, &web, acl4_matcher, 52), ACL_DENY);
    EXPECT_EQ(l.rule(5).pack, 1u);
    EXPECT_EQ(l.rule(5).byte, 40u);
    EXPECT_EQ(l.rule(10).pack, 2u);
    // The two web lookups, 100 + 52 bytes; the ssh lookup went to rule 5.
    EXPECT_EQ(l.rule(10).byte, 152u);
    EXPECT_EQ(l.rule(20).pack, 1u);
    EXPECT_EQ(l.rule(20).byte, 60u);
    EXPECT_EQ(search_ace(&l.t, &ssh, acl4_matcher, 40), &l.rule(5));
}

TEST(AclRules, EmptyListDeniesAndCountsNothing) {
    List4 l;
    acl_key4 k = key4(6, 22);
    // A walk that ends without a match means deny, and there is no rule whose counters could rise.
    EXPECT_EQ(apply_acl(&l.t, &k, acl4_matcher, 40), ACL_DENY);
    EXPECT_EQ(search_ace(&l.t, &k, acl4_matcher, 40), nullptr);
    // A second init keeps the list and its rules.
    l.add(rule4(1, ACL_PERMIT, 0, 0));
    acl4init(&l.t);
    EXPECT_EQ(apply_acl(&l.t, &k, acl4_matcher, 40), ACL_PERMIT);
}

TEST(AclRules, ValueBitsOutsideTheMaskNeverMatch) {
    // A matcher returns 0 for a match and 1 for a mismatch. It compares the masked key with the
    // unmasked rule value: 22 & 0xfffe is 22, which can't equal 23, so that rule is dead although
    // its mask ignores the last bit.
    acl_key4 tcp = key4(6, 22);
    struct Case {
        const char *name;
        acl4_entry r;
    } cases[] = {
        {"proto 6 mask 0", rule4(1, 0, 6, 0)},
        {"dport 22 mask 0", rule4(1, 0, 0, 0, 22, 0)},
        {"dport 23 mask 0xfffe", rule4(1, 0, 0, 0, 23, 0xfffe)},
    };
    for (auto &c : cases)
        EXPECT_EQ(acl4_matcher(&tcp, &c.r), 1) << c.name;
    acl4_entry src{};
    src.src = 0x0a000001;
    src.srcMsk = 0xffffff00;
    EXPECT_EQ(acl4_matcher(&tcp, &src), 1) << "host bits under a /24 mask";
    src.src = 0x0a000000;
    EXPECT_EQ(acl4_matcher(&tcp, &src), 0);
}

TEST(AclRules, Ipv6MatcherComparesEveryAddressWord) {
    acl_key6 k{};
    k.src[0] = 0x20010db8;
    k.src[3] = 1;
    k.dst[0] = 0x20010db8;
    k.dst[3] = 2;
    k.proto = 17;
    // Words 0 to 3 are the source and 4 to 7 the destination. Only the word under test has a mask,
    // so the other seven match anything and the flipped bit alone must cause the mismatch.
    for (int w = 0; w < 8; w++) {
        acl6_entry r{};
        uint32_t *value = w < 4 ? r.src : r.dst;
        uint32_t *mask = w < 4 ? r.srcMsk : r.dstMsk;
        const uint32_t *key = w < 4 ? k.src : k.dst;
        mask[w % 4] = 0xffffffff;
        value[w % 4] = key[w % 4];
        EXPECT_EQ(acl6_matcher(&k, &r), 0) << "word " << w;
        value[w % 4] ^= 0x10;
        EXPECT_EQ(acl6_matcher(&k, &r), 1) << "word " << w;
    }
}

// Random lists and keys against a plain reference of the first-match rule.
TEST(AclRules, RandomListsAgreeWithAPlainReference) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    auto small = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int round = 0; round < 30; round++) {
        List4 l;
        std::vector<acl4_entry> rules;
        for (int i = 0; i < 20; i++) {
            acl4_entry r{};
            r.seq = int32_t(small(100));
            r.act = int32_t(small(3));
            r.protoMsk = small(2) ? 0xff : 0;
            // Keys below carry protocols 0 to 3, so a rule given 6 can't match under either mask.
            r.proto = small(3) == 0 ? 6 : small(4) & r.protoMsk;
            r.dportMsk = small(2) ? 0x3 : 0;
            // One time in five the value is not cut to its mask. With mask 0 and value 2 the rule
            // is then dead, and the list must pass over it as the reference does.
            r.dport = small(4) & (small(5) ? r.dportMsk : 0xffff);
            r.srcMsk = small(2) ? 0xffffff00 : 0;
            r.src = (0x0a000000 | small(2) << 8) & r.srcMsk;
            l.add(r);
            // Twenty draws from 100 numbers often repeat one. Adding a known sequence number
            // replaces the rule in the list, so the reference drops its old copy too; the sort
            // below then has no ties.
            std::erase_if(rules, [&](const acl4_entry &e) { return e.seq == r.seq; });
            rules.push_back(r);
        }
        std::sort(rules.begin(), rules.end(),
                  [](const acl4_entry &a, const acl4_entry &b) { return a.seq < b.seq; });
        for (int p = 0; p < 40; p++) {
            acl_key4 k{};
            k.proto = small(4);
            k.dport = small(8);
            k.src = 0x0a000000 | small(2) << 8 | small(4);
            int want = ACL_DENY;
            for (const auto &r : rules) {
                bool hit = (k.proto & r.protoMsk) == r.proto && (k.dport & r.dportMsk) == r.dport &&
                           (k.src & r.srcMsk) == r.src;
                if (hit) {
                    want = r.act;
                    break;
                }
            }
            ASSERT_EQ(apply_acl(&l.t, &k, acl4_matcher, 1), want) << "round " << round;
        }
    }
}

// The packet path's first match goes through a decision structure the list
// keeps beside each of its versions (rules grouped by their masks, a hash of
// the masked key per group). Random lists of 10 to 1,500 rules (the largest
// kept in chunks), edited between lookups by adds, overwrites and deletes,
// and random keys (most near a rule) give the rule a plain first-match walk
// gives, and the rules' counters end as the walk's would.
template <class Rule, class Key, int Words> struct RuleModel {
    // The value and mask of key word w of a rule, and that word of a key.
    static uint32_t &value(Rule &r, int w);
    // Returned by reference, so that the test can both fill in a random rule and read it back in
    // the walk.
    static uint32_t &mask(Rule &r, int w);
    static uint32_t &word(Key &k, int w);
};
template <> uint32_t &RuleModel<acl4_entry, acl_key4, 8>::value(acl4_entry &r, int w) {
    // Relies on the layout of the record: eight value and mask pairs in a row from src on. Word 3
    // has its value at offset 6 and its mask at 7, so a field inserted among them would shift
    // every later word.
    return (&r.src)[2 * w];
}
template <> uint32_t &RuleModel<acl4_entry, acl_key4, 8>::mask(acl4_entry &r, int w) {
    return (&r.src)[2 * w + 1];
}
template <> uint32_t &RuleModel<acl4_entry, acl_key4, 8>::word(acl_key4 &k, int w) {
    // The key has no masks, so its words lie side by side. They must follow the same order as the
    // rule's pairs, or word w would compare two different fields.
    return (&k.src)[w];
}
template <> uint32_t &RuleModel<acl6_entry, acl_key6, 14>::value(acl6_entry &r, int w) {
    // Addresses are arrays with separate mask arrays; from word 8 on the pairs alternate as in the
    // IPv4 rule. Word 10 is the third pair from proto, its value at offset 4.
    return w < 4 ? r.src[w] : w < 8 ? r.dst[w - 4] : (&r.proto)[2 * (w - 8)];
}
template <> uint32_t &RuleModel<acl6_entry, acl_key6, 14>::mask(acl6_entry &r, int w) {
    return w < 4 ? r.srcMsk[w] : w < 8 ? r.dstMsk[w - 4] : (&r.proto)[2 * (w - 8) + 1];
}
template <> uint32_t &RuleModel<acl6_entry, acl_key6, 14>::word(acl_key6 &k, int w) {
    return w < 4 ? k.src[w] : w < 8 ? k.dst[w - 4] : (&k.proto)[w - 8];
}

// Applies the same edits to a library list and to a map ordered by sequence number, and compares
// vantl::firstMatch with a plain walk of the map after them. The map's counters are raised by hand
// on each hit and compared with the stored ones at the end of each size.
template <class Rule, class Key, int Words>
void firstMatchAgreesWithTheWalk(void (*init)(sorted_table *), uint32_t seed) {
    using M = RuleModel<Rule, Key, Words>;
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // Masks from a few shapes, so that groups hold many rules.
    std::vector<std::vector<uint32_t>> shapes;
    // In each shape a word is fully masked, masked to its upper 24 bits or masked to 0xf0 with a
    // chance of one in five each, and free otherwise.
    for (int s = 0; s < 6; s++) {
        std::vector<uint32_t> m(Words, 0);
        for (int w = 0; w < Words; w++) {
            uint32_t r = pick(5);
            m[size_t(w)] = r == 0 ? ~0u : r == 1 ? 0xffffff00u : r == 2 ? 0xf0u : 0;
        }
        shapes.push_back(m);
    }
    // Values are cut to the shape, so a rule of this shape has all zeros and matches every key,
    // hiding the rules behind it, unless it gets the stray bit below.
    shapes.push_back(std::vector<uint32_t>(Words, 0)); // everything
    for (int32_t size : {10, 200, 1500}) {
        SCOPED_TRACE(size);
        sorted_table list{};
        init(&list);
        std::map<int32_t, Rule> model; // by seq: the walk's order
        auto randomRule = [&](int32_t seq) {
            Rule r{};
            r.seq = seq;
            r.act = int32_t(pick(3));
            const auto &shape = shapes[pick(uint32_t(shapes.size()))];
            for (int w = 0; w < Words; w++) {
                M::mask(r, w) = shape[size_t(w)];
                // Few distinct values make matches common. A draw of 2 gives 0x02020202, which
                // becomes 0x02020200 under 0xffffff00 and 0 under 0xf0.
                M::value(r, w) = (pick(3) & 0x3u) * 0x01010101u & shape[size_t(w)];
            }
            if (pick(20) == 0)
                M::value(r, int(pick(Words))) |= 0x100; // may leave its mask: never matches
            return r;
        };
        // Growing adds in 8 of 10 cases, shrinking in 3 of 10. Numbers come from a range four
        // times the target size, so adds hit both free and used ones.
        auto edit = [&](bool grow) {
            auto seq = int32_t(pick(uint32_t(4 * size)));
            uint32_t op = pick(10);
            if (op < (grow ? 8u : 3u)) {
                Rule r = randomRule(seq);
                table_add(&list, &r); // a known seq is overwritten, counters included
                model[seq] = r;
            } else {
                // While growing, a delete may name a rule that isn't there, which must change
                // nothing; otherwise it picks an existing one.
                if (!grow && !model.empty())
                    seq = std::next(model.begin(), pick(uint32_t(model.size())))->first;
                table_del(&list, &seq);
                model.erase(seq);
            }
        };
        while (int32_t(model.size()) < size)
            edit(true);
        for (int step = 0; step < 3000; step++) {
            // Every fifth step edits the list, growing and shrinking in turn, so the size stays
            // near its target while lookups meet a structure that has just changed.
            if (step % 5 == 0) edit(step % 10 == 0);
            Key k{};
            if (pick(4) != 0 && !model.empty()) { // near a rule: its values, other bits random
                // Random bits go only into the low byte and only where the mask is 0, so the key
                // still fits this rule if its value lies within its mask. A rule with a lower
                // sequence number may still be the right answer.
                Rule r = std::next(model.begin(), pick(uint32_t(model.size())))->second;
                for (int w = 0; w < Words; w++)
                    M::word(k, w) =
                        M::value(r, w) | (rng() & ~M::mask(r, w) & (pick(2) ? 0xff : 0));
            } else {
                for (int w = 0; w < Words; w++)
                    M::word(k, w) = (pick(3) & 0x3u) * 0x01010101u;
            }
            Rule *want = nullptr;
            // The map iterates by rising sequence number, so the first full match is the rule that
            // must decide.
            for (auto &[seq, r] : model) {
                bool all = true;
                for (int w = 0; w < Words; w++)
                    all &= (M::word(k, w) & M::mask(r, w)) == M::value(r, w);
                if (all) {
                    want = &r;
                    break;
                }
            }
            auto len = int64_t(20 + pick(1000));
            Rule *got = vantl::firstMatch(list, k, len);
            ASSERT_EQ(got == nullptr, want == nullptr) << "step " << step;
            if (want == nullptr) continue;
            ASSERT_EQ(got->seq, want->seq) << "step " << step;
            // The lookup counts the packet in the stored rule itself; the copy in the map has to
            // be raised here to stay equal.
            want->pack += 1;
            want->byte += uint64_t(len);
        }
        ASSERT_EQ(list.count, int32_t(model.size()));
        for (auto &[seq, r] : model) {
            // Comparing every rule also catches a packet counted in a rule that did not decide,
            // and counters lost when the list was rebuilt by an edit.
            auto *stored = static_cast<Rule *>(hasht_find(&list, &seq));
            ASSERT_NE(stored, nullptr) << seq;
            EXPECT_EQ(stored->pack, r.pack) << seq;
            EXPECT_EQ(stored->byte, r.byte) << seq;
        }
        table_deinit(&list);
    }
}

TEST(AclRules, DecisionStructureAgreesWithTheFirstMatchWalk) {
    // Eight words are two addresses and six further fields; IPv6 has 14, as each address takes
    // four.
    firstMatchAgreesWithTheWalk<acl4_entry, acl_key4, 8>(acl4init, 11);
    firstMatchAgreesWithTheWalk<acl6_entry, acl_key6, 14>(acl6init, 12);
}

// ---- port lists on the forwarding path --------------------------------------

constexpr int32_t kIn = 1, kOut = 2, kCpu = 4;

// The counters run on across packets, so tests compare with a value read beforehand.
int32_t sites(Drop d) { return dropStat[int32_t(d)]; }

// A rule line: keyword, verb, port, seq, action, proto/mask, the addresses
// unconstrained, source and destination port/mask, the rest 0.
std::string rule(const std::string &head, int seq, const std::string &act, int proto = 0,
                 int protoMsk = 0, int sport = 0, int sportMsk = 0, int dport = 0,
                 int dportMsk = 0) {
    // The family is told from a '6' anywhere in `head`, so an IPv4 line must not name a port with
    // that digit. Each half of the text is an address and its mask, both zero.
    const char *any = head.find('6') != std::string::npos ? ":: ::" : "0.0.0.0 0.0.0.0";
    std::ostringstream s;
    s << head << " " << seq << " " << act << " " << proto << " " << protoMsk << " " << any << " "
      << any << " " << sport << " " << sportMsk << " " << dport << " " << dportMsk
      << " 0 0 0 0 0 0";
    return s.str();
}

// `fragment` is the whole 16-bit field, flags included. The IP packet is 20 + 20 + 6 = 46 bytes
// long, the figure the byte counters are checked against.
Bytes tcp4(uint16_t dport, uint16_t fragment = 0) {
    return frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1", .proto = frames::kTcp, .fragment = fragment},
                             frames::tcp(40000, dport, 0x10, frames::pattern(6))));
}

Bytes udp4() {
    return frames::ether(
        0x0800, frames::ipv4({.dst = "10.9.1.1"}, frames::udp(1000, 53, frames::pattern(6))));
}

class PortLists : public testhost::RoutedPorts {
  protected:
    // Where a frame received on port 1 went: "out", "cpu" or "none".
    std::string send(const Bytes &frame) {
        // Cleared for each frame, so the answer describes this frame alone and a test can inspect
        // sent[0] afterwards.
        auto &sent = testhost::host().sent;
        sent.clear();
        c.receive(kIn, frame);
        if (sent.empty()) return "none";
        if (sent.size() != 1) return "several";
        if (sent[0].port == kCpu) return "cpu";
        return sent[0].port == kOut ? "out" : "elsewhere";
    }

    // The list is chosen by member pointer, so one lookup serves both families and directions. A
    // missing port, list or rule gives an all-zero record, so a count of 0 does not prove that the
    // rule exists.
    template <class Rule>
    const Rule &counted(int32_t port, sorted_table port2vrf_entry::*list, int32_t seq) {
        auto *rec = static_cast<port2vrf_entry *>(hasht_find(&port2vrf_table, &port));
        auto *r = rec ? static_cast<Rule *>(hasht_find(&(rec->*list), &seq)) : nullptr;
        static Rule none{};
        return r ? *r : none;
    }
    const acl4_entry &in4(int32_t seq) {
        return counted<acl4_entry>(kIn, &port2vrf_entry::inacl4, seq);
    }
};

TEST_F(PortLists, FirstMatchBySequenceWithRuleAddedLater) {
    run(rule("inacl4 add 1", 10, "deny", 6, 255));
    run(rule("inacl4 add 1", 20, "permit"));
    // "cpu" is how a refusal shows here: the denied frame is punted to the CPU port while the
    // budget lasts.
    EXPECT_EQ(send(tcp4(22)), "cpu");
    EXPECT_EQ(send(udp4()), "out");
    run(rule("inacl4 add 1", 5, "permit", 6, 255, 0, 0, 22, 65535));
    EXPECT_EQ(send(tcp4(22)), "out");
    EXPECT_EQ(send(tcp4(80)), "cpu");
    // Each packet counted once, in the rule that decided, with its IP length.
    EXPECT_EQ(in4(10).pack, 2u);
    EXPECT_EQ(in4(10).byte, 2u * (20 + 20 + 6));
    EXPECT_EQ(in4(20).pack, 1u);
    EXPECT_EQ(in4(20).byte, 20u + 8 + 6);
    EXPECT_EQ(in4(5).pack, 1u);
}

TEST_F(PortLists, RefusalsGoToTheLimitedPuntAndPuntRulesAlwaysReachTheCpu) {
    run(rule("inacl4 add 1", 10, "punt", 17, 255));
    run(rule("inacl4 add 1", 20, "deny"));
    // At 0 the budget lets one more refusal through to the CPU port, and the next one is dropped.
    punts = 0;
    Bytes tcp = tcp4(80);
    EXPECT_EQ(send(tcp), "cpu");
    // The punt carries the receiving port and the packet as it arrived.
    EXPECT_EQ(testhost::host().sent[0].bytes, frames::cat({frames::be32(kIn), tcp}));
    EXPECT_EQ(send(tcp), "none"); // the budget is spent: dropped
    EXPECT_EQ(ifaceStat[kIn]->packDr, 1u);
    int32_t before = sites(Drop::acl_in_punt);
    // Sent with the budget already spent, which shows that a punt rule does not draw on it.
    EXPECT_EQ(send(udp4()), "cpu");
    EXPECT_EQ(sites(Drop::acl_in_punt), before + 1);
}

TEST_F(PortLists, AnExistingEmptyListDeniesEverything) {
    run(rule("inacl4 add 1", 10, "permit"));
    EXPECT_EQ(send(udp4()), "out");
    // Deleting the last rule leaves the list in place, so the port now refuses everything instead
    // of going back to unfiltered.
    run(rule("inacl4 del 1", 10, "permit"));
    EXPECT_EQ(send(udp4()), "cpu");
    // A "del" of a rule that is not there creates the IPv6 list, empty.
    run(rule("inacl6 del 1", 3, "permit"));
    Bytes v6 = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(1, 2, {})));
    EXPECT_EQ(send(v6), "cpu");
}

TEST_F(PortLists, FragmentsArePuntedWithinTheBudgetAndCountedInNoRule) {
    run(rule("inacl4 add 1", 10, "permit"));
    punts = 0;
    // Rule 10 permits any IPv4 packet, yet fragments do not reach it: they are punted or dropped
    // before any rule counts them.
    EXPECT_EQ(send(tcp4(80, 0x2000)), "cpu");  // more fragments
    EXPECT_EQ(send(tcp4(80, 0x0010)), "none"); // offset 16: budget spent
    EXPECT_EQ(in4(10).pack, 0u);
    EXPECT_EQ(send(tcp4(80, 0x4000)), "out"); // don't fragment is no fragment
    EXPECT_EQ(in4(10).pack, 1u);
}

TEST_F(PortLists, IcmpIdentifierStandsForBothPorts) {
    // ICMP has no ports, so the identifier is compared with both port fields; 0x4321 fits neither
    // and falls off the end of the list.
    run(rule("inacl4 add 1", 10, "permit", 1, 255, 0x1234, 65535, 0x1234, 65535));
    auto echo = [](uint16_t id) {
        return frames::ether(0x0800, frames::ipv4({.dst = "10.9.1.1", .proto = frames::kIcmp},
                                                  frames::icmpEcho(id, 1, frames::pattern(8))));
    };
    EXPECT_EQ(send(echo(0x1234)), "out");
    EXPECT_EQ(send(echo(0x4321)), "cpu");
}

TEST_F(PortLists, Ipv6HopByHopFirstIsMatchedAsProtocolZeroWithoutPorts) {
    // The UDP behind the hop-by-hop header is not seen.
    run(rule("inacl6 add 1", 10, "permit", 17, 255));
    // Ports are fully masked with value 0, so this rule matches only if the lookup saw 0 for both
    // instead of 1000 and 53.
    run(rule("inacl6 add 1", 20, "permit", 0, 255, 0, 65535, 0, 65535));
    // Eight bytes of options header, next header UDP and padded by one option, then an 8-byte UDP
    // header: the 16 added to 40 below.
    Bytes hbh = frames::cat({{frames::kUdp, 0, 1, 4, 0, 0, 0, 0}, frames::udp(1000, 53, {})});
    Bytes v6 = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:9::1", .next = 0}, hbh));
    EXPECT_EQ(send(v6), "cpu"); // permitted, then punted for its hop-by-hop header
    auto &r10 = counted<acl6_entry>(kIn, &port2vrf_entry::inacl6, 10);
    auto &r20 = counted<acl6_entry>(kIn, &port2vrf_entry::inacl6, 20);
    EXPECT_EQ(r10.pack, 0u);
    EXPECT_EQ(r20.pack, 1u);
    EXPECT_EQ(r20.byte, 40u + 16);
}

TEST_F(PortLists, OutboundListSeesThePacketAsItLeaves) {
    run(rule("outacl4 add 2", 10, "permit", 17, 255));
    run(rule("outacl4 add 2", 20, "deny"));
    EXPECT_EQ(send(udp4()), "out");
    Bytes tcp = tcp4(80);
    EXPECT_EQ(send(tcp), "cpu");
    // Punted from the egress side: the TTL is already one less.
    const Bytes &punt = testhost::host().sent[0].bytes;
    // The port word takes 4 bytes and the Ethernet header 14; the TTL is byte 8 of the IPv4
    // header.
    EXPECT_EQ(punt[4 + 14 + 8], 63);
    EXPECT_TRUE(frames::ipv4ChecksumOk(punt, 4 + 14));
    EXPECT_EQ((counted<acl4_entry>(kOut, &port2vrf_entry::outacl4, 20).pack), 1u);
    EXPECT_EQ(in4(10).pack, 0u) << "the inbound list of port 1 does not exist";
    run(rule("outacl6 add 2", 10, "deny"));
    Bytes v6 = frames::ether(0x86DD, frames::ipv6({.dst = "2001:db8:9::1"}, frames::udp(1, 2, {})));
    EXPECT_EQ(send(v6), "cpu");
}

TEST_F(PortLists, RemovingThePortRemovesItsLists) {
    run(rule("inacl4 add 1", 10, "deny"));
    EXPECT_EQ(send(udp4()), "cpu");
    // The lists belong to the port's record and go with it. The new record has no list at all,
    // which lets traffic pass, unlike an empty one.
    run("portvrf del 1 1");
    run("portvrf add 1 1");
    EXPECT_EQ(send(udp4()), "out");
}

} // namespace
