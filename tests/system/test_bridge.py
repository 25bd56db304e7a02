"""Three Linux hosts on one vantl bridge: the control plane programs every
MAC (the dataplane learns nothing), the hosts reach each other by static
ARP, and a frame from a MAC the bridge does not know goes to the control
plane and nowhere else."""

import subprocess

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from conftest import finish_capture, sh
from test_cpu_port import names_file, start_capture

BRIDGE = 5
STRANGER = "02:00:00:00:77:77"


def bridge_hosts(router):
    """Ports 0 to 2 bridged in BRIDGE with each host's MAC behind its port;
    the hosts in 10.7.0.0/24 with static ARP entries for each other."""
    router.quiet()
    cp = router.start(ports=("r0", "r1", "r2", "rc"), cpu=3)
    for port, host in enumerate(router.hosts):
        cp.send(f"portbridge add {port} {BRIDGE}",
                f"bridgemac add {BRIDGE} {router.mac[host]} {port}")
    for i, host in enumerate(router.hosts, 1):
        ns = router.ns[host]
        sh("ip", "-n", ns, "addr", "add", f"10.7.0.{i}/24", "dev", "eth0")
        for j, other in enumerate(router.hosts, 1):
            if other != host:
                sh("ip", "-n", ns, "neigh", "replace", f"10.7.0.{j}", "lladdr", router.mac[other],
                   "dev", "eth0", "nud", "permanent")
    router.sync()
    return cp


def fifteen_second_block(cp, timeout=20):
    """The bridge_cnt lines of the next fifteen-second block as {MAC: (packRx,
    packTx)}, and the lines that follow them in that block."""
    first = cp.wait_line(lambda l: l.startswith("bridge_cnt "), timeout)
    assert first, "no bridge_cnt lines"
    counts, rest = {}, []
    line = first
    while line is not None and not line.startswith("counter "):  # the next second's lines
        if line.startswith("bridge_cnt "):
            _, bridge, mac, prx, _, ptx, _ = line.split()
            assert int(bridge) == BRIDGE
            counts[mac] = (int(prx), int(ptx))
        else:
            rest.append(line)
        line = cp.wait_line(lambda l: True, 2)
    return counts, rest


def test_every_pair_of_hosts_pings_across_the_bridge(router3):
    cp = bridge_hosts(router3)
    hosts = router3.hosts
    for i, src in enumerate(hosts, 1):
        for j, _ in enumerate(hosts, 1):
            if i == j:
                continue
            r = subprocess.run(["ip", "netns", "exec", router3.ns[src], "ping", "-c", "2", "-i",
                                "0.2", "-W", "2", f"10.7.0.{j}"], capture_output=True, text=True)
            assert r.returncode == 0, f"{src} -> 10.7.0.{j}:\n{r.stdout}"
            # Bridged, not routed: the TTL arrives as the sender set it.
            assert "ttl=64" in r.stdout, r.stdout
    # Six pairs, two echoes and two replies each: every host sent 8 frames
    # and received 8, and no other frame crossed the bridge.
    counts, _ = fifteen_second_block(cp)
    assert counts == {router3.mac[h]: (8, 8) for h in hosts}, counts


def test_frame_from_an_unknown_mac_reaches_the_control_plane_only(router3, tmp_path):
    cp = bridge_hosts(router3)
    pcap = tmp_path / "punts.pcapng"
    names = names_file(router3, tmp_path / "announcement")
    cap = start_capture(router3, ["--iface", "cpu", "--names", str(names), "--count", "1",
                                  "--time", "15"], pcap, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    h1 = router3.raw("eth0", router3.ns["h1"])
    others = [router3.raw("eth0", router3.ns[h]) for h in ("h2", "h3")]
    # To h2's MAC, which the bridge knows, from a MAC it does not.
    frame = bytes(Ether(src=STRANGER, dst=router3.mac["h2"]) / IP(src="10.7.0.99", dst="10.7.0.2") /
                  UDP(sport=40005, dport=40006) / (b"stranger" * 4))
    h1.send(frame)
    _, frames = finish_capture(cap, pcap)
    got = [(f["interface"], f["protocols"], f["bytes"]) for f in frames]
    assert got == [("r0", "eth:ethertype:ip:udp:data", frame)]
    for port in others:
        assert port.recv_until(lambda f: b"stranger" in f, timeout=1) is None
    # h2's entry saw nothing sent to it; the punt is one hit of its site.
    counts, rest = fifteen_second_block(cp)
    assert counts[router3.mac["h2"]] == (0, 0), counts
    assert "dataplane-say debugging hit line 500 with 1 packets" in rest, rest
