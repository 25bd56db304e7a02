"""vantl-capture's pcapng as tshark reads it without options: one interface
per vantl port, named as the dataplane's announcement names the port (here
through vantl-ctl's --announcement file), Ethernet frames, the bytes as the
hosts sent them."""

import subprocess

from scapy.layers.l2 import ARP, Ether

from conftest import CAPTURE_BIN, finish_capture, wait_for
from test_ctl import ctl  # noqa: F401 (fixture)


def arp(router, host, subnet, pad=b""):
    mac = router.mac[host]
    return bytes(Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") /
                 ARP(op=1, hwsrc=mac, psrc=f"10.{subnet}.0.2", pdst=f"10.{subnet}.0.1") / pad)


def test_capture_names_interfaces_from_announcement(router, ctl, tmp_path):
    router.quiet()
    announcement, pcap = tmp_path / "announcement", tmp_path / "punts.pcapng"
    c = ctl(["--announcement", announcement])
    c.start_host()
    assert wait_for(lambda: announcement.exists()), c.output()
    # The file holds the announcement as the control plane received it.
    nomore = c.wait_line(lambda l: l == "nomore")
    assert announcement.read_text() == "".join(l + "\n" for l in c.lines[:nomore + 1])
    cap = subprocess.Popen(["ip", "netns", "exec", router.ns["vr"], CAPTURE_BIN, "-i", "cpu",
                            "-w", pcap, "--names", announcement, "-c", "3", "-t", "15"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_for(lambda: pcap.exists() and pcap.stat().st_size > 0 or cap.poll() is not None)
    sent = [arp(router, "h1", 1), arp(router, "h2", 2), arp(router, "h1", 1, b"third" * 4)]
    h1, h2 = router.raw("eth0", router.ns["h1"]), router.raw("eth0", router.ns["h2"])
    for frame, port in zip(sent, (h1, h2, h1)):
        port.send(frame)
    out, frames = finish_capture(cap, pcap)
    got = sorted((f["interface"], f["interface_id"], f["protocols"], f["bytes"]) for f in frames)
    # Ports 0 and 1 are the file's interfaces 0 and 1, named r0 and r1.
    want = sorted([("r0", 0, "eth:ethertype:arp", sent[0]), ("r1", 1, "eth:ethertype:arp", sent[1]),
                   ("r0", 0, "eth:ethertype:arp", sent[2])])
    assert got == want
    assert f"port 1 (r1): {len(sent[1])} bytes, ethertype 0x0806\n" in out, out
