// The control channel from the control plane's side of a socketpair: the
// announcement of doNegotiate and the command loop of doSockLoop, each in a
// forked child (the one lowers the process identity, the other never returns).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipes.h"
#include "testhost.h"

namespace {

using testhost::readAll;

bool droppedToOne() {
    return getuid() == 1 && geteuid() == 1 && getgid() == 1 && getegid() == 1 &&
           getgroups(0, nullptr) == 0;
}

class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost::reset();
        testhost::startLibrary(2, 1);
    }
};

} // namespace

TEST_F(Channel, AnnouncementForTwoPortsWithCpuPortOneAndIdentityLowered) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bool root = geteuid() == 0;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        commandSock = sv[1];
        if (doNegotiate("test 1.0") != 0) std::_Exit(2);
        std::_Exit(root && !droppedToOne() ? 3 : 0);
    }
    close(sv[1]);
    std::string got = readAll(sv[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got,
              "platform vantl/test 1.0\r\n"
              // Only what is built: the Ethernet-over-tunnel (tap), EVPN and receive-list words are not.
              "capabilities packout punting copp acl nat vlan bundle bridge pppoe hairpin gre "
              "l2tp l3tp tmux route mpls vpls eompls vxlan etherip eoip sreth ipip pckoudp "
              "srv6 pbr qos flwspc mroute duplab bier amt nsh inspect sgt vrfysrc gtp loconn "
              "tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe macsec ipsec openvpn "
              "wireguard\r\n"
              "portname 0 port0\r\n"
              "portname 1 port1\r\n"
              "cpuport 1\r\n"
              "dynrange 128 1073741823\r\n"
              "vrfrange 1 1073741823\r\n"
              "neirange 4096 1073741823\r\n"
              "nomore\r\n");
}

TEST_F(Channel, NegotiationWithoutASocketIsFatal) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        commandSock = -1;
        doNegotiate("test");
        std::_Exit(0);
    }
    close(err[1]);
    std::string message = readAll(err[0]);
    close(err[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_NE(message.find("failed to open file"), std::string::npos) << message;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

namespace {

struct LoopRun {
    std::string out, err;
    int status = -1;
};

void onSignal(int) {}

// Runs doSockLoop in a child on `lines`; `closeAfter` ends the stream after
// them. With `interrupt` the child's read is interrupted by a signal (a
// handler without SA_RESTART) after the first line, before the rest comes.
LoopRun runLoop(const std::string &lines, const char *noCmds, bool closeAfter = true,
                bool interrupt = false) {
    int sv[2], out[2], err[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (noCmds == nullptr)
            unsetenv("vantlNOCMDS");
        else
            setenv("vantlNOCMDS", noCmds, 1);
        commandRx = fdopen(sv[1], "r");
        struct sigaction sa {};
        sa.sa_handler = onSignal; // no SA_RESTART: a blocked read returns EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        alarm(30);
        doSockLoop();
    }
    close(sv[1]);
    close(out[1]);
    close(err[1]);
    size_t first = interrupt ? lines.find('\n') + 1 : lines.size();
    EXPECT_EQ(write(sv[0], lines.data(), first), ssize_t(first));
    if (interrupt) {
        usleep(200000); // the child has read the first line and waits in read
        kill(pid, SIGUSR1);
        usleep(100000);
        // (MSG_NOSIGNAL: a child that stopped reading must not end this process)
        EXPECT_EQ(send(sv[0], lines.data() + first, lines.size() - first, MSG_NOSIGNAL),
                  ssize_t(lines.size() - first));
    }
    if (closeAfter) shutdown(sv[0], SHUT_WR);
    LoopRun run;
    run.out = readAll(out[0]);
    run.err = readAll(err[0]);
    waitpid(pid, &run.status, 0);
    close(sv[0]);
    close(out[0]);
    close(err[0]);
    return run;
}

bool failed(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

} // namespace

TEST_F(Channel, EndOfStreamEndsTheProcessWithCommandThreadExited) {
    LoopRun run = runLoop("mtu 0 1500\r\nstate_1_1\n", nullptr);
    EXPECT_EQ(run.out, "rx: 'mtu' '0' '1500' \nrx: 'state' '1' '1' \n");
    // The end of the stream is no system error: no error text follows.
    EXPECT_TRUE(run.err.ends_with(": command thread exited\n")) << run.err;
    EXPECT_TRUE(failed(run.status)) << run.status;
}

// A signal that interrupts the loop's read is no end of the stream: the
// lines after it still run.
TEST_F(Channel, AnInterruptedReadGoesOn) {
    LoopRun run = runLoop("mtu 0 1500\nstate 1 1\n", nullptr, true, true);
    EXPECT_EQ(run.out, "rx: 'mtu' '0' '1500' \nrx: 'state' '1' '1' \n");
    EXPECT_TRUE(run.err.ends_with(": command thread exited\n")) << run.err;
}

TEST_F(Channel, QuitEndsTheLoopWhateverFollowsIt) {
    // The stream stays open: only "quit" can end this child.
    LoopRun run = runLoop("state 0 1\nquit now please\nmtu 0 1500\n", nullptr, false);
    EXPECT_EQ(run.out, "rx: 'state' '0' '1' \nrx: 'quit' 'now' 'please' \n");
    EXPECT_NE(run.err.find("command thread exited"), std::string::npos) << run.err;
    EXPECT_TRUE(failed(run.status)) << run.status;
}

TEST_F(Channel, NoCmdsInTheEnvironmentSilencesTheEchoEvenWhenEmpty) {
    for (const char *value : {"", "1"}) {
        LoopRun run = runLoop("mtu 0 1500\n", value);
        EXPECT_EQ(run.out, "") << "vantlNOCMDS='" << value << "'";
        EXPECT_TRUE(failed(run.status));
    }
}

// A line of up to 16383 bytes runs whole; a longer one is thrown away up to
// its newline with one refusal line, and no piece of it runs or shows.
TEST_F(Channel, LinesLongerThanTheBufferAreDiscardedWhole) {
    std::string fits(16383, 'x');
    LoopRun run = runLoop(fits + "\n" + fits + "y\nmtu 0 1500\n", nullptr);
    EXPECT_EQ(run.out, "rx: '" + fits + "' \nrx: 'mtu' '0' '1500' \n");
    // The line that fits ran (and names no command); the longer one is only refused.
    const std::string x32(32, 'x');
    EXPECT_TRUE(run.err.starts_with("vantl: command '" + x32 +
                                    "' refused at token 0: unknown keyword\n"
                                    "vantl: command '" +
                                    x32 + "' refused: line longer than 16383 bytes, discarded\n"))
        << run.err.substr(0, 300);
}

// A "macsec" line of 20,000 bytes (its keys and IVs long) would run as two
// pieces, the second one's echo showing the keys: it is discarded whole.
TEST_F(Channel, TwentyThousandByteMacsecLineShowsNoKeyAndDoesNotRun) {
    std::string keys[6];
    std::string line = "macsec add 0 35045 16 0 16 2 aes128gcm none";
    for (int i = 0; i < 6; i++) {
        keys[i] = std::string(3330, "abcdef"[i]);
        line += " " + keys[i];
    }
    ASSERT_GE(line.size(), 20000u);
    LoopRun run = runLoop(line + "\nmtu 0 1500\n", nullptr);
    EXPECT_EQ(run.out, "rx: 'mtu' '0' '1500' \n");
    EXPECT_TRUE(run.err.starts_with(
        "vantl: command 'macsec' refused: line longer than 16383 bytes, discarded\n"))
        << run.err;
    for (const std::string &key : keys) {
        EXPECT_EQ(run.out.find(key.substr(0, 16)), std::string::npos);
        EXPECT_EQ(run.err.find(key.substr(0, 16)), std::string::npos);
    }
}
