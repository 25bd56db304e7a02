// A MACsec port against the command thread: packet threads route IPv4
// frames out of port 4, which protects everything it sends, while the
// command thread changes the tables around it: other ports' records come and
// go (the port table's arrays are copied, shifted, and lose and regain their
// direct index), MACsec goes on and off on other ports (one with the same
// ethertype and other keys), routes and neighbours are added, removed and
// overwritten in place (a neighbour moves between the clear port 3 and port
// 4), and port 4's own MACsec is installed again with the same keys. Every
// frame the host is given for port 4 must carry the MACsec ethertype and
// security tag and open with port 4's transmit key: none leaves in clear,
// none under another port's settings.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bursts.h"
#include "frames.h"
#include "testhost.h"

// Frame headers are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace frames;
using testhost::host;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kPorts = 8, kCpu = 7;
constexpr int32_t kProtected = 4;
constexpr int kPacketThreads = 3;
constexpr uint16_t kMacsecType = 0x88E5;
constexpr size_t kMacPair = 12, kSecTag = 8, kIcv = 16;
// Frames captured before the packet threads are parked and the capture is checked.
constexpr uint64_t kCheckEvery = 20000;

std::string hexRun(size_t n, uint8_t seed) { return testhost::toHex(pattern(n, seed)); }

// AES-128-GCM, AEAD mode, no HMAC, no padding; an all-zero IV prefix, so a
// rewrite of the same prefix in place never shows another value.
std::string macsecLine(const char *verb, int32_t port, int32_t ethertype, uint8_t txKey) {
    return "macsec " + std::string(verb) + " " + std::to_string(port) + " " +
           std::to_string(ethertype) + " 1 0 16 2 aes128gcm sha256 " + hexRun(16, 0x10) + " " +
           hexRun(16, txKey) + " " + std::string(16, '0') + " " + std::string(16, '0') + " " +
           hexRun(20, 0x30) + " " + hexRun(20, 0x31);
}
constexpr uint8_t kPort4Key = 0x40, kPort5Key = 0x50, kPort6Key = 0x60;

std::string neigh(int32_t id, const std::string &addr, int32_t port, const char *verb = "add") {
    std::string p = std::to_string(port);
    return "neigh4 " + std::string(verb) + " " + std::to_string(id) + " " + addr +
           " 02:00:00:00:0" + p + ":02 1 02:00:00:00:0" + p + ":01 " + p;
}

// Ports 0-2 receive; port 4 protects (neighbour 100, 10.1.0.0/16), port 3
// sends in clear (neighbour 300), port 5 protects with its own ethertype and
// keys (neighbour 500, 10.5.0.0/16). Neighbour 400 (10.2.0.0/16) and the
// route 10.6.0.0/16 are moved between ports 4 and 3 by the churn.
void configure(testhost::Context &c) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    for (int p = 0; p < 6; p++)
        run("portvrf add " + std::to_string(p) + " 1");
    run(neigh(100, "10.4.0.2", 4));
    run(neigh(300, "10.3.0.2", 3));
    run(neigh(400, "10.44.0.2", 4));
    run(neigh(500, "10.5.0.2", 5));
    run("route4 add 10.1.0.0/16 100 10.4.0.2 1");
    run("route4 add 10.2.0.0/16 400 10.44.0.2 1");
    run("route4 add 10.5.0.0/16 500 10.5.0.2 1");
    run("route4 add 10.6.0.0/16 100 10.4.0.2 1");
    run(macsecLine("add", kProtected, kMacsecType, kPort4Key));
    run(macsecLine("add", 5, kMacsecType + 1, kPort5Key));
}

// One command-thread round: every change is undone by a later round.
void churn(testhost::Context &c, int round) {
    auto run = [&](const std::string &line) { testhost::command(c, line); };
    const char *verb = round % 2 == 0 ? "add" : "del";
    // Routes into port 4 through a neighbour that comes and goes (the /24s
    // only change the tree; frames take 10.8.0.0/16).
    run(neigh(200, "10.7.0.2", 4, verb));
    run("route4 " + std::string(verb) + " 10.7." + std::to_string(round % 200) +
        ".0/24 200 10.7.0.2 1");
    run("route4 " + std::string(verb) + " 10.8.0.0/16 200 10.7.0.2 1");
    // Overwritten in place: a neighbour and a route move between port 4 and the clear port 3.
    run(neigh(400, "10.44.0.2", round % 2 == 0 ? 3 : 4));
    run(std::string("route4 add 10.6.0.0/16 ") +
        (round % 3 == 0 ? "300 10.3.0.2" : "100 10.4.0.2") + " 1");
    // Other ports' records: a run of four comes and goes, port 3 beside port 4
    // now and then (port 4's element shifts), a far port drops the direct index.
    int base = 8 + round / 2 % 10 * 4;
    for (int k = 0; k < 4; k++)
        run("portvrf " + std::string(verb) + " " + std::to_string(base + k) + " 1");
    if (round % 8 == 3) run("portvrf del 3 1");
    if (round % 8 == 4) run("portvrf add 3 1");
    if (round % 16 == 5) run("portvrf add 5000 1");
    if (round % 16 == 13) run("portvrf del 5000 1");
    // MACsec on other ports: port 5 with its own ethertype, port 6 with port 4's.
    run(macsecLine(verb, 5, kMacsecType + 1, kPort5Key));
    run(macsecLine(round % 4 < 2 ? "add" : "del", 6, kMacsecType, kPort6Key));
    // Port 4's own MACsec and mode, again with the same keys.
    run(macsecLine("add", kProtected, kMacsecType, kPort4Key));
    run("portvrf add 4 1");
}

Bytes frameTo(const std::string &dst, uint16_t sport) {
    return ether(0x0800, ipv4({.src = "10.0.0.1", .dst = dst}, udp(sport, 53, pattern(32))));
}

// What the capture of port 4 held: frames that opened with port 4's key, by
// the second byte of their destination (10.x), and the first one that did not.
struct Verdict {
    uint64_t opened = 0, other = 0;
    uint64_t byNet[256] = {};
    uint64_t bad = 0;
    std::string firstBad;
};

// The security tag, then the secure data opened with port 4's transmit key
// (IV: the zero prefix, then the packet number; additional data: the tag):
// the inner ethertype must be IPv4.
bool opens(EVP_CIPHER_CTX *cc, const Bytes &f, Bytes &plain, std::string &why) {
    if (f.size() < kMacPair + kSecTag + 2 + kIcv) return why = "too short", false;
    if (get16(f, 12) != kMacsecType) return why = "ethertype not MACsec", false;
    if (f[14] != 0x0C) return why = "TCI/AN not 0x0C", false;
    size_t d = f.size() - kMacPair - kSecTag - kIcv;
    if (f[15] != (d < 48 ? d : 0)) return why = "short length wrong", false;
    Bytes key = pattern(16, kPort4Key), iv(12, 0);
    std::memcpy(iv.data() + 8, f.data() + 16, 4);
    plain.assign(d, 0);
    int n = 0;
    const unsigned char *data = f.data() + kMacPair + kSecTag;
    bool ok = EVP_DecryptInit_ex(cc, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(cc, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(cc, nullptr, &n, f.data() + kMacPair, kSecTag) == 1 &&
              EVP_DecryptUpdate(cc, plain.data(), &n, data, int(d)) == 1 &&
              EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_GCM_SET_TAG, kIcv,
                                  const_cast<unsigned char *>(data + d)) == 1 &&
              EVP_DecryptFinal_ex(cc, plain.data() + n, &n) == 1;
    if (!ok) return why = "does not open with port 4's key", false;
    if (d < 2 + 20 || get16(plain, 0) != 0x0800) return why = "inner packet not IPv4", false;
    return true;
}

void judge(EVP_CIPHER_CTX *cc, std::vector<testhost::SentFrame> &sent, Verdict &v) {
    Bytes plain;
    std::string why;
    for (const auto &s : sent) {
        if (s.port != kProtected) {
            v.other++;
            continue;
        }
        if (opens(cc, s.bytes, plain, why)) {
            v.opened++;
            v.byNet[plain[2 + 17]]++; // second byte of the IPv4 destination
        } else if (v.bad++ == 0) {
            v.firstBad = why + ": " + testhost::toHex(s.bytes);
        }
    }
    sent.clear();
}

uint64_t sentSoFar() {
    return std::atomic_ref<uint64_t>(host().sentCount).load(std::memory_order_relaxed);
}

} // namespace

TEST(MacsecStress, NoFrameLeavesTheProtectedPortInClearWhileTheTablesChange) {
    testhost::reset();
    testhost::startLibrary(kPorts, kCpu);
    testhost::Context commands;
    configure(commands);
    EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
    ASSERT_NE(cc, nullptr);
    // Contexts are built before the threads start: allocPack records every call.
    std::vector<testhost::Context> contexts(kPacketThreads);
    testhost::Context burstContext;
    constexpr int kBurst = 16;
    testhost::Bursts burst(kBurst);

    // The capture is appended to under the host's lock; it is read and
    // emptied only while every packet thread is parked outside the library.
    std::atomic<bool> stop{false}, pause{false};
    std::atomic<int> parked{0};
    auto parkIfAsked = [&] {
        if (!pause.load()) return;
        parked.fetch_add(1);
        while (pause.load() && !stop.load())
            std::this_thread::yield();
        parked.fetch_sub(1);
    };
    const Bytes frames[] = {frameTo("10.1.0.9", 1), frameTo("10.2.0.9", 2), frameTo("10.6.0.9", 3),
                            frameTo("10.8.0.9", 4), frameTo("10.5.0.9", 5)};
    std::atomic<uint64_t> received{0};
    auto packets = [&](int t) {
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            parkIfAsked();
            contexts[size_t(t)].receive(t, frames[(n + size_t(t)) % std::size(frames)]);
            n++;
        }
        received.fetch_add(n);
    };
    // One more packet thread hands its frames over in bursts, from all receiving ports.
    auto bursts = [&] {
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            parkIfAsked();
            burst.send(burstContext, frames, n, kPacketThreads);
            n += kBurst;
        }
        received.fetch_add(n);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kPacketThreads; t++)
        threads.emplace_back(packets, t);
    threads.emplace_back(bursts);
    const int readers = int(threads.size());

    Verdict v;
    uint64_t checkedAt = 0;
    auto until = Clock::now() + testhost::stressRunTime();
    for (int round = 0; Clock::now() < until; round++) {
        churn(commands, round);
        if (sentSoFar() - checkedAt < kCheckEvery) continue;
        pause = true;
        while (parked.load() < readers)
            std::this_thread::yield();
        checkedAt = sentSoFar();
        judge(cc, host().sent, v);
        pause = false;
    }
    stop = true;
    for (auto &th : threads)
        th.join();
    judge(cc, host().sent, v);
    EVP_CIPHER_CTX_free(cc);
    for (unsigned char *b : burst.bufs)
        std::free(b);

    RecordProperty("port4_frames", std::to_string(v.opened));
    RecordProperty("other_frames", std::to_string(v.other));
    EXPECT_GT(received.load(), 0u);
    EXPECT_EQ(v.bad, 0u) << "first frame of port 4 not protected with its key: " << v.firstBad;
    // Port 4 sent through the stable route, the neighbour moved in place, the
    // route overwritten in place and the routes that came and went.
    EXPECT_GT(v.opened, 0u);
    for (int net : {1, 2, 6, 8})
        EXPECT_GT(v.byNet[net], 0u) << "no frame to 10." << net << " left port 4";
    EXPECT_GT(v.other, 0u) << "nothing left the other ports";
}
