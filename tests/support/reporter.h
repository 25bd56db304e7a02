// The statistics reporter run as the control plane sees it: each flush of
// commandTx arrives as one record of a SOCK_SEQPACKET socket, so a test sees
// both the bytes and where the reporter flushed. doStatLoop runs in a forked
// child whose 100 ms sleeps return at once. Include from one test file of a
// program only: it supplies the program's usleep.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vantl/vantl.h"

namespace {

constexpr useconds_t kCycleUs = 100000;

// Reporter child only: cycles still to run, and what to do between two.
int cycleLimit = -1;
int cyclesDone = 0;
std::function<void(int)> betweenCycles;

// Large enough that only the reporter's own flushes write.
char streamBuffer[1 << 20];

struct ReporterRun {
    std::vector<std::string> flushes;
    int status = -1;
};

// Runs `cycles` reporter cycles; between(k) runs after the k-th cycle.
[[maybe_unused]] ReporterRun runReporter(int cycles, std::function<void(int)> between = {}) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        commandTx = fdopen(sv[1], "w");
        setvbuf(commandTx, streamBuffer, _IOFBF, sizeof(streamBuffer));
        cycleLimit = cycles;
        betweenCycles = std::move(between);
        alarm(30);
        doStatLoop();
    }
    close(sv[1]);
    ReporterRun run;
    std::vector<char> buf(1 << 18);
    for (;;) {
        ssize_t n = recv(sv[0], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        run.flushes.emplace_back(buf.data(), size_t(n));
    }
    close(sv[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

} // namespace

namespace {

[[maybe_unused]] void realSleep(useconds_t us) {
    timespec t{time_t(us / 1000000), long(us % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

// A reporter on a thread of this process: its cycles only yield, and once
// stopped it parks in its next sleep for good.
bool reporterThread = false;
std::atomic<bool> stopReporter{false}, reporterParked{false};

} // namespace

// The reporter's 100 ms sleep returns at once; every other sleep (grace
// periods) is real.
extern "C" int usleep(useconds_t us) noexcept {
    if (us != kCycleUs || (cycleLimit < 0 && !reporterThread)) {
        realSleep(us);
        return 0;
    }
    if (reporterThread) {
        if (stopReporter.load()) {
            reporterParked.store(true);
            for (;;)
                realSleep(1000000);
        }
        sched_yield();
        return 0;
    }
    if (cyclesDone == cycleLimit) std::_Exit(0);
    if (betweenCycles) betweenCycles(cyclesDone);
    cyclesDone++;
    return 0;
}
