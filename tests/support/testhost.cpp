/*
 * Plays the host around the library: the extern "C" functions at the end are the calls the library
 * makes outward, and they record what they are given in one process-wide Host or answer from
 * settings a test put there. In the other direction, a test starts the library, feeds it command
 * lines and frames through a Context, and then reads the Host. Call startLibrary before creating a
 * Context or sending commands. The remaining helpers turn table contents, captured output and hex
 * into values that tests can compare.
 */
#include "testhost.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <thread>

namespace testhost {
namespace {

// Guards the Host's lists in sendPack and allocPack, which may run on several threads.
std::mutex &lock() {
    static std::mutex m;
    return m;
}

} // namespace

Host &host() {
    static Host h;
    return h;
}

// Restores the Host's defaults, records and settings alike, but leaves the library's tables as
// they are. It takes no lock, so no other thread may be sending or allocating meanwhile.
void reset() { host() = Host{}; }

// Tables are set up once per process; later calls only set the port numbers and initialise the
// interfaces again. Entries from an earlier test therefore remain unless the test runs in its own
// process.
void startLibrary(int32_t ports, int32_t cpu) {
    static bool started = false;
    dataPorts = ports;
    cpuPort = cpu;
    if (!started) {
        started = true;
        if (initTables() != 0) std::abort();
    }
    for (int32_t p = 0; p < ports; p++) {
        char name[32];
        std::snprintf(name, sizeof(name), "port%d", p);
        initIface(p, name);
    }
}

Context::Context() {
    if (initContext(&ctx) != 0) std::abort();
}

// Buffers come from calloc in allocPack, so free matches them, and free accepts an empty slot.
Context::~Context() {
    for (int i = 0; i < 5; i++)
        std::free(ctx.buf[i]);
    std::free(ctx.macs);
}

void Context::receive(int32_t port, const std::vector<uint8_t> &frame) {
    // Slot 4 holds the arriving frame. It is filled on demand here, and refillContext runs after
    // each packet.
    if (ctx.buf[4] == nullptr) allocPack(&ctx.handle[4], &ctx.buf[4], VANTL_BUFSIZE, ctx.hostArg);
    // The frame goes behind the headroom, so it may be at most VANTL_BUFSIZE - VANTL_HEADROOM
    // bytes long. An empty vector may have a null data(), which memcpy must not be given.
    if (!frame.empty()) std::memcpy(ctx.buf[4] + VANTL_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, int32_t(frame.size()), port);
    refillContext(&ctx);
}

// Hands over a writable copy padded with zeros to 16384 bytes; a longer line is cut at that size.
int command(Context &c, const std::string &line) {
    std::vector<unsigned char> buf(line.begin(), line.end());
    buf.resize(16384, 0);
    return doOneCommand(&c.ctx, buf.data());
}

namespace {

// The walk callbacks receive just an element and a number, so the output string and the element
// size reach them through these two. Every walk with appendElement must set stateSize first, and
// only one dump can run at a time.
std::string *stateOut;
int32_t stateSize;

void appendElement(void *element, int32_t) {
    stateOut->append(static_cast<const char *>(element), size_t(stateSize));
}

void appendTable(sorted_table &t) {
    stateSize = t.elemSize;
    stateOut->append("|");
    if (t.elems != nullptr) table_walk(&t, appendElement, 0);
}

void appendTable(flow_table &t) {
    stateSize = t.elemSize;
    stateOut->append("|flows");
    flowt_walk(&t, appendElement, 0);
}

// Takes the entry's own bytes by sizeof, not stateSize, because the nested walks below keep
// overwriting that.
void appendVrf(void *element, int32_t) {
    auto *vrf = static_cast<vrf2rib_entry *>(element);
    stateOut->append(static_cast<const char *>(element), sizeof(*vrf));
    stateSize = vrf->rou.elemSize;
    stateOut->append("|routes");
    tree_walk(&vrf->rou, appendElement, 0);
    appendTable(vrf->nat);
    for (sorted_table *t : {&vrf->tun, &vrf->mcst, &vrf->polka, &vrf->coppacl,
                            &vrf->flowspec, &vrf->pbracl, &vrf->natacl})
        appendTable(*t);
}

// Appends only the lists hanging off a port entry; the entry's own bytes are already in the dump
// of port2vrf_table.
void appendPortLists(void *element, int32_t) {
    auto *rec = static_cast<port2vrf_entry *>(element);
    appendTable(rec->insp4);
    appendTable(rec->insp6);
    for (sorted_table *t :
         {&rec->inacl4, &rec->inacl6, &rec->outacl4, &rec->outacl6,
          &rec->inqos4, &rec->inqos6, &rec->outqos4, &rec->outqos6})
        appendTable(*t);
}

} // namespace

// Concatenates raw element bytes in a fixed table order, with "|" marking where each table starts,
// so equal strings mean equal contents. The vrf2rib tables are missing from the first list because
// appendVrf writes their entries along with what they own.
std::string tableState() {
    std::string out;
    stateOut = &out;
    for (sorted_table *t : {&port2vrf_table, &neigh_table, &vlanin_table, &vlanout_table,
                            &bundle_table, &policer_table, &pppoe_table, &bridge_table, &mpls_table,
                            &nsh_table, &polkaPoly_table, &mpolkaPoly_table})
        appendTable(*t);
    if (port2vrf_table.elems != nullptr) table_walk(&port2vrf_table, appendPortLists, 0);
    for (sorted_table *t : {&vrf2rib4_table, &vrf2rib6_table})
        if (t->elems != nullptr) table_walk(t, appendVrf, 0);
    stateOut = nullptr;
    return out;
}

// Redirects the descriptor itself, so it catches direct writes as well as stdio output.
std::string captureFd(int fd, const std::function<void()> &fn) {
    std::fflush(nullptr);
    int saved = dup(fd);
    FILE *capture = tmpfile();
    dup2(fileno(capture), fd);
    fn();
    // Text `fn` left in stdio buffers must be flushed while `fd` still points at the capture; the
    // flush at the top likewise sends earlier text to its old target.
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    std::rewind(capture);
    for (int ch; (ch = std::fgetc(capture)) != EOF;)
        out += char(ch);
    std::fclose(capture);
    return out;
}

std::string reportText(const std::function<void()> &write) {
    char *text = nullptr;
    size_t size = 0;
    FILE *saved = commandTx;
    commandTx = open_memstream(&text, &size);
    write();
    // Closing settles `text` and `size`, so it comes before they are read.
    std::fclose(commandTx);
    commandTx = saved;
    std::string out(text, size);
    std::free(text);
    return out;
}

// Only lines ended by CR LF count: "a\r\nb" gives just "a".
std::vector<std::string> reportLines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// Skips whatever is not a hex digit, even between the halves of a byte: "4 5" is 0x45. A last
// unpaired digit is dropped. Leave out "0x" prefixes, whose 0 counts as a digit: "0x45" yields
// 0x04.
std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::chrono::milliseconds stressRunTime() {
    const char *ms = std::getenv("VANTL_STRESS_MS");
    return std::chrono::milliseconds(ms != nullptr ? std::atoi(ms) : 2000);
}

int stressReaderThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    // One core fewer than the machine has, held within 1 to 3: 2 cores give 1 reader, 16 give 3.
    // An unknown count, reported as 0, gives 1.
    return int(std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u));
}

std::string toHex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof(b), "%02x", v);
        s += b;
    }
    return s;
}

} // namespace testhost

using testhost::host;

extern "C" {

// Returning 1 means the host took the buffer, 0 that it stays with the caller. The counter is
// atomic because the count-only path takes no lock.
int sendPack(void *handle, unsigned char *data, int32_t length, int32_t port) {
    auto &h = host();
    std::atomic_ref<uint64_t>(h.sentCount).fetch_add(1, std::memory_order_relaxed);
    // Benchmarks count only: no lock, so the figures measure the library.
    if (!h.capture && !h.takeBuffers) return 0;
    std::lock_guard<std::mutex> g(testhost::lock());
    // Copies the bytes, since the buffer may be reused or freed once this returns.
    if (h.capture) h.sent.push_back({port, std::vector<uint8_t>(data, data + length), handle});
    if (!h.takeBuffers) return 0;
    if (h.keepTaken)
        h.taken.push_back(handle);
    else
        std::free(handle);
    return 1;
}

int allocPack(void **handleSlot, unsigned char **bufferSlot, int32_t size, void *hostArg) {
    std::lock_guard<std::mutex> g(testhost::lock());
    auto &h = host();
    h.allocCalls++;
    // Counts from 1 and refuses a single call: failAllocAt = 3 fails the third and lets the fourth
    // through. 0 refuses none.
    bool refused = h.failAllocAt > 0 && h.allocCalls == h.failAllocAt;
    void *p = refused ? nullptr : std::calloc(1, size_t(size));
    // A refused call is recorded too, with a null pointer, and leaves both slots untouched.
    h.allocs.push_back({static_cast<unsigned char *>(p), size, hostArg});
    if (p == nullptr) return 1;
    *bufferSlot = static_cast<unsigned char *>(p);
    *handleSlot = p; // the handle is the buffer itself
    return 0;
}

int setMtu(int32_t port, int32_t mtu) {
    host().mtuCalls.push_back({port, mtu});
    return 0;
}

int setState(int32_t port, int32_t state) {
    host().stateCalls.push_back({port, state});
    return 0;
}

int getState(int32_t) { return host().linkState; }

namespace {
int appendLines(const std::vector<std::string> &lines, char *buffer, const char *prefix,
                int32_t *length) {
    // Like a real host: a line goes in whole or not at all, leaving room for the end line.
    for (const auto &l : lines) {
        int32_t room = VANTL_STATS_BUF - 128 - *length;
        if (room <= 0) break;
        int n = std::snprintf(buffer + *length, size_t(room), "%s%s\r\n", prefix, l.c_str());
        // snprintf returns the length it wanted, so n >= room means the line was cut; with room 10
        // at most 9 characters fit beside the ending zero. The partial line is wiped by ending the
        // text at the old length.
        if (n < 0 || n >= room) {
            buffer[*length] = 0;
            break;
        }
        *length += n;
    }
    return 0;
}
} // namespace

int getStats(int32_t, char *buffer, const char *prefix, int32_t *length) {
    return appendLines(host().statLines, buffer, prefix, length);
}

int getXcvrs(int32_t, char *buffer, const char *prefix, int32_t *length) {
    return appendLines(host().xcvrLines, buffer, prefix, length);
}

} // extern "C"
