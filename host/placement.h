// Where packet threads run: the cores they are pinned to, their scheduling
// class, and whether the kernel's interrupt work for a queue shares a core
// with the thread that reads it.
#pragma once

#include <string>
#include <vector>

namespace host {

// The SCHED_FIFO priority of real-time packet threads.
constexpr int kRealtimePriority = 10;

// "0-3,8,10-11" -> {0,1,2,3,8,10,11}; false on bad syntax or a core named twice.
bool parseCpuList(const std::string &text, std::vector<int> &cpus);

// Pins the calling thread to `cpu` (unless -1) and, with `realtime`, gives it
// SCHED_FIFO; failures are reported and the thread runs on unpinned.
void placeThread(int thread, int cpu, bool realtime);

// The cores the kernel runs the receive work of the interface's receive
// queue `queue` on (its interrupt's affinity and its RPS mask); empty when
// the host cannot tell.
std::vector<int> softirqCpus(const std::string &ifname, int queue);

} // namespace host
