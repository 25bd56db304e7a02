"""Overload: trafgen on four CPUs floods one packet thread with 64-byte
frames for a second, each CPU into its own queue of four-queue veths (a veth
queue that two senders share stalls under XDP). Nothing stalls, and every frame is accounted for:
each one the kernel handed to r0 reached the library or was counted as
lost on a full receive ring, and each one the library sent on r1 reached
h2 or was counted as refused or dropped on a full transmit queue."""

import shutil
import struct
import subprocess

import pytest

from conftest import wait_for
from flows import link_stats
from test_forwarding import ping, stats


def udp_config(dst_mac, src_mac):
    """A trafgen packet: UDP 10.1.0.2 -> 10.2.0.2:9, random source port."""
    mac = lambda m: bytes.fromhex(m.replace(":", ""))
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 46, 0, 0, 64, 17, 0,
                               bytes([10, 1, 0, 2]), bytes([10, 2, 0, 2])))
    s = sum(struct.unpack("!10H", ip))
    s = (s & 0xFFFF) + (s >> 16)
    ip[10:12] = struct.pack("!H", ~s & 0xFFFF)
    frame = mac(dst_mac) + mac(src_mac) + b"\x08\x00" + bytes(ip) + struct.pack("!HHHH", 4000, 9, 26, 0) + bytes(18)
    words = [f"0x{b:02x}" for b in frame]
    words[34:36] = ["drnd(2)"]
    return "{ " + ", ".join(words) + " }\n"


@pytest.mark.parametrize("ports", [("r0", "r1", "rc"), ("xdp:r0", "xdp:r1", "rc")],
                         ids=["af_packet", "af_xdp"])
def test_flood_is_counted_and_never_stalls(router4q, ports, tmp_path):
    router = router4q
    if shutil.which("trafgen") is None:
        pytest.skip("trafgen (netsniff-ng) missing")
    router.quiet()
    cp = router.start(["--threads", "1"], ports=ports)
    router.routed(ipv6=False)
    cfg = tmp_path / "udp.cfg"
    cfg.write_text(udp_config(router.mac["r0"], router.mac["h1"]))
    vr, h1, h2 = router.ns["vr"], router.ns["h1"], router.ns["h2"]
    before = {"r0": link_stats(vr, "r0"), "r1": link_stats(vr, "r1"), "h2": link_stats(h2, "eth0")}
    c0, c1 = cp.counters(0), cp.counters(1)
    s0, s1 = stats(router, 0), stats(router, 1)
    # trafgen flushes its ring when interrupted; a veth that stalls would keep it waiting.
    subprocess.run(["timeout", "-k", "3", "-s", "INT", "1", "ip", "netns", "exec", h1, "trafgen", "--dev", "eth0",
                    "--conf", str(cfg), "--cpus", "4", "--no-sock-mem", "--notouch-irq",
                    "--no-cpu-stats"], capture_output=True, timeout=20)
    # Still forwarding once the flood is over.
    ok, out = ping(router, "h1", "10.2.0.2")
    assert ok, out

    def settled():
        a, b = cp.counters(0), cp.counters(1)
        return (a, b) if (a, b) == (cp.counters(0), cp.counters(1)) else None
    a0, a1 = wait_for(settled, timeout=10)
    t0, t1 = stats(router, 0), stats(router, 1)
    after = {"r0": link_stats(vr, "r0"), "r1": link_stats(vr, "r1"), "h2": link_stats(h2, "eth0")}
    d = {k: {n: after[k][n] - before[k][n] for n in after[k]} for k in after}
    grew = lambda name, port: (t0, t1)[port][name] - (s0, s1)[port][name]
    received, sent = a0["packRx"] - c0["packRx"], a1["packTx"] - c1["packTx"]
    assert grew("host_rx_ring_drops", 0) > 0, "the flood did not overload the thread"
    assert d["r0"]["rx_packets"] == received + grew("host_rx_ring_drops", 0), (d["r0"], received, t0)
    assert sent == (d["h2"]["rx_packets"] + d["h2"]["rx_dropped"] + d["r1"]["tx_dropped"] +
                    grew("host_tx_busy", 1) + grew("host_tx_errors", 1)), (sent, d, t1)
