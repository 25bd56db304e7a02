"""vantl-ctl as the control plane: it configures the dataplane from -e lines,
a file and standard input, shows the reports readably, drop sites by name,
and in service mode configures a dataplane again after it restarts."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from conftest import CAPTURE_BIN, CTL_BIN, HOST_BIN, end_process, in_netns

SRC = os.path.join(os.path.dirname(__file__), "../../src")
ROOT = os.path.join(os.path.dirname(__file__), "../..")


def drop_site(name):
    """The number the library gives drop site `name`, from its site lists."""
    for root, _, files in os.walk(SRC):
        for f in files:
            if f.endswith(".def"):
                with open(os.path.join(root, f)) as fh:
                    m = re.search(rf"VANTL_DROP\({name},\s*(\d+)\)", fh.read())
                    if m:
                        return int(m.group(1))
    raise LookupError(name)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(vantl VERSION ([0-9.]+)", f.read()).group(1)


def free_local_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_port(netns):
    return in_netns(netns, free_local_port)


class Ctl:
    """vantl-ctl listening in the router namespace; its standard output is
    collected line by line."""

    def __init__(self, router, args, stdin=False):
        self.router = router
        self.port = free_port(router.ns["vr"])
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", router.ns["vr"], CTL_BIN, "--listen", f"127.0.0.1:{self.port}"]
            + [str(a) for a in args],
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines, self.hosts, self.errors = [], [], []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Standard error has a reader of its own: finish() must never read
        # standard output beside the reader thread (a line would be lost).
        self.err_reader = threading.Thread(
            target=lambda: self.errors.extend(self.proc.stderr), daemon=True)
        self.err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def start_host(self, ports=("r0", "r1", "rc")):
        """vantl-host on `ports` (the last the CPU port), connecting to this vantl-ctl."""
        argv = ["ip", "netns", "exec", self.router.ns["vr"], HOST_BIN]
        for p in ports:
            argv += ["--port", p]
        host = subprocess.Popen(argv + ["--control", f"127.0.0.1:{self.port}", "--wait", "5",
                                        "--no-echo"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        self.hosts.append(host)
        return host

    def wait_line(self, pred, start=0, timeout=10.0):
        """Index of the first output line from `start` on for which pred
        holds, or None."""
        end = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i]):
                        return i
                start = max(start, len(self.lines))
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.changed.wait(min(left, 0.2))

    def output(self):
        return "\n".join(self.lines)

    def finish(self, timeout=30):
        """Waits for vantl-ctl to end (killed after `timeout` s): (status, stderr)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.err_reader.join(5)
        return self.proc.returncode, "".join(self.errors)

    def cleanup(self):
        if self.proc.stdin and self.proc.stdin.closed:
            self.proc.stdin = None
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for p in self.hosts:
            if p.poll() is None:
                p.kill()
            end_process(p, 5)


@pytest.fixture
def ctl(router):
    """Starts vantl-ctl instances (Ctl(router, args)); ended after the test."""
    started = []

    def make(args, stdin=False):
        c = Ctl(router, args, stdin)
        started.append(c)
        return c
    yield make
    for c in started:
        c.cleanup()


def udp_to_h2(router, payload):
    m = router.mac
    return bytes(Ether(src=m["h1"], dst=m["r0"]) / IP(src="10.1.0.2", dst="10.2.0.2") /
                 UDP(sport=4000, dport=4001) / payload)


def forwarding_lines(router):
    """Ports 0 and 1 in VRF 1 and the route to h2's subnet through port 1."""
    m = router.mac
    return ["portvrf add 0 1", "portvrf add 1 1", f"neigh4 add 4097 10.2.0.2 {m['h2']} 1 {m['r1']} 1",
            "route4 add 10.2.0.0 24 4097 10.2.0.2 1"]


def forwards_to_h2(router, payload):
    """True when a datagram h1 sends to h2 arrives at h2."""
    h1, h2 = router.raw("eth0", router.ns["h1"]), router.raw("eth0", router.ns["h2"])
    h1.send(udp_to_h2(router, payload))
    return h2.recv_until(lambda f: payload in f, timeout=3) is not None


def test_ctl_configures_and_names_drop_sites(router, ctl, tmp_path):
    """Routing from a command file; five IPv4 frames with version 5 from h1.
    The fifteen-second report shows them under the site's name."""
    router.quiet()
    m = router.mac
    commands = tmp_path / "routes.txt"
    commands.write_text("# routed ports\nportvrf add 0 1\n\nportvrf add 1 1\n"
                        f"neigh4 add 4097 10.2.0.2 {m['h2']} 1 {m['r1']} 1\n")
    c = ctl(["-f", commands, "-e", "stats 0", "--until", "drop site", "-t", "25"])
    host = c.start_host()
    # The stats reply follows the file's lines: all applied.
    assert c.wait_line(lambda l: l.startswith("stats_end 0"), timeout=20) is not None, c.output()
    h1 = router.raw("eth0", router.ns["h1"])
    bad = bytearray(udp_to_h2(router, b"v5"))
    bad[14] = 0x55  # version 5
    for _ in range(5):
        h1.send(bad)
    status, err = c.finish()
    out = c.output()
    assert status == 0, err
    site = drop_site("ipv4_bad_version")
    assert f"drop site ipv4_bad_version ({site}): 5" in out, out
    assert "platform vantl/" in out and "portname 1 r1" in out
    assert re.search(r"^port 0 \(r0\): rx \d+ pkts \d+ B, tx \d+ pkts \d+ B, drop \d+ pkts \d+ B$",
                     out, re.M), out
    assert "port 1 (r1) state up" in out
    assert "port 0 (r0) ethertype 0x0800: 5 pkts" in out
    assert "stats_txt 0 host_rx_oversize 0" in out
    # vantl-ctl closed the connection: the dataplane ended with it.
    host_status, host_err = end_process(host)
    assert host_status != 0 and "command thread exited" in host_err


def test_stdin_lines_written_at_once_all_applied(router, ctl):
    """Five lines in one write on -i's standard input: all four reach the
    dataplane at once (the stats reply of the last arrives and the routing
    of the others forwards), and the last line of an input that ends
    without a newline is sent too."""
    router.quiet()
    c = ctl(["-i"], stdin=True)
    c.start_host()
    assert c.wait_line(lambda l: l == "nomore") is not None, c.output()
    c.proc.stdin.write("".join(l + "\n" for l in forwarding_lines(router) + ["stats 1"]))
    c.proc.stdin.flush()  # the pipe stays open: nothing more arrives to push the rest out
    assert c.wait_line(lambda l: l.startswith("stats_end 1")) is not None, c.output()
    assert forwards_to_h2(router, b"four-lines-at-once")
    c.proc.stdin.write("stats 0")
    c.proc.stdin.close()
    assert c.wait_line(lambda l: l.startswith("stats_end 0")) is not None, c.output()


def test_service_mode_configures_restarted_host(router, ctl, tmp_path):
    """--service: when the dataplane dies, vantl-ctl takes the next one's
    connection and sends the startup file again, read anew (its last line
    changed in between); the new dataplane forwards with it."""
    router.quiet()
    startup = tmp_path / "startup.txt"
    startup.write_text("\n".join(forwarding_lines(router) + ["stats 0"]) + "\n")
    c = ctl(["--service", "-f", startup])
    first = c.start_host()
    at = c.wait_line(lambda l: l.startswith("stats_end 0"))
    assert at is not None, c.output()
    assert forwards_to_h2(router, b"first-dataplane")
    first.kill()
    end_process(first)
    startup.write_text("\n".join(forwarding_lines(router) + ["stats 1"]) + "\n")
    c.start_host()
    again = c.wait_line(lambda l: l == "nomore", start=at)
    assert again is not None, c.output()
    assert c.wait_line(lambda l: l.startswith("stats_end 1"), start=again) is not None, c.output()
    assert forwards_to_h2(router, b"second-dataplane")
    assert c.proc.poll() is None
    c.proc.send_signal(signal.SIGTERM)
    status, err = c.finish()
    assert status == 0, err


@pytest.mark.parametrize("program, args, message", [
    (CTL_BIN, ["-t", "abc"], "bad --time 'abc'"),
    (CTL_BIN, ["--time", "-1"], "bad --time '-1'"),
    (CTL_BIN, ["-t", "99999999999"], "bad --time '99999999999'"),
    (CTL_BIN, ["-n", "0"], "bad --count '0'"),
    (CTL_BIN, ["--accept-timeout", "5s"], "bad --accept-timeout '5s'"),
    (CTL_BIN, ["--raw", "--json"], "--raw and --json exclude each other"),
    (CTL_BIN, ["extra"], "unexpected argument 'extra'"),
    (CAPTURE_BIN, ["-i", "lo", "-w", "x.pcapng", "-c", "1.5"], "bad --count '1.5'"),
    (CAPTURE_BIN, ["-i", "lo", "-w", "x.pcapng", "--time", ""], "bad --time ''"),
    (CAPTURE_BIN, ["-i", "lo"], "--write and --iface or --traces are required"),
])
def test_bad_options_refused(program, args, message):
    """A malformed option value stops the program with status 2 and says
    which option; nothing runs."""
    r = subprocess.run([program] + args, capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert message in r.stderr


@pytest.mark.parametrize("program", [CTL_BIN, CAPTURE_BIN, HOST_BIN])
def test_version(program):
    r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, f"{os.path.basename(program)} {project_version()}\n")
