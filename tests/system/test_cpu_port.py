"""The CPU port as the control plane sees it: punted frames carry the
receiving port's number in front, injected frames leave the port they name."""

import subprocess

import pytest
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import ARP, Ether

from conftest import CAPTURE_BIN, sh, tshark_frames, wait_for


@pytest.fixture(params=["veth", "tap"])
def cpu_side(request, router):
    """Starts the router with its CPU port on a veth (the control plane on
    the peer "cpu") or on a TAP the host attaches to; returns the interface
    the control plane uses."""
    def start():
        if request.param == "veth":
            router.start()
            return "cpu"
        vr = router.ns["vr"]
        sh("ip", "-n", vr, "tuntap", "add", "vtc", "mode", "tap")
        sh("sysctl", "-qw", "net.ipv6.conf.vtc.disable_ipv6=1", netns=vr)
        router.start(ports=("r0", "r1", "tap:vtc"))
        return "vtc"
    return start


def start_capture(router, args, pcap, **popen):
    """vantl-capture on the router namespace; returns once it is capturing:
    it writes the file's header only after its socket is bound."""
    cap = subprocess.Popen(["ip", "netns", "exec", router.ns["vr"], CAPTURE_BIN, "--write", str(pcap)]
                           + args, **popen)
    ready = wait_for(lambda: pcap.exists() and pcap.stat().st_size >= 28 or cap.poll() is not None)
    assert ready and cap.poll() is None, "vantl-capture did not start"
    return cap


def names_file(router, path):
    """The announcement the control plane received, as vantl-ctl --announcement writes it."""
    path.write_text("".join(l + "\n" for l in router.announcement))
    return path


def arp_request(router):
    return bytes(Ether(src=router.mac["h1"], dst="ff:ff:ff:ff:ff:ff") /
                 ARP(op=1, hwsrc=router.mac["h1"], psrc="10.1.0.2", pdst="10.1.0.1"))


def test_arp_request_punted_with_port_header(router, cpu_side, tmp_path):
    """vantl-capture on the CPU port's peer records the punt of port 0 on
    the interface named as the announcement names port 0, as the ARP frame
    exactly as h1 sent it (the port word taken off)."""
    router.quiet()
    cpu = cpu_side()
    router.routed(ipv6=False)
    pcap = tmp_path / "punts.pcapng"
    names = names_file(router, tmp_path / "announcement")
    cap = start_capture(router, ["--iface", cpu, "--names", str(names), "--count", "1", "--time", "10"],
                        pcap, stdout=subprocess.PIPE, text=True)
    frame = arp_request(router)
    router.raw("eth0", router.ns["h1"]).send(frame)
    out, _ = cap.communicate(timeout=15)
    got = [(f["interface"], f["bytes"]) for f in tshark_frames(pcap)]
    assert got == [("r0", frame)]
    assert out.startswith(f"port 0 (r0): {len(frame)} bytes, ethertype 0x0806")


def test_injected_frame_leaves_named_port(router, cpu_side):
    """A frame written to the CPU port with 00 00 00 01 in front leaves port
    1 as the bytes behind the port word; port 1 counts it in its packTx."""
    cpu = router.raw(cpu_side())
    cp = router.cp
    h2 = router.raw("eth0", router.ns["h2"])
    frame = bytes(Ether(src=router.mac["r1"], dst=router.mac["h2"]) /
                  IP(src="10.9.9.9", dst="10.2.0.2") / UDP(sport=1, dport=2) / b"injected")
    before = cp.counters(1)
    cpu.send(b"\x00\x00\x00\x01" + frame)
    got = h2.recv_until(lambda f: b"injected" in f)
    assert got == frame
    after = cp.counters(1)
    assert after["packTx"] - before["packTx"] == 1
    assert after["byteTx"] - before["byteTx"] == len(frame)


def test_injection_to_unknown_port_is_not_sent(router):
    """Port 99 does not exist: nothing leaves, and the dataplane goes on."""
    cp = router.start()
    h1, h2 = router.raw("eth0", router.ns["h1"]), router.raw("eth0", router.ns["h2"])
    cpu = router.raw("cpu")
    frame = bytes(Ether(src=router.mac["r1"], dst=router.mac["h2"]) / (b"nowhere-" * 8))
    cpu.send(b"\x00\x00\x00\x63" + frame)
    cpu.send(b"\xff\xff\xff\xff" + frame)
    cpu.send(b"\x00\x00\x00\x01" + frame[:10])  # shorter than port word + MAC pair + type
    assert h2.recv_until(lambda f: b"nowhere" in f, timeout=1) is None
    assert h1.recv_until(lambda f: b"nowhere" in f, timeout=0.1) is None
    cpu.send(b"\x00\x00\x00\x01" + frame)
    assert h2.recv_until(lambda f: b"nowhere" in f) == frame
    assert router.proc.poll() is None
