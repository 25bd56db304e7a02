// The burst entry against processDataPacket: random configurations (routed
// ports in two VRFs, VLAN subinterfaces, a bundle and a hairpin, IPv4 and
// IPv6 neighbours and routes of every kind built, the port options, access
// lists, tags, monitoring, sampling, policers; for half of the rounds on top
// of the frame fuzzer's configuration of every feature: labels, bridges,
// tunnels, NAT, policy routing, flowspec, inspection) and random traffic
// (routed, labelled, tunnelled, bridged, punted, dropped, tagged, truncated,
// fragmented, injected by the CPU port)
// run once frame by frame through processDataPacket and once in bursts of
// random sizes through processDataBurst, from the same state (a forked
// process each). The frames that leave, in order, and every counter, record
// and route element afterwards must be the same, and the burst must give
// back exactly the buffers the host was not handed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/dataplane_config.h"
#include "dataplane.h"
#include "frames.h"
#include "tables/lookup.h"
#include "testhost.h"

using frames::Bytes;

namespace {

constexpr int32_t kPorts = 8, kCpu = 7;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char line[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(line, sizeof(line), f, ap);
    va_end(ap);
    return line;
}

std::string ip4Text(uint32_t a) {
    return fmt("%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
}
std::string ip6Text(const std::array<uint16_t, 8> &g) {
    return fmt("%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

// A random configuration and the addresses its routes cover.
struct World {
    std::vector<std::string> lines;
    std::vector<uint32_t> dst4;
    std::vector<std::array<uint16_t, 8>> dst6;
    std::vector<std::pair<int32_t, uint16_t>> tags; // (port, VLAN id) with a subinterface
};

// `busy`: where the port options, lists, tags, monitoring and policers go:
// on any port (0), on ports 5 and 6 only (1: ports 0 to 4 stay plain), or
// nowhere (2, no sampler either). Plain ports in plain VRFs to plain
// neighbours take the burst entry's plain lane, which must give what the
// loop gives.
World randomWorld(std::mt19937 &rng, int busy) {
    World w;
    auto pick = [&](int n) { return int32_t(rng() % uint32_t(n)); };
    auto featurePort = [&] { return busy == 0 ? pick(kCpu) : 5 + pick(2); };
    auto &l = w.lines;
    for (int32_t p = 0; p < kCpu; p++) {
        int r = pick(10);
        if (r < 7) l.push_back(fmt("portvrf add %d %d", p, 1 + pick(2)));
        if (r == 7) l.push_back(fmt("tcpmss4in add %d 1300", p)); // options only: mode 0
    }
    for (int32_t k = 0; k < 3; k++) {
        int32_t parent = pick(4);
        auto vid = uint16_t(10 + k);
        l.push_back(fmt("portvlan add %d %d %d", 128 + k, parent, vid));
        l.push_back(fmt("portvrf add %d %d", 128 + k, 1 + pick(2)));
        w.tags.push_back({parent, vid});
    }
    for (int32_t slot = 0; slot < 16; slot++)
        l.push_back(fmt("portbundle add 200 %d %d", slot, 2 + pick(2)));
    l.push_back(fmt("hairpin add 201 %d", pick(kCpu)));
    const int32_t neighPorts[] = {0, 1, 2, 3, 4, 5, 6, 128, 129, 130, 200, 201, 999};
    for (int32_t i = 0; i < 12; i++) {
        int32_t port = neighPorts[pick(int(std::size(neighPorts)))];
        int32_t vrf = 1 + pick(2);
        l.push_back(fmt("neigh4 add %d 10.200.%d.2 02:00:00:00:%02x:02 %d 02:00:00:00:%02x:01 %d",
                        5000 + i, i, i, vrf, i, port));
        if (i % 3 == 0)
            l.push_back(fmt("neigh6 add %d 2001:db8:ff::%x 02:00:00:00:%02x:62 %d "
                            "02:00:00:00:%02x:61 %d",
                            5000 + i, i + 1, i, vrf, i, port));
    }
    const int32_t lengths4[] = {8, 12, 16, 16, 20, 24, 24, 24, 28, 32};
    // Above 64 routes the burst entry walks a VRF's tree ahead of the loop.
    int32_t routes4 = pick(2) ? 60 : 300;
    for (int32_t i = 0; i < routes4; i++) {
        int32_t len = lengths4[pick(int(std::size(lengths4)))];
        uint32_t addr = (0x0a000000u | (rng() & 0x00ffffffu)) & (len ? ~0u << (32 - len) : 0);
        int32_t vrf = 1 + pick(2), kind = pick(10);
        std::string a = ip4Text(addr);
        if (kind < 7)
            l.push_back(
                fmt("route4 add %s/%d %d 10.200.0.2 %d", a.c_str(), len, 5000 + pick(14), vrf));
        else if (kind < 9)
            l.push_back(fmt("droproute4 add %s/%d %d", a.c_str(), len, vrf));
        else
            l.push_back(fmt("myaddr4 add %s/%d 0 %d", a.c_str(), len, vrf));
        w.dst4.push_back(addr | (len < 32 ? rng() & ~(~0u << (32 - len)) : 0));
    }
    if (pick(2)) l.push_back(fmt("route4 add 0.0.0.0/0 %d 10.200.0.2 %d", 5000, 1 + pick(2)));
    for (int32_t i = 0; i < 25; i++) {
        int32_t len = 32 + 8 * pick(5);
        std::array<uint16_t, 8> g{
            0x2001, 0x0db8, uint16_t(rng()), uint16_t(rng()), uint16_t(rng()), 0, 0, 0};
        for (int32_t b = len; b < 128; b++)
            g[size_t(b / 16)] &= uint16_t(~(1u << (15 - b % 16)));
        int32_t vrf = 1 + pick(2);
        if (pick(5))
            l.push_back(fmt("route6 add %s/%d %d 2001:db8:ff::1 %d", ip6Text(g).c_str(), len,
                            5000 + 3 * pick(5), vrf));
        else
            l.push_back(fmt("droproute6 add %s/%d %d", ip6Text(g).c_str(), len, vrf));
        g[7] = uint16_t(rng() | 1);
        w.dst6.push_back(g);
    }
    if (busy == 2) return w;
    const char *options[] = {"ttlset4in", "ttlset4out", "ttlset6in", "ttlset6out", "pmtud4in",
                             "pmtud4out", "pmtud6out",  "tcpmss4in", "tcpmss4out", "verify4"};
    for (int32_t i = 0; i < 6; i++) {
        const char *o = options[pick(int(std::size(options)))];
        int32_t value = std::strcmp(o, "verify4") == 0 ? 1 + pick(2) : 60 + pick(190);
        l.push_back(fmt("%s add %d %d", o, featurePort(), value));
    }
    const char *actions[] = {"permit", "permit", "permit", "deny", "punt"};
    for (int32_t i = 0; i < 8; i++) {
        const char *list = pick(2) ? "inacl4" : "outacl4";
        int32_t proto = pick(3) == 0 ? 0 : (pick(2) ? 6 : 17);
        l.push_back(fmt(
            "%s add %d %d %s %d %d 0.0.0.0 0.0.0.0 10.%d.0.0 255.%d.0.0 0 0 %d %d 0 0 0 "
            "0 0 0",
            list, featurePort(), 10 * (1 + pick(6)), actions[pick(5)], proto, proto ? 255 : 0,
            pick(4) ? 0 : pick(256), pick(2) ? 0 : 255, pick(2) ? 53 : 0, pick(2) ? 0xfff0 : 0));
    }
    l.push_back(fmt("inacl6 add %d 10 %s 17 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0", featurePort(),
                    actions[pick(5)]));
    if (pick(3) == 0) l.push_back(fmt("sgttag add %d", featurePort()));
    if (pick(2)) l.push_back(fmt("sgtset add %d %d", featurePort(), pick(100)));
    if (pick(2))
        l.push_back(fmt("monitor add %d %d 0 0 %d %d", featurePort(), featurePort(), 1 + pick(3),
                        40 + pick(100)));
    if (pick(2)) l.push_back(fmt("sampler4 add %d %d", 1 + pick(2), 1 + pick(4)));
    if (pick(2)) l.push_back(fmt("ratein add %d %d 100", featurePort(), 2000 + pick(4000)));
    if (pick(2)) l.push_back(fmt("rateout add %d %d 100", featurePort(), 2000 + pick(4000)));
    return w;
}

Bytes randomFrame(std::mt19937 &rng, const World &w, int32_t port) {
    auto pick = [&](int n) { return int32_t(rng() % uint32_t(n)); };
    const uint8_t ttls[] = {1, 2, 3, 64, 64, 200};
    Bytes data = frames::pattern(size_t(pick(120)), uint8_t(pick(256)));
    auto transport = [&](uint8_t proto) {
        if (proto == frames::kTcp) {
            Bytes syn = {2, 4, 0x05, 0xb4}; // an MSS option for the clamps
            Bytes seg = frames::tcp(uint16_t(rng()), pick(2) ? 80 : 53, pick(2) ? 0x02 : 0x10,
                                    frames::cat({syn, data}));
            seg[12] = 6 << 4;
            return seg;
        }
        if (proto == frames::kIcmp) return frames::icmpEcho(uint16_t(rng()), 1, data);
        return frames::udp(uint16_t(rng()), pick(2) ? 53 : uint16_t(rng()), data);
    };
    const uint8_t protos[] = {frames::kUdp, frames::kUdp, frames::kTcp, frames::kIcmp, 46};
    Bytes frame;
    uint16_t type = 0;
    Bytes payload;
    int kind = pick(12);
    if (kind >= 10) { // a label stack of one or two labels, then an IPv4 packet
        Bytes inner = frames::ipv4({.dst = ip4Text(w.dst4[size_t(pick(int(w.dst4.size())))])},
                                   transport(frames::kUdp));
        uint32_t outer = uint32_t(pick(45)), bottom = uint32_t(16 + pick(30));
        bool two = pick(2) == 0;
        payload = two ? frames::cat({frames::be32(outer << 12 | 64),
                                     frames::be32(bottom << 12 | 0x100 | 64), inner})
                      : frames::cat({frames::be32(outer << 12 | 0x100 | 64), inner});
        type = 0x8847;
    } else if (kind == 9 && pick(2) == 0) { // GRE to the tunnel endpoints
        Bytes inner = frames::ipv4({.dst = ip4Text(w.dst4[size_t(pick(int(w.dst4.size())))])},
                                   transport(frames::kUdp));
        payload = frames::ipv4({.src = "198.51.100.10", .dst = "192.0.2.1", .proto = 47},
                               frames::cat({{0, 0, 0x08, 0x00}, inner}));
        type = 0x0800;
    } else if (kind < 6) {
        uint32_t dst = pick(5) ? w.dst4[size_t(pick(int(w.dst4.size())))] : uint32_t(rng());
        uint8_t proto = protos[pick(5)];
        frames::Ip4 h{.src = ip4Text(0x0a000000u | (rng() & 0xffffff)),
                      .dst = ip4Text(dst),
                      .proto = proto,
                      .ttl = ttls[pick(6)],
                      .tos = uint8_t(pick(4) ? 0 : rng()),
                      .id = uint16_t(rng()),
                      .fragment = uint16_t(pick(8) ? 0 : 0x2000)};
        type = 0x0800;
        payload = frames::ipv4(h, transport(proto));
        if (pick(20) == 0) payload[0] = 0x46; // a header length the packet does not have
    } else if (kind < 8) {
        const auto &d = w.dst6[size_t(pick(int(w.dst6.size())))];
        uint8_t next = pick(8) ? frames::kUdp : (pick(2) ? 0 : 44);
        frames::Ip6 h{.dst = ip6Text(d), .next = next, .hop = ttls[pick(6)]};
        type = 0x86DD;
        Bytes inner = next == 44 ? frames::cat({{17, 0, 0, 1, 0, 0, 0, 1}, transport(17)})
                                 : transport(next == 0 ? 17 : next);
        payload = frames::ipv6(h, inner);
    } else {
        const uint16_t others[] = {0x0806, 0x88cc, 0x8809, 0x1234, 0x05db, 0x8847, 0x6558};
        type = others[pick(int(std::size(others)))];
        payload = data;
    }
    frames::Eth eth;
    for (const auto &[p, vid] : w.tags)
        if (p == port && pick(3) == 0) eth.vlans = {vid};
    if (pick(15) == 0) eth.vlans = {uint16_t(pick(30))}; // mostly no such subinterface
    frame = frames::ether(eth, type, payload);
    if (pick(12) == 0) frame.resize(size_t(pick(int(frame.size()) + 1))); // cut short
    if (pick(10) == 0) frame.resize(frame.size() + size_t(pick(30)), 0);  // Ethernet padding
    return frame;
}

struct Input {
    int32_t port;
    Bytes frame;
};

std::vector<Input> randomTraffic(std::mt19937 &rng, const World &w, int n) {
    std::vector<Input> in;
    for (int i = 0; i < n; i++) {
        auto port = int32_t(rng() % kPorts);
        Bytes f = randomFrame(rng, w, port);
        if (port == kCpu) {
            const uint32_t outs[] = {0, 1, 2, 3, 5, 128, 200, 201, 300};
            f = frames::cat({frames::be32(outs[rng() % std::size(outs)]), f});
        }
        in.push_back({port, f});
    }
    return in;
}

// Everything a caller can see after the traffic: the frames that left in
// order, the port and site counters, the punt budget, and every table's
// elements (records, lists, route elements) as bytes.
std::string *dumpTo;
size_t dumpSize;
void dumpElement(void *e, int32_t) { dumpTo->append(static_cast<const char *>(e), dumpSize); }
void dumpTable(sorted_table &t) {
    dumpSize = size_t(t.elemSize);
    if (t.elems != nullptr) table_walk(&t, dumpElement, 0);
}
void dumpTree(prefix_tree &t) {
    dumpSize = size_t(t.elemSize);
    tree_walk(&t, dumpElement, 0);
}

std::string observed() {
    std::string s;
    dumpTo = &s;
    for (const testhost::SentFrame &f : testhost::host().sent) {
        s += fmt("sent %d %zu ", f.port, f.bytes.size());
        s += testhost::toHex(f.bytes) + "\n";
    }
    s += "state\n";
    for (int32_t p = 0; p < kPorts; p++)
        s.append(reinterpret_cast<const char *>(ifaceStat[p]), sizeof(iface_stat));
    s.append(reinterpret_cast<const char *>(dropStat), sizeof(dropStat));
    s.append(reinterpret_cast<const char *>(&punts), sizeof(punts));
    for (sorted_table *t : {&neigh_table, &vlanin_table, &vlanout_table, &bundle_table,
                            &policer_table, &port2vrf_table, &vrf2rib4_table, &vrf2rib6_table})
        dumpTable(*t);
    vantl::TableView ports = vantl::tableView(port2vrf_table);
    for (int32_t i = 0; i < ports.count; i++) {
        auto *r =
            reinterpret_cast<port2vrf_entry *>(vantl::elementAt(ports, i, sizeof(port2vrf_entry)));
        for (sorted_table *t : {&r->inacl4, &r->inacl6, &r->outacl4, &r->outacl6})
            dumpTable(*t);
    }
    for (sorted_table *vrfs : {&vrf2rib4_table, &vrf2rib6_table}) {
        vantl::TableView v = vantl::tableView(*vrfs);
        for (int32_t i = 0; i < v.count; i++)
            dumpTree(
                reinterpret_cast<vrf2rib_entry *>(vantl::elementAt(v, i, sizeof(vrf2rib_entry)))
                    ->rou);
    }
    return s;
}

// Frame by frame, as a host hands frames to processDataPacket.
std::string oneByOne(testhost::Context &c, const std::vector<Input> &in) {
    for (const Input &x : in)
        c.receive(x.port, x.frame);
    return observed();
}

// In bursts of 1 to 70 frames, each frame in a buffer of its own; checks
// that exactly the buffers the host was handed come back null.
std::string inBursts(testhost::Context &c, const std::vector<Input> &in, std::mt19937 &rng,
                     std::string &faults) {
    size_t at = 0;
    while (at < in.size()) {
        size_t n = std::min(in.size() - at, size_t(1 + rng() % 70));
        std::vector<unsigned char *> bufs(n), given(n);
        std::vector<void *> handles(n);
        std::vector<int32_t> lens(n), ports(n);
        for (size_t i = 0; i < n; i++) {
            const Input &x = in[at + i];
            allocPack(&handles[i], &bufs[i], VANTL_BUFSIZE, c.ctx.hostArg);
            if (!x.frame.empty())
                std::memcpy(bufs[i] + VANTL_HEADROOM, x.frame.data(), x.frame.size());
            given[i] = bufs[i];
            lens[i] = int32_t(x.frame.size());
            ports[i] = x.port;
        }
        unsigned char *own = c.ctx.buf[4];
        size_t sentBefore = testhost::host().sent.size();
        processDataBurst(&c.ctx, int32_t(n), bufs.data(), handles.data(), lens.data(),
                         ports.data());
        if (c.ctx.buf[4] != own) faults += "the context's own frame buffer changed\n";
        size_t taken = 0;
        for (size_t i = 0; i < n; i++) {
            if (bufs[i] == nullptr) {
                taken++;
                if (handles[i] != nullptr) faults += "a taken buffer kept its handle\n";
                continue;
            }
            if (bufs[i] != given[i] || handles[i] != given[i]) faults += "a buffer was swapped\n";
            std::free(bufs[i]);
        }
        // The test host takes every buffer it is handed (when told to),
        // keeping it until the burst is over so that no address comes again.
        if (testhost::host().takeBuffers) {
            size_t handed = 0;
            for (size_t k = sentBefore; k < testhost::host().sent.size(); k++)
                for (size_t i = 0; i < n; i++)
                    handed += testhost::host().sent[k].handle == given[i];
            if (handed != taken) faults += fmt("%zu buffers handed, %zu null\n", handed, taken);
            for (void *b : testhost::host().taken)
                std::free(b);
            testhost::host().taken.clear();
        } else if (taken != 0) {
            faults += "a buffer came back null that the host did not keep\n";
        }
        at += n;
    }
    return observed();
}

// The first line where two observations part, for the failure message.
std::string firstDifference(const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    size_t line = a.rfind('\n', i == 0 ? 0 : i - 1);
    size_t from = line == std::string::npos ? 0 : line + 1;
    return "frame by frame: " + a.substr(from, std::min<size_t>(200, a.size() - from)) +
           "\nin bursts:      " + b.substr(from, std::min<size_t>(200, b.size() - from));
}

class Burst : public testhost::Dataplane {};

TEST_F(Burst, EveryFrameComesOutAsFromProcessDataPacket) {
    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        start(kPorts, kCpu);
        std::mt19937 rng(seed);
        // Each round adds to the tables of the rounds before: the plain
        // worlds come first, the fuzzer's configuration of every feature
        // joins in the second half.
        World w = randomWorld(rng, seed <= 2 ? 2 : seed <= 4 ? 1 : 0);
        if (seed == 7) { // every feature's records first
            for (const char *line : fuzzcfg::kConfig)
                run(line);
            fuzzcfg::addReroutes();
            for (uint16_t vid : {21, 22, 23, 24, 25})
                w.tags.push_back({3, vid});
            w.dst4.push_back(0x0a040001); // policy routing's 10.4.0.0/16
            w.dst4.push_back(0x0a0a0001); // into the tunnels
        }
        for (const std::string &line : w.lines)
            run(line);
        // More traffic in the plain worlds, where a share of it takes the plain lane.
        std::vector<Input> traffic = randomTraffic(rng, w, seed <= 6 ? 6000 : 1500);
        punts = 200;
        testhost::host().takeBuffers = seed % 2 == 0;
        testhost::host().keepTaken = true;
        testhost::host().sent.clear();
        std::fflush(nullptr);

        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipefd[0]);
            std::string mine = oneByOne(*c, traffic);
            for (size_t off = 0; off < mine.size();) {
                ssize_t n = write(pipefd[1], mine.data() + off, mine.size() - off);
                if (n <= 0) _exit(2);
                off += size_t(n);
            }
            _exit(0);
        }
        close(pipefd[1]);
        std::string faults;
        std::string burst = inBursts(*c, traffic, rng, faults);
        std::string single;
        char chunk[65536];
        for (ssize_t n; (n = read(pipefd[0], chunk, sizeof(chunk))) > 0;)
            single.append(chunk, size_t(n));
        close(pipefd[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(faults, "");
        size_t routed = 0;
        for (const auto &f : testhost::host().sent)
            routed += f.port != kCpu;
        ASSERT_GT(routed, traffic.size() / 15) << "frames are forwarded";
        if (seed >= 7) { // the rounds on every feature's records reach the labels
            uint64_t labelled = 0;
            for (int32_t p = 0; p < kPorts; p++)
                labelled += ifaceStat[p]->packMpls;
            EXPECT_GT(labelled, 0u);
        }
        EXPECT_TRUE(single == burst) << firstDifference(single, burst);
        testhost::host().takeBuffers = false;
    }
}

} // namespace
