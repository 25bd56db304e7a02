// The control channel: negotiation with the control plane and the command loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <grp.h>
#include <unistd.h>

#include "runtime/fatal.h"
#include "vantl/vantl.h"

namespace vantl {
namespace {

constexpr gid_t kGroup = 1;
constexpr uid_t kUser = 1;
constexpr int32_t kDynamicFirst = 128;
constexpr int kLineBuffer = 16384;

constexpr const char *kCapabilities =
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route mpls "
    "vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip "
    "sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc "
    "gtp "
    "loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe";
constexpr const char *kCryptoCapabilities = " macsec ipsec openvpn wireguard";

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
    std::fprintf(commandTx, "capabilities %s%s\r\n", kCapabilities, kCryptoCapabilities);
    for (int32_t i = 0; i < dataPorts; i++)
        std::fprintf(commandTx, "portname %i %s\r\n", i, ifaceName[i]);
    std::fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    std::fprintf(commandTx, "dynrange %i 1073741823\r\n", kDynamicFirst);
    std::fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    std::fprintf(commandTx, "neirange 4096 1073741823\r\n");
    std::fprintf(commandTx, "nomore\r\n");
}

} // namespace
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
    unsigned char line[kLineBuffer];
    for (;;) {
        std::memset(line, 0, sizeof(line));
        // Longer lines arrive in pieces of 16383 bytes, each a line of its own.
        if (std::fgets(reinterpret_cast<char *>(line), sizeof(line), commandRx) == nullptr) break;
        if (doOneCommand(&ctx, line) != 0) break;
    }
    fatal("command thread exited");
}

} // extern "C"
