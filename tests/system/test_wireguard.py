"""A Linux host behind wireguard-go (userspace, on a TUN device) reaches a
Linux host behind vantl-host through a WireGuard tunnel. The handshake is
the control plane's: this test's control plane takes the initiation that
the dataplane punts to the CPU port, answers it with its own Noise IK code
(noise_ik.py), sends the response out of port 1 through the CPU port and
installs the keys it derived with "wireguard4". Ping and a TCP transfer,
checked byte for byte, go both ways; tshark reads every underlay frame."""

import os
import socket
import struct
import subprocess
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.utils import wrpcap

from conftest import Capture, sh, topology, wait_for
from noise_ik import Responder
from tunnel_peer import LOCAL, REMOTE, PeerSite

LOCAL_PORT, PEER_PORT = 51820, 51821


@pytest.fixture
def site(request):
    yield from topology(request, PeerSite)


def wireguard_line(site, index=0, send=bytes(32), receive=bytes(32)):
    m = site.mac
    return (f"wireguard4 add 5000 10 1 {LOCAL} {REMOTE} {m['h2']} 2 {m['r1']} {LOCAL_PORT} "
            f"{PEER_PORT} {index} {send.hex()} {receive.hex()}")


def start_wireguard_go(site, tmp_path, peer_public):
    """wireguard-go on h2 with a key of its own, the router as its one peer
    and 10.1.0.0/24 routed into it (configured through its UAPI socket)."""
    name = f"wgv{site.tag}"[:15]
    private = X25519PrivateKey.generate()
    site.spawn("h2", ["wireguard-go", "-f", name], log=tmp_path / "wireguard-go.log",
               env={"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1"})
    path = f"/var/run/wireguard/{name}.sock"
    assert wait_for(lambda: os.path.exists(path), 10), "wireguard-go did not start"
    key = private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()).hex()
    config = (f"set=1\nprivate_key={key}\nlisten_port={PEER_PORT}\nreplace_peers=true\n"
              f"public_key={peer_public.hex()}\nendpoint={LOCAL}:{LOCAL_PORT}\n"
              "replace_allowed_ips=true\nallowed_ip=10.1.0.0/24\n\n")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(config.encode())
        answer = s.recv(4096).decode()
    assert "errno=0" in answer, answer
    sh("ip", "-n", site.ns["h2"], "link", "set", name, "up")
    sh("ip", "-n", site.ns["h2"], "route", "add", "10.1.0.0/24", "dev", name)


class ControlPlane(threading.Thread):
    """Answers the handshake initiations the dataplane punts: the keys go
    into "wireguard4" first (the initiator's first message must find them),
    then the response leaves port 1 through the CPU port."""

    def __init__(self, site, responder):
        super().__init__(daemon=True)
        self.site, self.responder = site, responder
        self.cpu = site.router.raw("cpu")
        self.punted, self.answered, self.stop = [], threading.Event(), threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                data = self.cpu.recv()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            frame = Ether(data[4:])
            if UDP not in frame or frame[UDP].dport != LOCAL_PORT:
                continue
            msg = bytes(frame[UDP].payload)
            self.punted.append((struct.unpack("!I", data[:4])[0], msg))
            if msg[:1] != b"\x01":
                continue
            reply, keys = self.responder.respond(msg)
            self.site.router.cp.send(wireguard_line(
                self.site, int.from_bytes(keys["index"], "big"), keys["send"], keys["receive"]))
            self.site.router.sync()
            m = self.site.mac
            out = (Ether(src=m["r1"], dst=m["h2"]) / IP(src=LOCAL, dst=REMOTE, ttl=64) /
                   UDP(sport=LOCAL_PORT, dport=PEER_PORT) / reply)
            self.cpu.send(struct.pack("!I", 1) + bytes(out))
            self.answered.set()


def wireguard_frames(pcap):
    """The WireGuard messages of a capture as tshark reads them."""
    r = subprocess.run(["tshark", "-n", "-r", str(pcap), "-d", f"udp.port=={LOCAL_PORT},wg",
                        "-T", "fields", "-E", "occurrence=f", "-e", "ip.src", "-e", "wg.type",
                        "-e", "wg.counter", "-e", "wg.receiver"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [dict(zip(("src", "type", "counter", "receiver"), line.split("\t")))
            for line in r.stdout.splitlines() if line]
    return [row for row in rows if row.get("type")]


def test_hosts_reach_each_other_through_wireguard_go(site, tmp_path):
    responder = Responder()
    site.start_router(wireguard_line(site))
    control = ControlPlane(site, responder)
    control.start()
    # Both directions of the underlay, each seen arriving at its end.
    to_peer, to_router = Capture(site.raw("h2", "eth0")), Capture(site.raw("vr", "r1"))
    start_wireguard_go(site, tmp_path, responder.public)
    try:
        # The host behind wireguard-go speaks first: wireguard-go starts the handshake.
        ok, out = site.ping("h3", "10.1.0.2")
        assert control.answered.is_set(), f"no initiation reached the control plane: {control.punted}"
        assert ok, f"ping h3 -> h1 through wireguard-go failed:\n{out}"
        ok, out = site.ping("h1", "10.3.0.2")
        assert ok, f"ping h1 -> h3 failed:\n{out}"
        for server, addr, client in (("h1", "10.1.0.2", "h3"), ("h3", "10.3.0.2", "h1")):
            sent, back = site.tcp_echo(server, addr, client)
            assert back == sent, f"TCP {client} -> {server}: {len(back)} of {len(sent)} bytes back"
    finally:
        control.stop.set()
        frames = to_peer.done() + to_router.done()
    port, initiation = control.punted[0]
    assert port == 1 and initiation[0] == 1 and len(initiation) == 148, control.punted[0]

    pcap = tmp_path / "underlay.pcap"
    wrpcap(str(pcap), [Ether(f) for f in frames])
    rows = wireguard_frames(pcap)
    sent = [r for r in rows if r["src"] == LOCAL and r["type"] == "4"]
    received = [r for r in rows if r["src"] == REMOTE and r["type"] == "4"]
    assert len(sent) >= 10 and len(received) >= 10, rows[:6]
    # The router's counters run from 0, each once.
    counters = sorted(int(r["counter"]) for r in sent)
    assert counters[:3] == [0, 1, 2] and len(set(counters)) == len(counters), counters[:10]
    assert [r for r in rows if r["type"] == "2" and r["src"] == LOCAL], "the response on the wire"
