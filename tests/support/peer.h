// The other end of the keyed tunnels, written without the library
// (crypto_peer.py beside this file: scapy's ESP SecurityAssociation, and
// WireGuard and OpenVPN on python3-cryptography), run with /usr/bin/python3.
//
//   auto opened = peer::ask({{"op", "wg_open"}, {"key", key}, {"messages", {hex}}});
//   EXPECT_EQ(opened[0]["counter"], 0);
#pragma once

#include <nlohmann/json.hpp>

namespace peer {

using nlohmann::json;

// One request to the peer and its answer; null (with the peer's error text
// on standard error) when it failed.
json ask(const json &request);

} // namespace peer
