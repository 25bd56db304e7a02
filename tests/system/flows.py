"""Traffic helpers for the back-end tests: many TCP flows at once, checked
byte for byte, and the kernel's own counters."""

import hashlib
import os
import socket
import threading

from conftest import in_netns, sh
from test_forwarding import ping


def ping_one_hop(router):
    """Pings both ways over IPv4 and h1 -> h2 over IPv6; each crosses the
    router once (TTL and hop limit down by one)."""
    for src, dst in (("h1", "10.2.0.2"), ("h2", "10.1.0.2"), ("h1", "fd00:2::2")):
        ok, out = ping(router, src, dst)
        assert ok, f"ping {src} -> {dst} failed:\n{out}"
        assert "ttl=63" in out, out


def tcp_flows(router, flows=8, megabytes=4, port=5301):
    """Opens `flows` TCP connections from h1 to h2 at once (each its own
    source port, so the flows spread over queues and CPUs) and sends
    `megabytes` MiB of random data on each; every connection must deliver
    exactly its own bytes."""
    server = in_netns(router.ns["h2"], lambda: socket.create_server(("10.2.0.2", port), backlog=flows))
    server.settimeout(15)
    digests, errors = {}, []

    def receive():
        try:
            conn, peer = server.accept()
            conn.settimeout(15)
            h, n = hashlib.sha256(), 0
            while chunk := conn.recv(1 << 16):
                h.update(chunk)
                n += len(chunk)
            digests[peer[1]] = (n, h.digest())
            conn.close()
        except OSError as e:
            errors.append(e)

    sent = {}

    def send():
        try:
            data = os.urandom(1 << 20) * megabytes
            c = in_netns(router.ns["h1"], lambda: socket.create_connection(("10.2.0.2", port), 15))
            sent[c.getsockname()[1]] = (len(data), hashlib.sha256(data).digest())
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
            c.settimeout(15)
            c.recv(1)  # the server's close
            c.close()
        except OSError as e:
            errors.append(e)

    receivers = [threading.Thread(target=receive) for _ in range(flows)]
    senders = [threading.Thread(target=send) for _ in range(flows)]
    for t in receivers + senders:
        t.start()
    for t in senders + receivers:
        t.join(60)
    server.close()
    assert not errors, errors
    assert digests == sent


def offloads_off(router):
    """h1 and h2 send complete frames: no partial checksums, no super-frames."""
    for h in ("h1", "h2"):
        sh("ethtool", "-K", "eth0", "tx", "off", "tso", "off", "gso", "off", netns=router.ns[h])


def ethtool_stats(netns, ifname):
    out = sh("ethtool", "-S", ifname, netns=netns)
    stats = {}
    for line in out.splitlines()[1:]:
        name, _, value = line.strip().partition(": ")
        if value.isdigit():
            stats[name] = int(value)
    return stats


def link_stats(netns, ifname):
    """The interface's /sys statistics as {name: value}."""
    d = f"/sys/class/net/{ifname}/statistics"
    names = sh("ls", d, netns=netns).split()
    values = sh("cat", *[f"{d}/{n}" for n in names], netns=netns).split()
    return dict(zip(names, map(int, values)))
