"""A Linux VXLAN device and a second Linux host in one broadcast domain:
vantl-host bridges h2 (port 1) into the VNI that h1's kernel VXLAN device
vx0 carries over the underlay link (port 0), so the two ping each other as
neighbours on 10.8.0.0/24. The underlay frames in both directions are
captured and dissected by tshark as VXLAN.

    h1 [vx0 10.8.0.1, VNI 5000] ~~ eth0 10.1.0.2 / fd00:1::2 --- r0 [vantl 10.1.0.1 / fd00:1::1]
    h2 [eth0 10.8.0.2] -------------------------------------------- r1 (bridge 5, with tunnel port 10)

The kernel's VXLAN source port is fixed (the range 4789 to 4790 holds one
port): the tunnel entry is keyed on the remote end's port, so an end that
spreads its flows over a port range would need one entry per port.
"""

import subprocess

import pytest
from scapy.layers.l2 import Ether
from scapy.utils import wrpcap

from conftest import Capture, sh

BRIDGE, VNI, PORT, TUNNEL_PORT = 5, 5000, 4789, 10
UNDERLAY = {"4": ("10.1.0.1", "10.1.0.2", "ip"), "6": ("fd00:1::1", "fd00:1::2", "ipv6")}


def join_vni(router, family):
    """h1's VXLAN device toward vantl's underlay address, vantl bridging h2
    and the tunnel in BRIDGE; static neighbours all round (the dataplane
    learns no MAC and answers no ARP)."""
    local, remote, _ = UNDERLAY[family]
    h1, h2 = router.ns["h1"], router.ns["h2"]
    sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", netns=h2)
    if family == "4":
        sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", netns=h1)
    sh("ip", "-n", h1, "link", "add", "vx0", "type", "vxlan", "id", VNI, "local", remote, "remote",
       local, "dstport", PORT, "srcport", PORT, PORT + 1, "dev", "eth0")
    sh("sysctl", "-qw", "net.ipv6.conf.vx0.disable_ipv6=1", netns=h1)
    sh("ip", "-n", h1, "addr", "add", "10.8.0.1/24", "dev", "vx0")
    sh("ip", "-n", h1, "link", "set", "vx0", "up")
    sh("ip", "-n", h2, "addr", "add", "10.8.0.2/24", "dev", "eth0")
    m = router.mac
    vx0 = sh("cat", "/sys/class/net/vx0/address", netns=h1).strip()
    sh("ip", "-n", h1, "neigh", "replace", local, "lladdr", m["r0"], "dev", "eth0", "nud",
       "permanent")
    sh("ip", "-n", h1, "neigh", "replace", "10.8.0.2", "lladdr", m["h2"], "dev", "vx0", "nud",
       "permanent")
    sh("ip", "-n", h2, "neigh", "replace", "10.8.0.1", "lladdr", vx0, "dev", "eth0", "nud",
       "permanent")
    length = 32 if family == "4" else 128
    cp = router.start()
    cp.send("portvrf add 0 1", f"myaddr{family} add {local}/{length} 0 1",
            f"neigh{family} add 4096 {remote} {m['h1']} 1 {m['r0']} 0",
            f"portbridge add 1 {BRIDGE}", f"bridgemac add {BRIDGE} {m['h2']} 1",
            f"bridgevxlan{family} add {BRIDGE} {vx0} {local} {remote} 4096 {VNI} 1 {TUNNEL_PORT} "
            f"{PORT} {PORT}",
            f"portbridge add {TUNNEL_PORT} {BRIDGE}")
    router.sync()
    return cp, vx0


def ping(router, src, dst):
    r = subprocess.run(["ip", "netns", "exec", router.ns[src], "ping", "-c", "3", "-i", "0.2", "-W",
                        "2", dst], capture_output=True, text=True)
    return r.returncode == 0, r.stdout


def vxlan_rows(frames, pcap, outer):
    """The captured frames that tshark reads as VXLAN carrying ICMP: the
    outer addresses, the UDP ports and checksum status, the VNI and the
    MACs, each field's values outer layer first."""
    wrpcap(str(pcap), [Ether(f) for f in frames])
    fields = ["frame.protocols", f"{outer}.src", f"{outer}.dst", "udp.srcport", "udp.dstport",
              "udp.checksum.status", "vxlan.vni", "eth.src", "eth.dst"]
    argv = ["tshark", "-n", "-r", str(pcap), "-o", "udp.check_checksum:TRUE", "-T", "fields",
            "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [dict(zip(fields, [v.split(",") for v in line.split("\t")]))
            for line in r.stdout.splitlines() if line]
    return [row for row in rows if ":udp:vxlan:eth:ethertype:ip:icmp" in row["frame.protocols"][0]]


@pytest.mark.parametrize("family", ["4", "6"], ids=["vxlan_over_ipv4", "vxlan_over_ipv6"])
def test_linux_vxlan_host_and_bridged_host_ping_each_other(router, tmp_path, family):
    local, remote, outer = UNDERLAY[family]
    cp, vx0 = join_vni(router, family)
    m = router.mac
    # What vantl sends the kernel's VXLAN device, and what the device sends vantl.
    from_vantl = Capture(router.raw("eth0", router.ns["h1"]))
    from_linux = Capture(router.raw("r0"))
    for src, dst in (("h1", "10.8.0.2"), ("h2", "10.8.0.1")):
        ok, out = ping(router, src, dst)
        assert ok, f"ping {src} -> {dst} failed:\n{out}"
        # One broadcast domain: nothing on the way routed the packets.
        assert "ttl=64" in out, out
    for frames, src, dst, name in ((from_vantl.done(), local, remote, "vantl"),
                                   (from_linux.done(), remote, local, "linux")):
        rows = vxlan_rows(frames, tmp_path / f"underlay-{name}.pcap", outer)
        # Three requests of one ping and three replies to the other each way.
        assert len(rows) >= 6, f"{name}: {len(rows)} VXLAN frames"
        for row in rows:
            assert (row[f"{outer}.src"][0], row[f"{outer}.dst"][0]) == (src, dst), row
            assert row["vxlan.vni"] == [str(VNI)], row
            assert (row["udp.srcport"][0], row["udp.dstport"][0]) == (str(PORT), str(PORT)), row
            # The carried frame is between the two hosts' own MACs.
            assert {row["eth.src"][1], row["eth.dst"][1]} == {m["h2"], vx0}, row
        if name == "vantl" and family == "6":
            # Over IPv6 the kernel accepts no UDP without a checksum; tshark checks it too.
            assert all(row["udp.checksum.status"][0] == "1" for row in rows), rows
    if family == "4":
        # The fifteen-second report: the bridge's counts of the kernel
        # device's MAC (bridge lines come first) and the tunnel entry's
        # received packets, at least the six echoes and replies each way.
        bridged = report_line(cp, f"bridge_cnt {BRIDGE} {vx0} ",
                              lambda v: int(v[3]) >= 6 and int(v[5]) >= 6)
        assert bridged, "no bridge_cnt line with the pings for the VXLAN device's MAC"
        tunnel = report_line(cp, f"tunnel4_cnt 1 17 {remote} {local} {PORT} {PORT} ",
                             lambda v: int(v[7]) >= 6)
        assert tunnel, "no tunnel4_cnt line with the pings for the VXLAN entry"


def report_line(cp, prefix, complete, timeout=20):
    """The first report line starting with `prefix` whose fields satisfy
    `complete` (a block sent while the pings ran may count fewer), or None."""
    line = cp.wait_line(lambda l: l.startswith(prefix) and complete(l.split()), timeout)
    return line
