"""Linux hosts reaching each other through an IP tunnel between two
vantl-host instances (this kernel has no GRE module, so both tunnel ends
are vantl), with the underlay frames captured on the wire and dissected by
tshark.

    h1 [10.1.0.2, fd00:1::2] -- r0 [vantl A] u0 ===== u1 [vantl B] r1 -- h2 [10.2.0.2, fd00:2::2]
                                192.0.2.1            192.0.2.2
                                2001:db8:f::1        2001:db8:f::2

Each router: port 0 toward its host (overlay VRF 1), port 1 the underlay
(VRF 2), port 2 the CPU port; the tunnel's interface 10 is in VRF 1.
"""

import os
import subprocess
import threading

import pytest
from scapy.utils import wrpcap
from scapy.layers.l2 import Ether

from conftest import ControlPlane, HOST_BIN, RawPort, end_process, mac_of, sh

UNDERLAY = {"gre4": ("192.0.2.1", "192.0.2.2"), "ipip6": ("2001:db8:f::1", "2001:db8:f::2")}


class TunnelPair:
    """Namespaces h1, va, vb, h2 and a vantl-host in va and in vb."""

    def __init__(self, tag):
        self.ns = {n: f"vtt{n}-{tag}" for n in ("h1", "va", "vb", "h2")}
        self.procs, self.cps, self.raws = [], {}, []
        try:
            self._wire()
        except BaseException:
            self.cleanup()
            raise

    def _wire(self):
        for n in self.ns.values():
            sh("ip", "netns", "add", n)
            sh("ip", "-n", n, "link", "set", "lo", "up")
        va, vb = self.ns["va"], self.ns["vb"]
        sh("ip", "-n", va, "link", "add", "r0", "type", "veth", "peer", "name", "eth0", "netns",
           self.ns["h1"])
        sh("ip", "-n", vb, "link", "add", "r1", "type", "veth", "peer", "name", "eth0", "netns",
           self.ns["h2"])
        sh("ip", "-n", va, "link", "add", "u0", "type", "veth", "peer", "name", "u1", "netns", vb)
        for ns, ifs in ((va, ("r0", "u0", "rc", "cpu")), (vb, ("r1", "u1", "rc", "cpu"))):
            sh("ip", "-n", ns, "link", "add", "rc", "type", "veth", "peer", "name", "cpu")
            for i in ifs:
                sh("sysctl", "-qw", f"net.ipv6.conf.{i}.disable_ipv6=1", netns=ns)
                sh("ip", "-n", ns, "link", "set", i, "up")
        for i, host in ((1, "h1"), (2, "h2")):
            ns = self.ns[host]
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0", netns=ns)
            sh("ip", "-n", ns, "addr", "add", f"10.{i}.0.2/24", "dev", "eth0")
            sh("ip", "-n", ns, "addr", "add", f"fd00:{i}::2/64", "dev", "eth0", "nodad")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
        self.mac = {"r0": mac_of("r0", va), "u0": mac_of("u0", va), "r1": mac_of("r1", vb),
                    "u1": mac_of("u1", vb), "h1": mac_of("eth0", self.ns["h1"]),
                    "h2": mac_of("eth0", self.ns["h2"])}

    def start(self, router, ports):
        cp = ControlPlane(self.ns[router])
        argv = ["ip", "netns", "exec", self.ns[router], HOST_BIN]
        for p in ports:
            argv += ["--port", p]
        argv += ["--cpu-port", "2", "--control", f"127.0.0.1:{cp.port}", "--no-echo"]
        self.procs.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True))
        cp.accept()
        self.cps[router] = cp
        return cp

    def configure(self, kind):
        """Both routers: the tunnel of `kind` between their underlay
        addresses, each host's prefixes routed into it."""
        m = self.mac
        family = "6" if kind.endswith("6") else "4"
        a, b = UNDERLAY[kind]
        for router, local, remote, peer, own, i, host, port in (
                ("va", a, b, m["u1"], m["u0"], 1, "h1", "r0"),
                ("vb", b, a, m["u0"], m["u1"], 2, "h2", "r1")):
            j = 3 - i
            self.cps[router].send(
                "portvrf add 0 1", "portvrf add 1 2",
                f"myaddr{family} add {local}/{128 if family == '6' else 32} 0 2",
                f"{kind} add 5000 10 1 {local} {remote} {peer} 2 {own}",
                "portvrf add 10 1",
                f"neigh4 add 5001 10.{i}.0.2 {m[host]} 1 {m[port]} 0",
                f"neigh6 add 5002 fd00:{i}::2 {m[host]} 1 {m[port]} 0",
                f"route4 add 10.{i}.0.0/24 5001 10.{i}.0.2 1",
                f"route6 add fd00:{i}::/64 5002 fd00:{i}::2 1",
                f"route4 add 10.{j}.0.0/24 5000 {remote} 1",
                f"route6 add fd00:{j}::/64 5000 {remote} 1")
            ns = self.ns[host]
            sh("ip", "-n", ns, "route", "add", "default", "via", f"10.{i}.0.1")
            sh("ip", "-n", ns, "-6", "route", "add", "default", "via", f"fd00:{i}::1")
            for gw in (f"10.{i}.0.1", f"fd00:{i}::1"):
                sh("ip", "-n", ns, "neigh", "replace", gw, "lladdr", m[port], "dev", "eth0",
                   "nud", "permanent")
        for router in ("va", "vb"):
            cp = self.cps[router]
            cp.send("stats 0")
            assert cp.wait_line(lambda l: l.startswith("stats_end 0")), "no stats reply"

    def cleanup(self):
        for r in self.raws:
            r.close()
        for cp in self.cps.values():
            cp.close()
        for p in self.procs:
            end_process(p, timeout=5)
        for n in self.ns.values():
            sh("ip", "netns", "del", n, check=False)


@pytest.fixture
def pair(request):
    if os.geteuid() != 0:
        pytest.skip("system tests need root")
    tag = f"{os.getpid() % 10000}{abs(hash(request.node.name)) % 1000}"
    p = TunnelPair(tag)
    try:
        yield p
    finally:
        p.cleanup()


class Capture:
    """Every frame arriving on an interface while the capture runs."""

    def __init__(self, pair, ns, ifname):
        self.port = RawPort(pair.ns[ns], ifname)
        pair.raws.append(self.port)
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


def ping(pair, src, dst):
    r = subprocess.run(["ip", "netns", "exec", pair.ns[src], "ping", "-c", "3", "-i", "0.2", "-W",
                        "2", dst], capture_output=True, text=True)
    return r.returncode == 0, r.stdout


@pytest.mark.parametrize("kind, overlay, inner", [
    ("gre4", ("10.2.0.2", "10.1.0.2"), "eth:ethertype:ip:gre:ip:icmp"),
    ("gre4", ("fd00:2::2", "fd00:1::2"), "eth:ethertype:ip:gre:ipv6:icmpv6"),
    ("ipip6", ("10.2.0.2", "10.1.0.2"), "eth:ethertype:ipv6:ip:icmp"),
    ("ipip6", ("fd00:2::2", "fd00:1::2"), "eth:ethertype:ipv6:ipv6:icmpv6"),
], ids=["ipv4_over_gre4", "ipv6_over_gre4", "ipv4_over_ipip6", "ipv6_over_ipip6"])
def test_hosts_ping_each_other_through_the_tunnel(pair, tmp_path, kind, overlay, inner):
    pair.start("va", ("r0", "u0", "rc"))
    pair.start("vb", ("r1", "u1", "rc"))
    pair.configure(kind)
    to_b, to_a = Capture(pair, "vb", "u1"), Capture(pair, "va", "u0")
    for src, dst in (("h1", overlay[0]), ("h2", overlay[1])):
        ok, out = ping(pair, src, dst)
        assert ok, f"{kind}: ping {src} -> {dst} failed:\n{out}"
        # Each router routed the inner packet once; the tunnel's own hop is not counted.
        assert "ttl=62" in out, out
    a, b = UNDERLAY[kind]
    for frames, src, dst in ((to_b.done(), a, b), (to_a.done(), b, a)):
        pcap = tmp_path / f"underlay-{src}.pcap"
        wrpcap(str(pcap), [Ether(f) for f in frames])
        rows = dissected(pcap, "ipv6" if kind.endswith("6") else "ip")
        tunnelled = [r for r in rows if r["protocols"].startswith(inner)]
        # Three requests one way, three replies the other: every one tunnelled.
        assert len(tunnelled) >= 6, [r["protocols"] for r in rows]
        for r in tunnelled:
            assert (r["src"], r["dst"]) in ((src, dst), (dst, src)), r
            assert r["ttl"] == "255", r
            if kind.endswith("4"):
                assert r["checksum"] == "1", f"the outer IPv4 checksum must verify: {r}"


def dissected(pcap, outer):
    """Every frame of the capture as tshark reads it: its protocols, and the
    outer header's TTL or hop limit, source, destination and (IPv4) checksum
    status (1: good)."""
    ttl = "ip.ttl" if outer == "ip" else "ipv6.hlim"
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-o", "ip.check_checksum:TRUE",
                        "-T", "fields", "-E", "occurrence=f", "-e", "frame.protocols", "-e", ttl,
                        "-e", f"{outer}.src", "-e", f"{outer}.dst", "-e", "ip.checksum.status"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    names = ("protocols", "ttl", "src", "dst", "checksum")
    return [dict(zip(names, line.split("\t"))) for line in r.stdout.splitlines() if line]
