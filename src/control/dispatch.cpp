// The command dispatch table: every keyword with its handler, grouped by the
// module that owns it, in the order of the command list (lookup is by sorted keyword).
#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "control/command.h"
#include "control/general.h"
#include "forward/inject.h"
#include "forward/neigh.h"
#include "forward/port.h"
#include "forward/route.h"
#include "forward/subif.h"
#include "policy/acl.h"
#include "policy/options.h"
#include "policy/policer.h"
#include "tunnels/macsec.h"

namespace vantl {
namespace {

struct Entry {
    const char *keyword;
    Handler handler;
};

constexpr Entry kCommands[] = {
    // general
    {"quit", quitCmd},
    {"xcvrs", xcvrsCmd},
    {"stats", statsCmd},
    {"state", stateCmd},
    {"mtu", mtuCmd},
    // labels
    // pseudowire headend
    // CPU label
    // sampler
    {"sampler4", sampler4Cmd},
    {"sampler6", sampler6Cmd},
    // PolKA
    // NSH
    // port mode: routed
    {"portvrf", portvrfCmd},
    // per-port IP options
    {"tcpmss4in", tcpmss4inCmd},
    {"tcpmss6in", tcpmss6inCmd},
    {"ttlset4in", ttlset4inCmd},
    {"ttlset6in", ttlset6inCmd},
    {"tcpmss4out", tcpmss4outCmd},
    {"tcpmss6out", tcpmss6outCmd},
    {"ttlset4out", ttlset4outCmd},
    {"ttlset6out", ttlset6outCmd},
    {"verify4", verify4Cmd},
    {"verify6", verify6Cmd},
    {"pmtud4in", pmtud4inCmd},
    {"pmtud6in", pmtud6inCmd},
    {"pmtud4out", pmtud4outCmd},
    {"pmtud6out", pmtud6outCmd},
    // MPLS TTL
    // flowspec disable
    {"flowdis4", flowdis4Cmd},
    {"flowdis6", flowdis6Cmd},
    // MPLS, NSH acceptance
    // local connect, NSH connect
    // bridging
    // bridge tunnels
    // VLAN subinterfaces
    {"portvlan", portvlanCmd},
    {"portqinq", portqinqCmd},
    // IPv4 routes and neighbours
    {"myaddr4", myaddr4Cmd},
    {"route4", route4Cmd},
    {"droproute4", droproute4Cmd},
    {"neigh4", neigh4Cmd},
    // IPv6 routes and neighbours
    {"myaddr6", myaddr6Cmd},
    {"route6", route6Cmd},
    {"droproute6", droproute6Cmd},
    {"neigh6", neigh6Cmd},
    // label stack neighbour
    // segment routing
    // access lists
    {"inacl4", inacl4Cmd},
    {"inacl6", inacl6Cmd},
    {"outacl4", outacl4Cmd},
    {"outacl6", outacl6Cmd},
    // policers and QoS
    {"ratein", rateinCmd},
    {"rateout", rateoutCmd},
    {"inqos4", inqos4Cmd},
    {"inqos6", inqos6Cmd},
    {"outqos4", outqos4Cmd},
    {"outqos6", outqos6Cmd},
    // NAT, CoPP, inspection, QoS meters, flowspec
    {"inqos", inqosCmd},
    {"outqos", outqosCmd},
    // policy routing
    // hairpin and bundles
    {"hairpin", hairpinCmd},
    {"portbundle", portbundleCmd},
    {"bundlevlan", bundlevlanCmd},
    {"bundleqinq", bundlevlanCmd},
    // PPPoE
    // tunnels
    // security group tags
    {"sgttag", sgttagCmd},
    {"sgtset", sgtsetCmd},
    // MACsec
    {"macsec", macsecCmd},
    // IPsec, OpenVPN, WireGuard
    // port monitoring
    {"monitor", monitorCmd},
    // multicast, label duplication, BIER
    // frame injection
    {"packout", packoutCmd},
    {"neighout", neighoutCmd},
    {nullptr, nullptr},
};

constexpr size_t kKeywords = std::size(kCommands) - 1;

// The same keywords sorted, built at compile time: a line costs a binary
// search, not a comparison with every keyword ahead of its own.
constexpr std::array<Entry, kKeywords> sortedCommands() {
    std::array<Entry, kKeywords> sorted{};
    for (size_t i = 0; i < kKeywords; i++)
        sorted[i] = kCommands[i];
    std::sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) {
        return std::string_view(a.keyword) < std::string_view(b.keyword);
    });
    return sorted;
}

constexpr auto kSorted = sortedCommands();

constexpr bool keywordsDistinct() {
    for (size_t i = 1; i < kKeywords; i++)
        if (std::string_view(kSorted[i - 1].keyword) == kSorted[i].keyword) return false;
    return true;
}
static_assert(keywordsDistinct(), "a keyword is in the table twice");

} // namespace

Handler findHandler(const char *keyword) {
    std::string_view word(keyword);
    auto it = std::lower_bound(
        kSorted.begin(), kSorted.end(), word,
        [](const Entry &e, std::string_view w) { return std::string_view(e.keyword) < w; });
    return it != kSorted.end() && it->keyword == word ? it->handler : nullptr;
}

} // namespace vantl
