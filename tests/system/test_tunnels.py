"""Linux hosts reaching each other through an IP tunnel between two
vantl-host instances (this kernel has no GRE module, so both tunnel ends
are vantl), with the underlay frames captured on the wire and dissected by
tshark. The routers are conftest's RouterPair: port 0 toward the host in
the overlay VRF 1, port 1 the underlay link in VRF 2, port 2 the CPU port;
the tunnel's interface 10 is in VRF 1.

    h1 [10.1.0.2, fd00:1::2] -- a0 [A] a1 ===== b1 [B] b0 -- h2 [10.2.0.2, fd00:2::2]
                                   192.0.2.1     192.0.2.2
                                   2001:db8:f::1 2001:db8:f::2
"""

import subprocess

import pytest
from scapy.utils import wrpcap
from scapy.layers.l2 import Ether

from conftest import Capture, RouterPair, topology

UNDERLAY = {"gre4": ("192.0.2.1", "192.0.2.2"), "ipip6": ("2001:db8:f::1", "2001:db8:f::2"),
            "l2tp6": ("2001:db8:f::1", "2001:db8:f::2"), "gtp4": ("192.0.2.1", "192.0.2.2")}
# The UDP kinds' local and peer ports and session (L2TP tunnel 5 session 7, a TEID).
EXTRA = {"l2tp6": " 1701 1701 327687", "gtp4": " 2152 2152 42"}


@pytest.fixture
def pair(request):
    yield from topology(request, lambda tag: RouterPair(tag, "vtt", ipv6=True))


def configure(pair, kind):
    """Both routers: the tunnel of `kind` between their underlay addresses,
    each host's prefixes routed into it."""
    m = pair.mac
    family = "6" if kind.endswith("6") else "4"
    length = 128 if family == "6" else 32
    a, b = UNDERLAY[kind]
    for r, local, remote, peer, own, i, host in (("a", a, b, m["b1"], m["a1"], 1, "h1"),
                                                  ("b", b, a, m["a1"], m["b1"], 2, "h2")):
        j = 3 - i
        pair.configure(r, [
            "portvrf add 0 1", "portvrf add 1 2", f"myaddr{family} add {local}/{length} 0 2",
            f"{kind} add 5000 10 1 {local} {remote} {peer} 2 {own}" + EXTRA.get(kind, ""),
            "portvrf add 10 1",
            f"neigh4 add 5001 10.{i}.0.2 {m[host]} 1 {m[r + '0']} 0",
            f"neigh6 add 5002 fd00:{i}::2 {m[host]} 1 {m[r + '0']} 0",
            f"route4 add 10.{i}.0.0/24 5001 10.{i}.0.2 1",
            f"route6 add fd00:{i}::/64 5002 fd00:{i}::2 1",
            f"route4 add 10.{j}.0.0/24 5000 {remote} 1",
            f"route6 add fd00:{j}::/64 5000 {remote} 1"])


def ping(pair, src, dst):
    r = subprocess.run(["ip", "netns", "exec", pair.ns[src], "ping", "-c", "3", "-i", "0.2", "-W",
                        "2", dst], capture_output=True, text=True)
    return r.returncode == 0, r.stdout


@pytest.mark.parametrize("kind, overlay, inner", [
    ("gre4", ("10.2.0.2", "10.1.0.2"), "eth:ethertype:ip:gre:ip:icmp"),
    ("gre4", ("fd00:2::2", "fd00:1::2"), "eth:ethertype:ip:gre:ipv6:icmpv6"),
    ("ipip6", ("10.2.0.2", "10.1.0.2"), "eth:ethertype:ipv6:ip:icmp"),
    ("ipip6", ("fd00:2::2", "fd00:1::2"), "eth:ethertype:ipv6:ipv6:icmpv6"),
    ("l2tp6", ("10.2.0.2", "10.1.0.2"), "eth:ethertype:ipv6:udp:l2tp:ppp:ip:icmp"),
    ("gtp4", ("fd00:2::2", "fd00:1::2"), "eth:ethertype:ip:udp:gtp:ipv6:icmpv6"),
], ids=["ipv4_over_gre4", "ipv6_over_gre4", "ipv4_over_ipip6", "ipv6_over_ipip6",
        "ipv4_over_l2tp6", "ipv6_over_gtp4"])
def test_hosts_ping_each_other_through_the_tunnel(pair, tmp_path, kind, overlay, inner):
    pair.start("a")
    pair.start("b")
    configure(pair, kind)
    to_b, to_a = Capture(pair.raw("b", "b1")), Capture(pair.raw("a", "a1"))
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
        # What one router sent the other: three requests of one ping and
        # three replies to the other, every one tunnelled from its address.
        assert len(tunnelled) >= 6, [r["protocols"] for r in rows]
        for r in tunnelled:
            assert (r["src"], r["dst"]) == (src, dst), r
            assert r["ttl"] == "255", r
            if kind.endswith("4"):
                assert r["checksum"] == "1", f"the outer IPv4 checksum must verify: {r}"
            if kind in EXTRA:
                # Over IPv6 the UDP checksum is there and good; over IPv4 it is 0 (absent).
                assert r["udp_checksum"] == ("1" if kind.endswith("6") else "3"), r


def dissected(pcap, outer):
    """Every frame of the capture as tshark reads it: its protocols, and the
    outer header's TTL or hop limit, source, destination and (IPv4) checksum
    status (1: good), and the outer UDP checksum status (1: good, 3: absent)."""
    ttl = "ip.ttl" if outer == "ip" else "ipv6.hlim"
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-o", "ip.check_checksum:TRUE",
                        "-o", "udp.check_checksum:TRUE",
                        "-T", "fields", "-E", "occurrence=f", "-e", "frame.protocols", "-e", ttl,
                        "-e", f"{outer}.src", "-e", f"{outer}.dst", "-e", "ip.checksum.status",
                        "-e", "udp.checksum.status"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    names = ("protocols", "ttl", "src", "dst", "checksum", "udp_checksum")
    return [dict(zip(names, line.split("\t"))) for line in r.stdout.splitlines() if line]
