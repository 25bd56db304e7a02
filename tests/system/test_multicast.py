"""IP multicast through vantl-host with Linux hosts as sender and receivers:
h1 sends a UDP stream to a group, the flow copies it to the ports of h2 and
h3, and h4, on a port the flow does not list, gets nothing although it has
joined the group as well."""

import socket
import struct
import time

from conftest import in_netns, sh

GROUP, PORT, COUNT, TTL = "232.1.2.3", 5000, 50, 16
SOURCE = "10.1.0.2"  # h1
IP_RECVTTL = 12  # <linux/in.h>; the socket module does not name it


def join(router, host):
    """A UDP socket of `host` bound to the group's port, joined on eth0, that
    reports the TTL of each datagram."""
    address = f"10.{int(host[1:])}.0.2"

    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((GROUP, PORT))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.settimeout(0.5)
        return s

    return in_netns(router.ns[host], make)


def receive_all(sock, deadline):
    """(sequence number, TTL) of every datagram until nothing came for half a
    second after `deadline`."""
    got = []
    while True:
        try:
            data, anc, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(4))
        except socket.timeout:
            if time.monotonic() >= deadline:
                return got
            continue
        ttl = next((struct.unpack("i", d[:4])[0] for level, kind, d in anc
                    if level == socket.IPPROTO_IP and kind == socket.IP_TTL), None)
        got.append((int(data.split(b" ")[1]), ttl))


def test_stream_to_a_group_reaches_each_listed_port_once_and_no_other(router4):
    router = router4
    router.quiet()
    cp = router.start(ports=("r0", "r1", "r2", "r3", "rc"), cpu=4)
    m = router.mac
    flow = f"1 x {GROUP} {SOURCE} 0 x"
    cp.send(*[f"portvrf add {p} 1" for p in range(4)],
            "myaddr4 add 232.0.0.0 8 x 1",
            f"mroute4 add {flow} 1 {m['r1']} 01:00:5e:01:02:03",
            f"mroute4 add {flow} 2 {m['r2']} 01:00:5e:01:02:03")
    router.sync()
    for host in ("h1", "h2", "h3", "h4"):
        ns = router.ns[host]
        # Multicast leaves and arrives on eth0; the source is reachable there.
        sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")
        sh("ip", "-n", ns, "route", "add", "default", "dev", "eth0")
        sh("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", netns=ns)
        sh("sysctl", "-qw", "net.ipv4.conf.eth0.rp_filter=0", netns=ns)
    listeners = {h: join(router, h) for h in ("h2", "h3", "h4")}

    def sender():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, TTL)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SOURCE))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        return s

    out = in_netns(router.ns["h1"], sender)
    try:
        for i in range(COUNT):
            out.sendto(b"datagram %d " % i + b"x" * 64, (GROUP, PORT))
            time.sleep(0.005)
        deadline = time.monotonic() + 2
        got = {h: receive_all(s, deadline) for h, s in listeners.items()}
    finally:
        out.close()
        for s in listeners.values():
            s.close()
    for host in ("h2", "h3"):
        # Every datagram once, in order, one hop away: the router lowered the TTL once.
        assert got[host] == [(i, TTL - 1) for i in range(COUNT)], (host, got[host])
    assert got["h4"] == [], got["h4"]

    # The flow's line in the fifteen-second report counts the stream.
    size = 14 + 20 + 8 + len(b"datagram 0 ") + 64  # the smallest frames; the rest are longer
    line = cp.wait_line(lambda l: l.startswith(f"mroute4_cnt 1 {SOURCE} {GROUP} "), timeout=20)
    assert line, "no mroute4_cnt line"
    packets, octets = map(int, line.split()[4:6])
    assert packets == COUNT, line
    assert octets >= COUNT * size, line
