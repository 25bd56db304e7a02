"""vantl-ctl as the control plane: it configures the dataplane from -e lines
and a file, and shows the reports readably, drop sites by name."""

import os
import re
import socket
import subprocess
import threading

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from conftest import CTL_BIN, HOST_BIN, end_process, in_netns

SRC = os.path.join(os.path.dirname(__file__), "../../src")


def drop_site(name):
    """The number the library gives drop site `name`, from its site lists."""
    for root, _, files in os.walk(SRC):
        for f in files:
            if f.endswith(".def"):
                with open(os.path.join(root, f)) as fh:
                    m = re.search(rf"VANTL_DROP\({name},\s*(\d+)\)", fh.read())
                    if m:
                        return int(m.group(1))
    raise LookupError(name)


def free_port(netns):
    def pick():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port
    return in_netns(netns, pick)


def test_ctl_configures_and_names_drop_sites(router, tmp_path):
    """Routing from a command file; five IPv4 frames with version 5 from h1.
    The fifteen-second report shows them under the site's name."""
    router.quiet()
    vr, m = router.ns["vr"], router.mac
    commands = tmp_path / "routes.txt"
    commands.write_text("# routed ports\nportvrf add 0 1\n\nportvrf add 1 1\n"
                        f"neigh4 add 4097 10.2.0.2 {m['h2']} 1 {m['r1']} 1\n")
    port = free_port(vr)
    ctl = subprocess.Popen(["ip", "netns", "exec", vr, CTL_BIN, "--listen", f"127.0.0.1:{port}",
                            "-f", str(commands), "-e", "stats 0", "--until", "drop site", "-t", "25"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    host = subprocess.Popen(["ip", "netns", "exec", vr, HOST_BIN, "--port", "r0", "--port", "r1",
                             "--port", "rc", "--control", f"127.0.0.1:{port}", "--wait", "5",
                             "--no-echo"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    out, seen = [], threading.Event()

    def read():
        for line in ctl.stdout:
            out.append(line)
            if line.startswith("stats_end 0"):
                seen.set()  # the stats reply follows the file's lines: all applied
        ctl.wait()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert seen.wait(20), "".join(out)
        h1 = router.raw("eth0", router.ns["h1"])
        bad = bytearray(bytes(Ether(src=m["h1"], dst=m["r0"]) / IP(src="10.1.0.2", dst="10.2.0.2") /
                              UDP() / b"v5"))
        bad[14] = 0x55  # version 5
        for _ in range(5):
            h1.send(bad)
        reader.join(30)
    finally:
        if ctl.poll() is None:
            ctl.kill()
        reader.join()
        status, host_err = end_process(host)
    err, out = ctl.stderr.read(), "".join(out)
    assert ctl.returncode == 0, err
    site = drop_site("ipv4_bad_version")
    assert f"drop site ipv4_bad_version ({site}): 5" in out, out
    assert "platform vantl/" in out and "portname 1 r1" in out
    assert re.search(r"^port 0 \(r0\): rx \d+ pkts \d+ B, tx \d+ pkts \d+ B, drop \d+ pkts \d+ B$",
                     out, re.M), out
    assert "port 1 (r1) state up" in out
    assert "port 0 (r0) ethertype 0x0800: 5 pkts" in out
    assert "stats_txt 0 host_rx_oversize 0" in out
    # vantl-ctl closed the connection: the dataplane ended with it.
    assert status != 0 and "command thread exited" in host_err
