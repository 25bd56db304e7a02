// libFuzzer harness over the command channel's loop: the input is a byte
// stream that a writer thread sends over a socket pair in pieces of sizes the
// input chooses, and the command loop reads it as doSockLoop does. Every line
// the loop hands on must be a whole line of the stream whose body fits in
// 16383 bytes (a CR before its LF may be left out); every longer line must be
// refused once and never handed on, not even in part; the loop stops only
// at the end of the stream or after a line whose command asked it to.
//
// Input: byte 0 (low 4 bits) is the number n of piece-size bytes that
// follow; piece k of the stream is (size byte k mod n) + 1 times 61 bytes
// long. The rest is the stream, where 0xFF n c stands for (n + 1) * 128
// copies of byte c, so that short inputs make long lines.
#include <sanitizer/asan_interface.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control/channel.h"
#include "harness.h"
#include "path/command.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace {

constexpr size_t kBody = 16383; // the longest line body that runs

testhost::Context &context() {
    static testhost::Context &ctx = []() -> testhost::Context & {
        testhost::Context &c = fuzz::context();
        commandTx = std::fopen("/dev/null", "w"); // the echo of "stats" replies goes nowhere
        return c;
    }();
    return ctx;
}

// Room for four lines that do not fit: enough for every case, few enough to run fast.
constexpr size_t kMaxStream = 4 * (kBody + 1) + 4096;

std::string expand(const uint8_t *data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && out.size() < kMaxStream; i++) {
        if (data[i] != 0xFF) {
            out += char(data[i]);
        } else if (i + 2 < size) {
            out.append(size_t(data[i + 1] + 1) * 128, char(data[i + 2]));
            i += 2;
        }
    }
    return out;
}

std::string withoutTrailingNuls(std::string s) {
    while (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

// The stream's lines as the loop must treat them: what it hands on, or
// empty `handed` for a line it must refuse.
struct Line {
    std::string handed;
    bool refused;
};

std::vector<Line> expectedLines(const std::string &stream) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < stream.size()) {
        size_t lf = stream.find('\n', at);
        bool ended = lf != std::string::npos;
        std::string body = stream.substr(at, ended ? lf - at : std::string::npos);
        at = ended ? lf + 1 : stream.size();
        if (body.size() < kBody)
            lines.push_back({withoutTrailingNuls(body + (ended ? "\n" : "")), false});
        else if (body.size() == kBody)
            lines.push_back({withoutTrailingNuls(body), false});
        else if (body.size() == kBody + 1 && body.back() == '\r' && ended)
            lines.push_back({withoutTrailingNuls(body.substr(0, kBody)), false});
        else
            lines.push_back({"", true});
    }
    return lines;
}

// What the loop handed on, and what doOneCommand answered the last one.
std::vector<std::string> handed;
int lastResult = 0;

int record(packet_context *ctx, unsigned char *line) {
    // The line ends at its LF; without one (the stream's last line, or a full
    // buffer) at its last byte that is not NUL, the buffer being cleared before the read.
    auto *lf = static_cast<const unsigned char *>(std::memchr(line, '\n', kBody));
    size_t n = lf != nullptr ? size_t(lf - line) + 1 : kBody;
    while (lf == nullptr && n > 0 && line[n - 1] == 0)
        n--;
    handed.emplace_back(reinterpret_cast<const char *>(line), n);
    // The byte behind the buffer's last one is not the loop's to read.
    lastResult = doOneCommand(ctx, line);
    return lastResult;
}

void sendInPieces(int fd, const std::string &stream, const std::vector<size_t> &pieces) {
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); k++) {
        size_t n = std::min(pieces[k % pieces.size()], stream.size() - at);
        ssize_t sent = ::send(fd, stream.data() + at, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) { // libFuzzer's timer signal
            k--;
            continue;
        }
        if (sent <= 0) break; // the loop stopped reading
        at += size_t(sent);
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    packet_context &ctx = context().ctx;
    size_t n = data[0] & 15;
    if (size < 1 + n) return 0;
    std::vector<size_t> pieces;
    for (size_t k = 0; k < n; k++)
        pieces.push_back((size_t(data[1 + k]) + 1) * 61);
    if (pieces.empty()) pieces.push_back(1 << 20);
    std::string stream = expand(data + 1 + n, size - 1 - n);
    if (stream.size() > kMaxStream) stream.resize(kMaxStream);
    std::vector<Line> expected = expectedLines(stream);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    std::thread writer(sendInPieces, sv[0], std::cref(stream), std::cref(pieces));
    FILE *in = fdopen(sv[1], "r");
    handed.clear();
    lastResult = 0;
    int32_t refusedBefore = dropStat[int32_t(vantl::Drop::command_line_too_long)];
    vantl::runCommandStream(&ctx, in, record);
    std::fclose(in); // a writer still sending sees the end
    writer.join();
    int32_t refused = dropStat[int32_t(vantl::Drop::command_line_too_long)] - refusedBefore;

    // The lines handed on are the stream's that fit, in order; the loop stops
    // early only after a line whose command asked it to, and then it read no
    // line after that one.
    bool stopped = lastResult != 0;
    size_t got = 0, dropped = 0;
    for (const Line &l : expected) {
        if (stopped && got == handed.size()) break;
        if (l.refused) {
            dropped++;
            continue;
        }
        if (got == handed.size() || handed[got] != l.handed) std::abort();
        got++;
    }
    if (got != handed.size()) std::abort();
    if (size_t(refused) != dropped) std::abort();
    return 0;
}
