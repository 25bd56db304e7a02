"""Two vantl-host label switches back to back, Linux hosts on either side:
h1 reaches h2 across a labelled link, and tshark reads the label stacks
on that link.

    h1 [eth0 10.1.0.2] --- a0  vantl A  a1 ======= b1  vantl B  b0 --- h2 [eth0 10.2.0.2]
                                (ac: CPU)   labels     (bc: CPU)

A routes 10.2.0.0/24 under two labels, transport 100 over VPN label 1000;
B pops 100, pops 1000 and routes the packet in VRF 1 to h2. B routes
10.1.0.0/24 under label 300, which A pops and hands straight to h1.
"""

import signal
import subprocess
import time

import pytest

from conftest import RouterPair, end_process, topology, wait_for


@pytest.fixture
def pair(request):
    yield from topology(request, lambda tag: RouterPair(tag, "vm"))


def capture(netns, ifname, path):
    """dumpcap on `ifname` in `netns`, MPLS frames only; returns once it has
    written its file header (the first frames may still pass uncaptured)."""
    proc = subprocess.Popen(["ip", "netns", "exec", netns, "dumpcap", "-q", "-i", ifname, "-f",
                             "mpls", "-w", str(path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    ready = wait_for(lambda: (path.exists() and path.stat().st_size > 0) or proc.poll() is not None)
    assert ready and proc.poll() is None, "dumpcap did not start: " + (proc.stderr.read() or "")
    return proc


def label_stacks(path):
    """(source MAC, labels, bottom flags, TTLs, ICMP type) of every captured
    frame, as tshark dissects them."""
    fields = ["eth.src", "mpls.label", "mpls.bottom", "mpls.ttl", "icmp.type", "ip.dst"]
    argv = ["tshark", "-n", "-r", str(path), "-T", "fields", "-E", "occurrence=a"]
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines()]


def test_hosts_reach_each_other_across_two_label_switches(pair, tmp_path):
    m = pair.mac
    pair.start("a")
    pair.start("b")
    pair.configure("a", [
        "portvrf add 0 1", "portvrf add 1 1", "mplspack add 1 1",
        f"neigh4 add 4096 10.1.0.2 {m['h1']} 1 {m['a0']} 0",
        f"neigh4 add 4097 10.255.0.2 {m['b1']} 1 {m['a1']} 1",
        "route4 add 10.1.0.0 24 4096 10.1.0.2 1",
        "vpnroute4 add 10.2.0.0 24 4097 10.255.0.2 1 100 1000",
        "unlabel4 add 300 4096",
    ])
    pair.configure("b", [
        "portvrf add 0 1", "portvrf add 1 1", "mplspack add 1 1",
        f"neigh4 add 4096 10.2.0.2 {m['h2']} 1 {m['b0']} 0",
        f"neigh4 add 4097 10.255.0.1 {m['a1']} 1 {m['b1']} 1",
        "route4 add 10.2.0.0 24 4096 10.2.0.2 1",
        "labroute4 add 10.1.0.0 24 4097 10.255.0.1 1 300",
        "mylabel4 add 100 1",
        "mylabel4 add 1000 1",
    ])
    # The link seen from both ends: what arrives at B and what arrives at A
    # (vantl-host's own sends bypass the capture taps of its sending side).
    pcaps = {r: tmp_path / f"link-{r}.pcapng" for r in ("a", "b")}
    dumpcaps = [capture(pair.ns[r], f"{r}1", pcaps[r]) for r in ("a", "b")]
    ping = subprocess.run(["ip", "netns", "exec", pair.ns["h1"], "ping", "-c", "5", "-i", "0.2",
                           "-W", "2", "10.2.0.2"], capture_output=True, text=True)
    time.sleep(1)  # the last frames reach the files
    for d in dumpcaps:
        d.send_signal(signal.SIGINT)
        end_process(d)
    assert ping.returncode == 0, ping.stdout + ping.stderr
    # h2 answers with TTL 64; B routes it (63) and pushes label 300, A pops
    # it to h1 without touching the IP header.
    assert "ttl=63" in ping.stdout, ping.stdout

    requests = [f for f in label_stacks(pcaps["b"]) if f["icmp.type"] == "8"]
    replies = [f for f in label_stacks(pcaps["a"]) if f["icmp.type"] == "0"]
    assert len(requests) >= 3 and len(replies) >= 3, (requests, replies)
    for f in requests:
        # A decremented h1's TTL 64 and copied it into both entries.
        assert f["eth.src"] == m["a1"], f
        assert (f["mpls.label"], f["mpls.bottom"], f["mpls.ttl"]) == ("100,1000", "0,1", "63,63"), f
        assert f["ip.dst"] == "10.2.0.2", f
    for f in replies:
        assert f["eth.src"] == m["b1"], f
        assert (f["mpls.label"], f["mpls.bottom"], f["mpls.ttl"]) == ("300", "1", "63"), f
        assert f["ip.dst"] == "10.1.0.2", f

    # Every label counted: B's "mpls_cnt" lines report both labels of the five requests.
    lines = {}
    def counted():
        line = pair.cps["b"].wait_line(lambda l: l.startswith("mpls_cnt "), timeout=1)
        if line:
            label, packets = line.split()[1:3]
            lines[label] = int(packets)
        return len(lines) == 2 and lines
    assert wait_for(counted, timeout=20), lines
    assert lines["100"] == 5 and lines["1000"] == 5, lines
