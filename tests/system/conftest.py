"""System test support: network namespaces wired through vantl-host, a
control plane on the dataplane's socket, and raw sockets on the CPU port.

Topology (names carry a per-test suffix):

    h1 [eth0 10.1.0.2] --- r0 \
                               vr: vantl-host --port r0 --port r1 --port rc (cpu)
    h2 [eth0 10.2.0.2] --- r1 /            rc --- cpu (also in vr: the control
                                                   plane's packet channel)
"""

import ctypes
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

import pytest

BUILD = os.environ.get("VANTL_BUILD", os.path.join(os.path.dirname(__file__), "../../build/release"))
HOST_BIN = os.path.join(BUILD, "host", "vantl-host")
# A tree built with -DVANTL_DPDK=ON; its tests are skipped without one.
DPDK_BUILD = os.environ.get("VANTL_DPDK_BUILD", os.path.join(BUILD, "..", "dpdk"))
DPDK_HOST_BIN = os.path.join(DPDK_BUILD, "host", "vantl-host")
CTL_BIN = os.path.join(BUILD, "tools", "vantl-ctl")
CAPTURE_BIN = os.path.join(BUILD, "tools", "vantl-capture")

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
CLONE_NEWNET = 0x40000000
SOL_PACKET, PACKET_AUXDATA, PACKET_IGNORE_OUTGOING = 263, 8, 23
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40


def sh(*cmd, check=True, netns=None, timeout=60):
    """Runs a command (optionally inside a namespace) and returns its output."""
    argv = (["ip", "netns", "exec", netns] if netns else []) + [str(c) for c in cmd]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def tshark_frames(path):
    """Every frame of a capture file as tshark dissects it without options:
    dicts with the interface name and id, the protocols and the bytes."""
    r = subprocess.run(["tshark", "-r", str(path), "-T", "json", "-x"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    frames = []
    for packet in json.loads(r.stdout or "[]"):
        layers = packet["_source"]["layers"]
        frame = layers["frame"]
        iface = frame.get("frame.interface_id_tree", {})
        frames.append({"interface": iface.get("frame.interface_name"),
                       "interface_id": int(frame["frame.interface_id"]),
                       "protocols": frame["frame.protocols"],
                       "bytes": bytes.fromhex(layers["frame_raw"][0])})
    return frames


def finish_capture(cap, pcap, timeout=20):
    """Waits for vantl-capture `cap` (run with stdout and stderr piped) to
    end by itself, which it must do successfully; its standard output and the
    frames of its file `pcap` as tshark_frames gives them."""
    try:
        out, err = cap.communicate(timeout=timeout)
    finally:
        end_process(cap, 1)
    assert cap.returncode == 0, err
    return out, tshark_frames(pcap)


def wait_for(pred, timeout=10.0, interval=0.05):
    """Polls pred() until it returns a true value (returned) or `timeout`
    seconds pass (None): a loaded machine gets the time it needs."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value or None
        time.sleep(interval)


def end_process(proc, timeout=10):
    """Waits for proc to end, killing it after `timeout` seconds; (status, stderr)."""
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return proc.returncode, err


def in_netns(name, fn):
    """Calls fn() on a thread that has entered network namespace `name`;
    sockets it creates stay in that namespace."""
    result = {}

    def run():
        fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def mac_of(ifname, netns):
    return sh("cat", f"/sys/class/net/{ifname}/address", netns=netns).strip()


class RawPort:
    """An AF_PACKET socket on an interface inside a namespace."""

    def __init__(self, netns, ifname):
        def make():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            s.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
            s.bind((ifname, 0))
            return s

        self.sock = in_netns(netns, make)
        self.sock.settimeout(0.2)

    def send(self, data):
        self.sock.send(bytes(data))

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(0.2)

    def recv(self):
        """One frame as it was on the wire: a VLAN tag the kernel moved into
        metadata is put back, as libpcap does."""
        data, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(20))
        for level, kind, aux in anc:
            if level == SOL_PACKET and kind == PACKET_AUXDATA and len(aux) >= 20:
                status, _, _, _, _, tci, tpid = struct.unpack("IIIHHHH", aux[:20])
                if status & TP_STATUS_VLAN_VALID:
                    tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
                    data = data[:12] + struct.pack("!HH", tpid, tci) + data[12:]
        return data

    def recv_until(self, pred, timeout=5.0):
        """Returns the first frame for which pred(bytes) holds, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                frame = self.recv()
            except socket.timeout:
                continue
            if pred(frame):
                return frame
        return None

    def close(self):
        self.sock.close()


class Capture:
    """Every frame arriving on a RawPort while the capture runs."""

    def __init__(self, port):
        self.port = port
        self.frames, self.stop = [], threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                self.frames.append(self.port.recv())
            except TimeoutError:
                continue
            except OSError:  # closed by the cleanup
                return

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.frames


class ControlPlane:
    """Listens inside the router namespace, takes the dataplane's connection,
    keeps every line it sends and sends command lines to it."""

    def __init__(self, netns, address="127.0.0.1"):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET

        def make():
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, 0))
            s.listen(1)
            return s

        self.listener = in_netns(netns, make)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.lines = queue.Queue()
        self.history = []
        self.closed = threading.Event()

    def accept(self, timeout=10):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.listener.close()
        threading.Thread(target=self._reader, daemon=True).start()
        return self.read_announcement()

    def _reader(self):
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            *complete, buf = buf.split(b"\r\n")
            for line in complete:
                text = line.decode(errors="replace")
                self.history.append((time.monotonic(), text))
                self.lines.put(text)
        self.closed.set()

    def read_announcement(self, timeout=5):
        lines = []
        while not lines or lines[-1] != "nomore":
            lines.append(self.lines.get(timeout=timeout))
        return lines

    def send(self, *commands):
        for c in commands:
            self.conn.sendall(c.encode() + b"\n")

    def wait_line(self, pred, timeout=5.0):
        """The first line from now on that satisfies pred, or None."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if pred(line):
                return line

    def counters(self, port, timeout=3.0):
        """Fields of the next "counter PORT ..." line as a dict."""
        line = self.wait_line(lambda l: l.startswith(f"counter {port} "), timeout)
        assert line, f"no counter line for port {port}"
        v = [int(x) for x in line.split()[2:]]
        return dict(zip(("packRx", "byteRx", "packTx", "byteTx", "packDr", "byteDr"), v))

    def close(self):
        if self.conn:
            self.conn.close()
        else:
            self.listener.close()


class Router:
    """Namespaces h1, h2 (up to hN) and vr; vantl-host runs in vr, host hI
    behind its port r(I-1)."""

    def __init__(self, tag, hosts=2, queues=1):
        self.tag = tag
        self.queues = queues  # receive and transmit queues of each veth on the host ports
        self.hosts = [f"h{i}" for i in range(1, hosts + 1)]
        self.ns = {n: f"vt{n}-{tag}" for n in self.hosts + ["vr"]}
        self.proc = None
        self.cp = None
        self._raw = []
        try:
            self._wire()
        except BaseException:
            self.cleanup()  # namespaces made before the failure go too
            raise

    def _wire(self):
        for n in self.ns.values():
            sh("ip", "netns", "add", n)
        for n in self.ns.values():
            sh("ip", "-n", n, "link", "set", "lo", "up")
        vr = self.ns["vr"]
        ports = [f"r{i}" for i in range(len(self.hosts))]
        q = ["numtxqueues", str(self.queues), "numrxqueues", str(self.queues)]
        for port, host in zip(ports, self.hosts):
            sh("ip", "-n", vr, "link", "add", port, *q, "type", "veth", "peer", "name", "eth0",
               *q, "netns", self.ns[host])
        sh("ip", "-n", vr, "link", "add", "rc", "type", "veth", "peer", "name", "cpu")
        for ifname in ports + ["rc", "cpu"]:
            sh("sysctl", "-qw", f"net.ipv6.conf.{ifname}.disable_ipv6=1", netns=vr)
            sh("ip", "-n", vr, "link", "set", ifname, "up")
        for i, host in enumerate(self.hosts, 1):
            ns = self.ns[host]
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0", netns=ns)
            sh("ip", "-n", ns, "addr", "add", f"10.{i}.0.2/24", "dev", "eth0")
            sh("ip", "-n", ns, "addr", "add", f"fd00:{i}::2/64", "dev", "eth0", "nodad")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
        self.mac = {port: mac_of(port, vr) for port in ports}
        self.mac.update({host: mac_of("eth0", self.ns[host]) for host in self.hosts})

    def quiet(self):
        """No IPv6 on h1 and h2: no router solicitations or MLD reports that
        would add to counters and punts."""
        for h in self.hosts:
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", netns=self.ns[h])

    # -- the dataplane ---------------------------------------------------
    def start(self, extra=(), ports=("r0", "r1", "rc"), cpu=2, control="127.0.0.1", binary=HOST_BIN):
        self.cp = ControlPlane(self.ns["vr"], control)
        where = f"[{control}]" if ":" in control else control
        argv = ["ip", "netns", "exec", self.ns["vr"], binary]
        for p in ports:
            argv += ["--port", p]
        argv += ["--cpu-port", str(cpu), "--control", f"{where}:{self.cp.port}", "--no-echo"]
        self.proc = subprocess.Popen(argv + list(extra), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.announcement = self.cp.accept()
        return self.cp

    def spawn(self, args):
        """Runs vantl-host with `args` in the router namespace:
        (status, stdout, stderr)."""
        r = subprocess.run(["ip", "netns", "exec", self.ns["vr"], HOST_BIN] + list(args),
                           capture_output=True, text=True, timeout=20)
        return r.returncode, r.stdout, r.stderr

    def stop(self):
        """Closes the control connection and returns (status, stderr)."""
        if self.cp:
            self.cp.close()
        if not self.proc:
            return None, ""
        status, err = end_process(self.proc, timeout=5)
        self.proc = None
        return status, err

    def routed(self, ipv6=True):
        """Ports 0 and 1 routed in VRF 1 toward h1 and h2, both families
        (ipv6=False: the hosts get no IPv6 routes, for hosts without IPv6)."""
        m = self.mac
        self.cp.send(
            "portvrf add 0 1", "portvrf add 1 1",
            f"neigh4 add 4096 10.1.0.2 {m['h1']} 1 {m['r0']} 0",
            f"neigh4 add 4097 10.2.0.2 {m['h2']} 1 {m['r1']} 1",
            f"route4 add 10.1.0.0 24 4096 10.1.0.2 1",
            f"route4 add 10.2.0.0 24 4097 10.2.0.2 1",
            f"neigh6 add 4098 fd00:1::2 {m['h1']} 1 {m['r0']} 0",
            f"neigh6 add 4099 fd00:2::2 {m['h2']} 1 {m['r1']} 1",
            f"route6 add fd00:1:: 64 4098 fd00:1::2 1",
            f"route6 add fd00:2:: 64 4099 fd00:2::2 1",
        )
        for i, host, port in ((1, "h1", "r0"), (2, "h2", "r1")):
            ns = self.ns[host]
            sh("ip", "-n", ns, "route", "add", "default", "via", f"10.{i}.0.1")
            sh("ip", "-n", ns, "neigh", "replace", f"10.{i}.0.1", "lladdr", m[port], "dev", "eth0",
               "nud", "permanent")
            if ipv6:
                sh("ip", "-n", ns, "-6", "route", "add", "default", "via", f"fd00:{i}::1")
                sh("ip", "-n", ns, "-6", "neigh", "replace", f"fd00:{i}::1", "lladdr", m[port],
                   "dev", "eth0", "nud", "permanent")
        # Commands take effect in order; a stats reply shows they were all read.
        self.sync()

    def sync(self, port=0):
        """Returns once the dataplane has handled every command sent so far."""
        self.cp.send(f"stats {port}")
        assert self.cp.wait_line(lambda l: l.startswith(f"stats_end {port}")), "no stats reply"

    def raw(self, ifname, netns=None):
        r = RawPort(netns or self.ns["vr"], ifname)
        self._raw.append(r)
        return r

    def cleanup(self):
        for r in self._raw:
            r.close()
        self.stop()
        for n in self.ns.values():
            sh("ip", "netns", "del", n, check=False)


class RouterPair:
    """Two vantl-host routers back to back, a Linux host behind each:

        h1 [eth0 10.1.0.2] --- a0  vantl A  a1 ===== b1  vantl B  b0 --- h2 [eth0 10.2.0.2]
                                   (ac: CPU)             (bc: CPU)

    Namespaces h1, a, b, h2 are named `prefix` + role + "-" + tag. Each host's
    default route (with ipv6, also fd00:N::2/64 and its default route) points
    at its router's port 0 through a static neighbour."""

    def __init__(self, tag, prefix, ipv6=False):
        self.ns = {n: f"{prefix}{n}-{tag}" for n in ("h1", "a", "b", "h2")}
        self.procs, self.cps, self.raws = {}, {}, []
        try:
            self._wire(ipv6)
        except BaseException:
            self.cleanup()
            raise

    def _wire(self, ipv6):
        ns = self.ns
        for n in ns.values():
            sh("ip", "netns", "add", n)
            sh("ip", "-n", n, "link", "set", "lo", "up")
        sh("ip", "-n", ns["a"], "link", "add", "a0", "type", "veth", "peer", "name", "eth0",
           "netns", ns["h1"])
        sh("ip", "-n", ns["b"], "link", "add", "b0", "type", "veth", "peer", "name", "eth0",
           "netns", ns["h2"])
        sh("ip", "-n", ns["a"], "link", "add", "a1", "type", "veth", "peer", "name", "b1",
           "netns", ns["b"])
        for r in ("a", "b"):
            sh("ip", "-n", ns[r], "link", "add", f"{r}c", "type", "veth", "peer", "name", "cpu")
            for ifname in (f"{r}0", f"{r}1", f"{r}c", "cpu"):
                sh("sysctl", "-qw", f"net.ipv6.conf.{ifname}.disable_ipv6=1", netns=ns[r])
                sh("ip", "-n", ns[r], "link", "set", ifname, "up")
        for i, h in ((1, "h1"), (2, "h2")):
            if ipv6:
                sh("sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0", netns=ns[h])
                sh("ip", "-n", ns[h], "addr", "add", f"fd00:{i}::2/64", "dev", "eth0", "nodad")
            else:
                sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", netns=ns[h])
            sh("ip", "-n", ns[h], "addr", "add", f"10.{i}.0.2/24", "dev", "eth0")
            sh("ip", "-n", ns[h], "link", "set", "eth0", "up")
        self.mac = {name: mac_of(name, ns[r]) for r, names in
                    (("a", ("a0", "a1")), ("b", ("b0", "b1"))) for name in names}
        self.mac["h1"] = mac_of("eth0", ns["h1"])
        self.mac["h2"] = mac_of("eth0", ns["h2"])
        for i, h, port in ((1, "h1", "a0"), (2, "h2", "b0")):
            gateways = [f"10.{i}.0.1"] + ([f"fd00:{i}::1"] if ipv6 else [])
            for gw in gateways:
                sh("ip", "-n", ns[h], "route", "add", "default", "via", gw)
                sh("ip", "-n", ns[h], "neigh", "replace", gw, "lladdr", self.mac[port],
                   "dev", "eth0", "nud", "permanent")

    def start(self, r):
        """vantl-host in router r's namespace: port 0 toward its host, port 1
        the link between the routers, port 2 the CPU port."""
        cp = ControlPlane(self.ns[r])
        argv = ["ip", "netns", "exec", self.ns[r], HOST_BIN, "--port", f"{r}0", "--port", f"{r}1",
                "--port", f"{r}c", "--cpu-port", "2", "--control", f"127.0.0.1:{cp.port}",
                "--no-echo"]
        self.procs[r] = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
        cp.accept()
        self.cps[r] = cp
        return cp

    def configure(self, r, lines):
        cp = self.cps[r]
        cp.send(*lines)
        # Commands take effect in order; the stats reply shows they were all read.
        cp.send("stats 0")
        assert cp.wait_line(lambda l: l.startswith("stats_end 0")), f"{r}: no stats reply"

    def raw(self, r, ifname):
        """A raw socket on `ifname` in the namespace of `r`, closed with the pair."""
        port = RawPort(self.ns[r], ifname)
        self.raws.append(port)
        return port

    def cleanup(self):
        for port in self.raws:
            port.close()
        for cp in self.cps.values():
            cp.close()
        for proc in self.procs.values():
            end_process(proc, timeout=5)
        for n in self.ns.values():
            sh("ip", "netns", "del", n, check=False)


def topology(request, make):
    """Yields make(tag), a topology of namespaces whose names carry `tag`
    (this process and this test), and cleans it up; skipped without root."""
    if os.geteuid() != 0:
        pytest.skip("system tests need root")
    if not os.access(HOST_BIN, os.X_OK):
        pytest.fail(f"{HOST_BIN} not built (set VANTL_BUILD)")
    t = make(f"{os.getpid() % 10000}{abs(hash(request.node.name)) % 1000}")
    try:
        yield t
    finally:
        t.cleanup()


@pytest.fixture
def router(request):
    yield from topology(request, Router)


@pytest.fixture
def router3(request):
    """Three hosts h1, h2, h3 behind ports 0, 1, 2; the CPU port is then port 3."""
    yield from topology(request, lambda tag: Router(tag, 3))


@pytest.fixture
def router4(request):
    """Four hosts h1 to h4 behind ports 0 to 3; the CPU port is then port 4."""
    yield from topology(request, lambda tag: Router(tag, 4))


@pytest.fixture
def router4q(request):
    """The same topology with four receive and transmit queues on each veth
    of r0 and r1."""
    yield from topology(request, lambda tag: Router(tag, queues=4))
