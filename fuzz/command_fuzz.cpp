// libFuzzer harness over command lines: every input is cut into lines the way
// the command loop reads them (at a newline, or after 16383 bytes) and each
// runs through doOneCommand. The bytes behind each line's terminating NUL are
// poisoned, so reading past the line is an ASan report; a line the grammar
// refuses must leave every table as it was. After each input the reporters
// walk what the lines built.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "path/grammar.h"
#include "testhost.h"

namespace {

constexpr int32_t kPorts = 4, kCpu = 3;
constexpr size_t kLine = 16384;

const char *const kConfig[] = {
    "portvrf add 0 1",
    "portvrf add 1 2",
    "neigh4 add 5000 10.0.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1",
    "route4 add 10.0.0.0/8 5000 10.0.0.2 1",
    "route6 add 2001:db8::/32 5000 2001:db8::2 2",
    "inacl4 add 0 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "ratein add 1 1000 100",
};

testhost::Context &context() {
    static testhost::Context *ctx = [] {
        testhost::reset();
        testhost::startLibrary(kPorts, kCpu);
        testhost::host().capture = false;
        testhost::host().statLines = {"rx 1"};
        printCmds = 0;
        commandTx = std::fopen("/dev/null", "w");
        auto *c = new testhost::Context;
        for (const char *line : kConfig)
            testhost::command(*c, line);
        return c;
    }();
    return *ctx;
}

// Up to and including the first newline, at most 16383 bytes: one read of the loop.
size_t pieceLength(const uint8_t *data, size_t size) {
    size_t limit = std::min(size, kLine - 1);
    auto *newline = static_cast<const uint8_t *>(std::memchr(data, '\n', limit));
    return newline != nullptr ? size_t(newline - data) + 1 : limit;
}

// Whether the grammar refuses the line (a handler's own refusal may still
// act: a refused "macsec del" turns MACsec off).
bool grammarRefuses(const unsigned char *line) {
    static unsigned char *copy = new unsigned char[kLine];
    std::memcpy(copy, line, kLine);
    vantl::Command cmd;
    vantl::tokenize(copy, cmd);
    cmd.del = std::strcmp(cmd.tok[1], "del") == 0;
    vantl::Refusal r;
    return !vantl::checkTokens(cmd, vantl::findCommand(cmd.tok[0]), r);
}

// A line the grammar refuses changes no record (checked for one refused
// line in four: the comparison walks every table).
void runLine(packet_context &ctx, const uint8_t *data, size_t size) {
    static unsigned char *line = new unsigned char[kLine];
    static unsigned refusals = 0;
    std::memcpy(line, data, size);
    std::memset(line + size, 0, kLine - size);
    bool refused = grammarRefuses(line) && refusals++ % 4 == 0;
    std::string before = refused ? testhost::tableState() : std::string();
    ASAN_POISON_MEMORY_REGION(line + size + 1, kLine - size - 1);
    doOneCommand(&ctx, line);
    ASAN_UNPOISON_MEMORY_REGION(line + size + 1, kLine - size - 1);
    if (refused && testhost::tableState() != before) std::abort();
}

void report() {
    table_walk(&policer_table, doStatRound_policer, 0);
    table_walk(&nsh_table, doStatRound_nsh, 0);
    table_walk(&mpls_table, doStatRound_mpls, 0);
    table_walk(&pppoe_table, doStatRound_pppoe, 0);
    table_walk(&bundle_table, doStatRound_bundle, 0);
    table_walk(&vlanout_table, doStatRound_vlan, 0);
    table_walk(&neigh_table, doStatRound_neigh, 0);
    table_walk(&bridge_table, doStatRound_bridge, 0);
    table_walk(&vrf2rib4_table, doStatRound_vrf, 4);
    table_walk(&vrf2rib6_table, doStatRound_vrf, 6);
    table_walk(&port2vrf_table, doStatRound_port, 0);
    std::fflush(commandTx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4 * kLine) return 0;
    packet_context &ctx = context().ctx;
    while (size > 0) {
        size_t n = pieceLength(data, size);
        runLine(ctx, data, n);
        data += n;
        size -= n;
    }
    report();
    return 0;
}
