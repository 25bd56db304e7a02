"""Linux hosts in namespaces routed through vantl-host: ping, TCP, counters
and the one-second reports, a VLAN subinterface."""

import socket
import subprocess
import hashlib
import os
import threading
import time

import pytest

from scapy.layers.inet import ICMP, IP, UDP
from scapy.layers.l2 import Dot1Q, Ether

from conftest import in_netns, sh


def ping(router, src, dst, count=3):
    ok = subprocess.run(["ip", "netns", "exec", router.ns[src], "ping", "-c", str(count), "-i", "0.2",
                         "-W", "2", dst], capture_output=True, text=True)
    return ok.returncode == 0, ok.stdout


def stats(router, port):
    """The host's "stats" reply for a port as {name: value}."""
    router.cp.send(f"stats {port}")
    lines = []
    line = router.cp.wait_line(lambda l: l.startswith(f"stats_beg {port}"))
    assert line, "no stats reply"
    while True:
        line = router.cp.wait_line(lambda l: l.startswith("stats_"))
        if line is None or line.startswith("stats_end"):
            break
        lines.append(line.split()[2:])
    return {f[0]: int(f[1]) for f in lines if len(f) == 2 and f[1].isdigit()}


@pytest.mark.parametrize("extra, ports", [
    ([], ("r0", "r1", "rc")),
    (["--queues", "3", "--threads", "2"], ("r0", "r1", "rc")),
    ([], ("xdp:r0", "xdp:r1", "rc")),
], ids=["af_packet", "af_packet_fanout", "af_xdp"])
def test_ping_both_families_both_directions(router, extra, ports):
    router.start(extra, ports=ports)
    router.routed()
    for src, dst in (("h1", "10.2.0.2"), ("h2", "10.1.0.2"), ("h1", "fd00:2::2"), ("h2", "fd00:1::2")):
        ok, out = ping(router, src, dst)
        assert ok, f"ping {src} -> {dst} failed:\n{out}"
        # One hop: the router decremented the TTL / hop limit once.
        assert "ttl=63" in out, out


def tcp_transfer(router, megabytes=20):
    """Sends `megabytes` MiB over TCP from h1 to h2; h2 must receive every
    byte unchanged."""
    data = os.urandom(1 << 20) * megabytes
    server = in_netns(router.ns["h2"], lambda: socket.create_server(("10.2.0.2", 5201)))
    server.settimeout(10)
    got = {"bytes": 0, "sha": hashlib.sha256()}

    def receive():
        conn, _ = server.accept()
        conn.settimeout(10)
        while chunk := conn.recv(1 << 16):
            got["bytes"] += len(chunk)
            got["sha"].update(chunk)
        conn.close()

    t = threading.Thread(target=receive)
    t.start()
    client = in_netns(router.ns["h1"], lambda: socket.create_connection(("10.2.0.2", 5201), 10))
    client.sendall(data)
    client.shutdown(socket.SHUT_WR)
    t.join(30)
    client.close()
    server.close()
    assert got["bytes"] == len(data)
    assert got["sha"].digest() == hashlib.sha256(data).digest()


def test_tcp_transfer_with_offloads_left_on(router):
    """The Linux peers keep checksum and segmentation offload on, so the
    host sees partial checksums and 64 KiB super-frames; the transfer only
    completes, intact, if it repairs both."""
    router.start()
    router.routed()
    tcp_transfer(router)
    s = stats(router, 0)
    assert s.get("host_rx_segmented", 0) + s.get("host_rx_csum_completed", 0) > 0, s
    assert s.get("host_rx_bad_offload", 0) == 0, s


def test_tcp_transfer_over_af_xdp_with_offloads_off(router):
    """AF_XDP passes no offload metadata: with the peers sending complete
    frames, TCP runs through the XDP ports."""
    for h in ("h1", "h2"):
        sh("ethtool", "-K", "eth0", "tx", "off", "tso", "off", "gso", "off", netns=router.ns[h])
    router.start(ports=("xdp:r0", "xdp:r1", "rc"))
    router.routed()
    tcp_transfer(router, 10)


def test_one_second_reports_count_what_was_sent(router):
    """50 UDP frames of known size from h1 to a listener on h2: the next
    counter lines show exactly those on port 0 in and port 1 out."""
    router.quiet()
    cp = router.start()
    router.routed(ipv6=False)

    listener = in_netns(router.ns["h2"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    listener.bind(("10.2.0.2", 9999))
    listener.settimeout(2)
    h1 = router.raw("eth0", router.ns["h1"])
    m = router.mac
    frame = bytes(Ether(src=m["h1"], dst=m["r0"]) / IP(src="10.1.0.2", dst="10.2.0.2", ttl=9) /
                  UDP(sport=4000, dport=9999) / (b"x" * 100))
    before0, before1 = cp.counters(0), cp.counters(1)
    for _ in range(50):
        h1.send(frame)
    got = [listener.recv(2048) for _ in range(50)]
    assert got == [b"x" * 100] * 50

    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        c0, c1 = cp.counters(0), cp.counters(1)
        if c1["packTx"] - before1["packTx"] == 50:
            break
    assert c0["packRx"] - before0["packRx"] == 50
    assert c0["byteRx"] - before0["byteRx"] == 50 * len(frame)
    assert c1["packTx"] - before1["packTx"] == 50
    assert c1["byteTx"] - before1["byteTx"] == 50 * len(frame)
    assert c0["packDr"] == before0["packDr"]

    # Reports keep coming once a second.
    cp.counters(0)
    times = [t for t, l in cp.history if l.startswith("counter 0 ")]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # The median: one report the loaded machine delayed shortens the next gap.
    assert len(gaps) >= 2 and 0.8 < sorted(gaps)[len(gaps) // 2] < 1.3, gaps
    states = [l for _, l in cp.history if l.startswith("state 0 ")]
    assert states and states[-1] == "state 0 1"


def test_vlan_subinterface_toward_linux_host(router):
    """Subinterface 200 = VLAN 10 on port 1. This kernel has no 802.1Q
    devices, so h2's tagged side is a raw socket that answers h1's pings:
    the requests must leave tagged 81 00 00 0a, and the tagged replies (which
    the kernel hands over with the tag in metadata) must come back to h1."""
    cp = router.start()
    router.routed(ipv6=False)
    m = router.mac
    cp.send("portvlan add 200 1 10", "portvrf add 200 1",
            f"neigh4 add 4200 10.20.0.2 {m['h2']} 1 {m['r1']} 200")
    router.sync()

    wire = router.raw("eth0", router.ns["h2"])
    pinger = subprocess.Popen(["ip", "netns", "exec", router.ns["h1"], "ping", "-c", "3", "-i", "0.3",
                               "-W", "2", "10.20.0.2"], stdout=subprocess.PIPE, text=True)
    requests = []
    while len(requests) < 3:
        f = wire.recv_until(lambda f: f[12:14] == b"\x81\x00", timeout=3)
        if f is None:
            break
        requests.append(f)
        req = Ether(f)
        reply = (Ether(src=m["h2"], dst=m["r1"]) / Dot1Q(vlan=10) /
                 IP(src="10.20.0.2", dst=req[IP].src) /
                 ICMP(type=0, id=req[ICMP].id, seq=req[ICMP].seq) / bytes(req[ICMP].payload))
        wire.send(bytes(reply))
    out, _ = pinger.communicate(timeout=10)
    assert len(requests) == 3, "no tagged echo requests reached h2"
    for f in requests:
        assert f[0:6] == bytes.fromhex(m["h2"].replace(":", ""))
        assert f[12:18] == bytes.fromhex("8100000a0800"), f[:18].hex()
        assert Ether(f)[IP].ttl == 63
    assert pinger.returncode == 0, out
