// The control channel: negotiation with the control plane and the command loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <grp.h>
#include <string_view>
#include <unistd.h>

#include "control/channel.h"
#include "control/line.h"
#include "path/frame.h"
#include "path/grammar.h"
#include "runtime/fatal.h"
#include "vantl/vantl.h"

namespace vantl {
namespace {

constexpr gid_t kGroup = 1;
constexpr uid_t kUser = 1;
constexpr int32_t kDynamicFirst = 128;

// Every capability word in the order the announcement lists them; a module
// that is built names its words in its rows (VANTL_CAPABILITY), and only those
// are announced. The cryptographic words come last.
constexpr std::string_view kCapabilityOrder[] = {
    "packout", "punting",  "copp",     "acl",     "nat",      "vlan",    "bundle",  "bridge",
    "pppoe",   "hairpin",  "gre",      "l2tp",    "l3tp",     "tmux",    "route",   "mpls",
    "vpls",    "evpn",     "eompls",   "gretap",  "pppoetap", "l2tptap", "l3tptap", "tmuxtap",
    "ipiptap", "ipsectap", "vxlan",    "etherip", "eoip",     "sreth",   "ipip",    "pckoudp",
    "srv6",    "pbr",      "qos",      "flwspc",  "mroute",   "duplab",  "bier",    "amt",
    "nsh",     "racl",     "inspect",  "sgt",     "vrfysrc",  "gtp",     "loconn",  "tcpmss",
    "ttlset",  "pmtud",    "mpolka",   "polka",   "pwhe",     "mgre",    "pppwhe",  "macsec",
    "ipsec",   "openvpn",  "wireguard"};

constexpr std::string_view kBuiltCapabilities[] = {
#define VANTL_CAPABILITY(word) word,
#include "runtime/modules.inc"
};

constexpr bool isBuilt(std::string_view word) {
    for (std::string_view b : kBuiltCapabilities)
        if (b == word) return true;
    return false;
}

constexpr bool capabilitiesKnown() {
    for (std::string_view b : kBuiltCapabilities) {
        bool known = false;
        for (std::string_view w : kCapabilityOrder)
            known = known || w == b;
        if (!known) return false;
    }
    return true;
}
static_assert(capabilitiesKnown(), "a VANTL_CAPABILITY word is missing from kCapabilityOrder");

void announceCapabilities() {
    std::fputs("capabilities", commandTx);
    for (std::string_view w : kCapabilityOrder)
        if (isBuilt(w)) std::fprintf(commandTx, " %.*s", int(w.size()), w.data());
    std::fputs("\r\n", commandTx);
}

// Supplementary groups, then the group, then the user: once the user is
// dropped the others can no longer be. Only root can fail in a way that matters.
void dropPrivileges() {
    bool root = geteuid() == 0;
    if (setgroups(0, nullptr) != 0 && root) warn("cannot drop the supplementary groups");
    if (setgid(kGroup) != 0 && root) warn("cannot set the group identity to %d", int(kGroup));
    if (setuid(kUser) != 0 && root) warn("cannot set the user identity to %d", int(kUser));
}

FILE *openStream(const char *mode) {
    FILE *stream = fdopen(commandSock, mode);
    if (stream == nullptr) fatal("failed to open file");
    return stream;
}

void announce(const char *version) {
    std::fprintf(commandTx, "platform vantl/%s\r\n", version);
    announceCapabilities();
    for (int32_t i = 0; i < dataPorts; i++)
        std::fprintf(commandTx, "portname %i %s\r\n", i, ifaceName[i]);
    std::fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    std::fprintf(commandTx, "dynrange %i 1073741823\r\n", kDynamicFirst);
    std::fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    std::fprintf(commandTx, "neirange 4096 1073741823\r\n");
    std::fprintf(commandTx, "nomore\r\n");
}

enum class Read { line, tooLong, end };

// The next byte of the stream; a read a signal interrupted is taken again
// (the host's signal handlers need not restart system calls).
int nextByte(FILE *in) {
    for (;;) {
        errno = 0;
        int c = getc_unlocked(in);
        if (c != EOF || !std::ferror(in) || errno != EINTR) return c;
        std::clearerr(in);
    }
}

// One line into `line` (zeroed, kLineSize bytes): its bytes up to and with
// its LF, at most kLineSize - 1 of them. A line that does not fit is read
// on to its LF and thrown away.
Read readLine(FILE *in, unsigned char *line) {
    int32_t n = 0;
    for (;;) {
        int c = nextByte(in);
        if (c == EOF) return n > 0 ? Read::line : Read::end;
        line[n++] = static_cast<unsigned char>(c);
        if (c == '\n') return Read::line;
        if (n == kLineSize - 1) break;
    }
    // Full: the line fits when its end comes next.
    int c = nextByte(in);
    if (c == '\r') c = nextByte(in) == '\n' ? '\n' : 0;
    if (c == EOF || c == '\n') return Read::line;
    while (c != EOF && c != '\n')
        c = nextByte(in);
    return Read::tooLong;
}

// Names the keyword of the discarded line, never what follows it.
void refuseLongLine(unsigned char *line) {
    Command cmd;
    tokenize(line, cmd);
    countDrop(Drop::command_line_too_long);
    char text[256];
    refusalText(text, sizeof(text), cmd.tok[0], -1, kLineTooLong);
    std::fprintf(stderr, "vantl: %s\n", text);
}

} // namespace

void runCommandStream(packet_context *ctx, FILE *in, LineRunner run) {
    unsigned char line[kLineSize];
    for (;;) {
        std::memset(line, 0, sizeof(line));
        Read r = readLine(in, line);
        if (r == Read::end) return;
        if (r == Read::tooLong) {
            refuseLongLine(line);
            continue;
        }
        if (run(ctx, line) != 0) return;
    }
}

} // namespace vantl

using namespace vantl;

extern "C" {

int doNegotiate(const char *version) {
    dropPrivileges();
    commandRx = openStream("r");
    commandTx = openStream("w");
    announce(version);
    return std::fflush(commandTx);
}

void doSockLoop(void) {
    printCmds = std::getenv("vantlNOCMDS") == nullptr ? 1 : 0;
    packet_context ctx{};
    ctx.hostArg = commandScar;
    if (initContext(&ctx) != 0) fatal("error initializing context");
    runCommandStream(&ctx, commandRx, doOneCommand);
    // The end of the stream and "quit" are no system errors; a read error is.
    if (!std::ferror(commandRx)) errno = 0;
    fatal("command thread exited");
}

} // extern "C"
