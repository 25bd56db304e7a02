// In-process test host: implements the seven host callbacks, captures every
// frame handed to sendPack, and lets a test steer buffer ownership and
// allocation failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vantl/vantl.h"

namespace testhost {

struct SentFrame {
    int32_t port;
    std::vector<uint8_t> bytes;
    void *handle = nullptr; // the buffer's handle given with it
};

struct Host {
    std::vector<SentFrame> sent; // every sendPack call, in order
    bool takeBuffers = false;    // sendPack returns 1 and frees the buffer
    bool keepTaken = false;      // ... or keeps it in `taken` (no address comes again)
    std::vector<void *> taken;   // buffers taken and kept
    int failAllocAt = 0;         // allocPack call number N (counted since reset) fails (0: never)
    int allocCalls = 0;          // allocPack calls so far
    struct Alloc {
        unsigned char *buffer; // null for a refused call
        int32_t size;
        void *hostArg;
    };
    std::vector<Alloc> allocs; // every allocPack call, in order
    std::vector<std::pair<int32_t, int32_t>> mtuCalls, stateCalls;
    int32_t linkState = 1;                         // what getState answers
    std::vector<std::string> statLines, xcvrLines; // what getStats/getXcvrs append
    bool capture = true; // false: count frames, keep no bytes (benchmarks)
    uint64_t sentCount = 0;
};

// The one host of this process; reset() clears it.
Host &host();
void reset();

// Sets dataPorts and cpuPort, calls initTables once per process and
// initIface for every port ("port0", "port1", ...).
void startLibrary(int32_t ports, int32_t cpu);

// A packet context built by initContext with the test host's buffers.
struct Context {
    packet_context ctx{};
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // Places the frame behind the head room of buf[4] and runs processDataPacket.
    void receive(int32_t port, const std::vector<uint8_t> &frame);
};

// Runs one command line through doOneCommand with the context.
int command(Context &c, const std::string &line);

// Every element of every table, route tree and port list as bytes, in table
// order: two calls give the same text exactly when no record changed.
std::string tableState();

// What `fn` writes to file descriptor `fd` (1 or 2) while it runs.
std::string captureFd(int fd, const std::function<void()> &fn);

// What `write` sends on commandTx (reporters, report lines), as the control
// plane reads it.
std::string reportText(const std::function<void()> &write);
// The lines of a report text, each without its CR LF.
std::vector<std::string> reportLines(const std::string &text);

// Stress tests: how long the churn runs (VANTL_STRESS_MS, 2000 by default,
// shortened for repeated runs), and how many reader threads run beside the
// writer (one per other core, 1 to 3).
std::chrono::milliseconds stressRunTime();
int stressReaderThreads();

// Hex text ("01 02 0a", spaces optional) to bytes.
std::vector<uint8_t> hex(const std::string &text);
std::string toHex(const std::vector<uint8_t> &bytes);

} // namespace testhost
