"""NAT between Linux hosts: the test installs the translations of each flow,
both directions, as the control plane does; h1 reaches h2 as 192.0.2.1.
With checksum offloads off, each Linux stack computes and verifies every
checksum itself: a packet whose adjusted checksum were wrong would be
dropped and counted in its checksum error counter, which must stay 0."""

import hashlib
import os
import socket
import threading
import time

from scapy.layers.inet import ICMP, IP

from conftest import in_netns, sh

OUTSIDE = "192.0.2.1"


def counters(router, host):
    """The host's checksum error counters, by name."""
    out = sh("nstat", "-az", "TcpInCsumErrors", "UdpInCsumErrors", "IcmpInCsumErrors",
             netns=router.ns[host])
    return {f[0]: int(f[1]) for f in (line.split() for line in out.splitlines()[1:]) if len(f) > 1}


def translated(router, *flows):
    """Starts vantl-host routed, with h1's 10.1.0.0/24 selected for NAT and
    both directions of each flow (proto, h1 port, h2 port, outside port)
    translated. For ICMP the identifier stands for both ports: (1, h1's
    identifier, ignored, the outside identifier)."""
    for h in ("h1", "h2"):
        sh("ethtool", "-K", "eth0", "tx", "off", "rx", "off", "tso", "off", "gso", "off",
           netns=router.ns[h])
    router.start()
    router.routed(ipv6=False)
    lines = ["natcfg4 add 1 10 permit 0 0 10.1.0.0 255.255.255.0 0.0.0.0 0.0.0.0 "
             "0 0 0 0 0 0 0 0 0 0"]
    for proto, inside, port, outside in flows:
        if proto == 1:
            lines.append(f"nattrns4 add 1 1 10.1.0.2 {inside} 10.2.0.2 {inside} "
                         f"{OUTSIDE} {outside} 10.2.0.2 {outside}")
            lines.append(f"nattrns4 add 1 1 10.2.0.2 {outside} {OUTSIDE} {outside} "
                         f"10.2.0.2 {inside} 10.1.0.2 {inside}")
            continue
        lines.append(f"nattrns4 add 1 {proto} 10.1.0.2 {inside} 10.2.0.2 {port} "
                     f"{OUTSIDE} {outside} 10.2.0.2 {port}")
        lines.append(f"nattrns4 add 1 {proto} 10.2.0.2 {port} {OUTSIDE} {outside} "
                     f"10.2.0.2 {port} 10.1.0.2 {inside}")
    router.cp.send(*lines)
    router.sync()
    return {h: counters(router, h) for h in ("h1", "h2")}


def receive(sock, size):
    """Up to `size` bytes from a stream socket, until it closes."""
    got = b""
    while len(got) < size:
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        got += chunk
    return got


def no_new_errors(router, before):
    for h in ("h1", "h2"):
        after = counters(router, h)
        for name, value in after.items():
            assert value == before[h].get(name, 0), f"{h} {name}: {before[h]} -> {after}"


def test_tcp_through_source_nat_both_ways(router):
    before = translated(router, (6, 40000, 5201, 50000))
    server = in_netns(router.ns["h2"], lambda: socket.create_server(("10.2.0.2", 5201)))
    server.settimeout(10)
    upstream, downstream = os.urandom(1 << 20), os.urandom(1 << 19)
    seen = {}

    def serve():
        conn, peer = server.accept()
        seen["peer"] = peer
        conn.settimeout(10)
        seen["upstream"] = hashlib.sha256(receive(conn, len(upstream))).digest()
        conn.sendall(downstream)
        conn.close()

    t = threading.Thread(target=serve)
    t.start()

    def connect():
        s = socket.socket()
        s.bind(("10.1.0.2", 40000))
        s.settimeout(10)
        s.connect(("10.2.0.2", 5201))
        return s

    client = in_netns(router.ns["h1"], connect)
    client.sendall(upstream)
    got = receive(client, len(downstream))
    t.join(20)
    client.close()
    server.close()
    assert seen.get("peer") == (OUTSIDE, 50000)
    assert seen.get("upstream") == hashlib.sha256(upstream).digest()
    assert hashlib.sha256(got).digest() == hashlib.sha256(downstream).digest()
    no_new_errors(router, before)


def test_udp_and_icmp_echo_through_source_nat(router):
    before = translated(router, (17, 5000, 6000, 7000), (1, 0x1234, 0, 0x4321))
    h1 = in_netns(router.ns["h1"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    h2 = in_netns(router.ns["h2"], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    h1.bind(("10.1.0.2", 5000))
    h2.bind(("10.2.0.2", 6000))
    for s in (h1, h2):
        s.settimeout(5)
    h1.sendto(b"request" * 20, ("10.2.0.2", 6000))
    data, peer = h2.recvfrom(2048)
    assert (data, peer) == (b"request" * 20, (OUTSIDE, 7000))
    h2.sendto(b"reply" * 30, peer)
    assert h1.recvfrom(2048) == (b"reply" * 30, ("10.2.0.2", 6000))

    # An echo request with identifier 0x1234 leaves as 0x4321; h2 answers
    # only a request whose checksum verifies, and the reply comes back as 0x1234.
    raw = in_netns(router.ns["h1"],
                   lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
    raw.settimeout(5)
    raw.sendto(bytes(ICMP(type=8, id=0x1234, seq=7) / (b"x" * 24)), ("10.2.0.2", 0))
    end = time.monotonic() + 5
    reply = None
    while reply is None and time.monotonic() < end:
        packet = IP(raw.recv(2048))
        if packet.haslayer(ICMP) and packet[ICMP].type == 0:
            reply = packet
    for s in (h1, h2, raw):
        s.close()
    assert reply is not None, "no echo reply"
    assert (reply.src, reply[ICMP].id, reply[ICMP].seq) == ("10.2.0.2", 0x1234, 7)
    # scapy recomputes the reply's checksum from scratch: the same value.
    again = ICMP(bytes(reply[ICMP]))
    del again.chksum
    assert ICMP(bytes(again)).chksum == reply[ICMP].chksum
    no_new_errors(router, before)
