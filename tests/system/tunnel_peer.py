"""A real tunnel program as the far end of a vantl tunnel (wireguard-go,
openvpn), with a Linux host behind each end:

    h1 [10.1.0.2] -- r0 [vantl] r1 ===== eth0 [h2: the tunnel program] in0 -- h3 [10.3.0.2]
                      192.0.2.1        192.0.2.2                 10.3.0.1

The namespaces are conftest's Router (h1, vr, h2) and h3; vantl's port 0
(VRF 1) leads to h1, port 1 (VRF 2) is the underlay, port 2 the CPU port.
The tunnel's interface is 10, in VRF 1."""

import os
import signal
import socket
import subprocess
import threading

from conftest import RawPort, Router, in_netns, sh, wait_for

LOCAL, REMOTE = "192.0.2.1", "192.0.2.2"


class PeerSite:
    def __init__(self, tag):
        self.tag = tag
        self.router = Router(tag)
        self.ns = dict(self.router.ns, h3=f"vth3-{tag}")
        self.procs, self.raws = [], []
        try:
            self._wire()
        except BaseException:
            self.cleanup()
            raise

    def _wire(self):
        ns, h2 = self.ns, self.ns["h2"]
        sh("ip", "netns", "add", ns["h3"])
        sh("ip", "-n", ns["h3"], "link", "set", "lo", "up")
        sh("ip", "-n", h2, "link", "add", "in0", "type", "veth", "peer", "name", "eth0", "netns",
           ns["h3"])
        sh("ip", "-n", h2, "addr", "flush", "dev", "eth0")
        sh("ip", "-n", h2, "addr", "add", f"{REMOTE}/24", "dev", "eth0")
        sh("ip", "-n", h2, "addr", "add", "10.3.0.1/24", "dev", "in0")
        sh("ip", "-n", h2, "link", "set", "in0", "up")
        for key in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                    "net.ipv4.conf.default.rp_filter=0"):
            sh("sysctl", "-qw", key, netns=h2)
        sh("ip", "-n", ns["h3"], "addr", "add", "10.3.0.2/24", "dev", "eth0")
        sh("ip", "-n", ns["h3"], "link", "set", "eth0", "up")
        sh("ip", "-n", ns["h3"], "route", "add", "default", "via", "10.3.0.1")
        m = self.router.mac
        self.mac = {"r0": m["r0"], "r1": m["r1"], "h1": m["h1"], "h2": m["h2"]}
        # Neither end answers ARP for the other: the neighbours are static.
        sh("ip", "-n", h2, "neigh", "replace", LOCAL, "lladdr", m["r1"], "dev", "eth0", "nud",
           "permanent")
        sh("ip", "-n", ns["h1"], "route", "add", "default", "via", "10.1.0.1")
        sh("ip", "-n", ns["h1"], "neigh", "replace", "10.1.0.1", "lladdr", m["r0"], "dev", "eth0",
           "nud", "permanent")
        # Inner packets stay below what every tunnel adds to a 1500-byte link.
        for host in ("h1", "h3"):
            sh("ip", "-n", ns[host], "link", "set", "eth0", "mtu", "1380")

    def start_router(self, tunnel_line):
        """vantl-host with h1 behind port 0 and the tunnel (its command given
        whole, neighbour 5000 on interface 10) carrying 10.3.0.0/24."""
        cp = self.router.start()
        m = self.mac
        cp.send("portvrf add 0 1", "portvrf add 1 2", f"myaddr4 add {LOCAL}/32 0 2",
                f"neigh4 add 4096 10.1.0.2 {m['h1']} 1 {m['r0']} 0",
                "route4 add 10.1.0.0/24 4096 10.1.0.2 1", tunnel_line, "portvrf add 10 1",
                f"route4 add 10.3.0.0/24 5000 {REMOTE} 1")
        self.router.sync()
        return cp

    def spawn(self, ns, argv, env=None, log=None):
        """A program in namespace `ns`, ended with the site."""
        out = open(log, "w") if log else subprocess.DEVNULL
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns[ns]] + argv, stdout=out,
                                stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})),
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def raw(self, ns, ifname):
        """A raw socket on `ifname` in namespace `ns`, closed with the site."""
        port = RawPort(self.ns[ns], ifname)
        self.raws.append(port)
        return port

    def ping(self, src, dst, count=5):
        r = subprocess.run(["ip", "netns", "exec", self.ns[src], "ping", "-c", str(count), "-i",
                            "0.2", "-W", "2", dst], capture_output=True, text=True, timeout=60)
        return r.returncode == 0, r.stdout

    def tcp_echo(self, server, server_addr, client, size=300000):
        """A TCP connection from `client` to an echo server on `server`: the
        bytes the client sent and the bytes that came back."""
        data = os.urandom(size)
        listener = in_netns(self.ns[server], lambda: socket.create_server((server_addr, 0)))
        port = listener.getsockname()[1]
        listener.settimeout(20)

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(20)
                while chunk := conn.recv(65536):
                    conn.sendall(chunk)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        conn = in_netns(self.ns[client], lambda: socket.create_connection((server_addr, port), 20))
        back = bytearray()
        with conn:
            conn.settimeout(20)

            def send():
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            while chunk := conn.recv(65536):
                back += chunk
            sender.join(20)
        t.join(20)
        listener.close()
        return data, bytes(back)

    def cleanup(self):
        for port in self.raws:
            port.close()
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.router.cleanup()
        sh("ip", "netns", "del", self.ns["h3"], check=False)


def wait_file(path, text, timeout=20):
    """Waits until the file at `path` holds `text`."""
    return wait_for(lambda: os.path.exists(path) and text in open(path).read(), timeout)
