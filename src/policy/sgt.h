// Security group tags: read and popped in the port stage, pushed in the output stage.
#pragma once

#include "path/frame.h"

namespace vantl {

// The security group tag header: ethertype 0x8909, version, length, option type, tag.
constexpr int32_t kSgtEthertype = 0x8909;
constexpr int32_t kSgtHeaderLength = 8;

// Port stage: reads and pops the header on a port with `sgttag`, then
// applies `sgtset`; sets ctx->sgt. False when the frame was dropped.
bool sgtIngress(Frame &f);

// Output stage: pushes the header carrying ctx->sgt in front of the ethertype
// field at *start; false (counted) when the head room is spent.
bool sgtPush(packet_context *ctx, int32_t *start, int32_t *ethertype);

} // namespace vantl
