// VLAN and QinQ subinterfaces, bundles and hairpins: the ingress demultiplexing
// and the commands (the port output itself is send2subif in vantl/forward.h).
#pragma once

#include "control/command.h"
#include "forward/frame.h"

namespace vantl {

// Dispatch of ethertype 0x8100: the tag turns port and tag into the
// subinterface the frame continues as.
Next vlanDemux(Frame &f);

// send2subif with the record of `port` the caller already holds (null: the port has none).
int sendToSubif(packet_context *ctx, int32_t port, port2vrf_entry *rec, int32_t start, int32_t end,
                int32_t ethertype);

// "portvlan", "portqinq", "bundlevlan" / "bundleqinq", "portbundle", "hairpin".
int portvlanCmd(packet_context *ctx, Command &cmd);
int portqinqCmd(packet_context *ctx, Command &cmd);
int bundlevlanCmd(packet_context *ctx, Command &cmd);
int portbundleCmd(packet_context *ctx, Command &cmd);
int hairpinCmd(packet_context *ctx, Command &cmd);

} // namespace vantl
