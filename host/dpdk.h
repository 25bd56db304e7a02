// The DPDK back-end, present when the host is built with VANTL_DPDK: the EAL
// started once from --dpdk, "dpdk:N" ports, and mbufs as the library's
// packet buffers for the threads that read DPDK ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "buffers.h"
#include "worker.h"

namespace host {

#if VANTL_HAVE_DPDK
// Starts the EAL with `args` (split at blanks) and the mbuf pool; `threads`
// sizes each port's queues. False with `error` set on failure.
bool startDpdk(const std::string &args, int threads, std::string &error);
// An mbuf source for a thread that reads a DPDK port, else null.
std::unique_ptr<BufferSource> dpdkBufferSource(const std::vector<Worker::Slot> &slots);
#else
inline bool startDpdk(const std::string &, int, std::string &error) {
    error = "this vantl-host was built without DPDK (cmake -DVANTL_DPDK=ON)";
    return false;
}
inline std::unique_ptr<BufferSource> dpdkBufferSource(const std::vector<Worker::Slot> &) {
    return nullptr;
}
#endif

} // namespace host
