"""The AF_PACKET back-end: TPACKET_V2 rings shared out by the receiving CPU,
frames longer than a ring slot taken from beside the ring, offloads
repaired."""

from conftest import sh
from flows import offloads_off, tcp_flows
from test_forwarding import ping, stats


def test_fanout_by_cpu_keeps_every_flow_whole(router):
    """Four sockets share r0 by receiving CPU while eight TCP flows run with
    the peers' offloads on (partial checksums, super-frames): each flow
    arrives byte for byte."""
    router.start(["--queues", "4"])
    router.routed()
    tcp_flows(router, flows=8, megabytes=4)
    s = stats(router, 0)
    assert s["host_rx_bad_offload"] == 0 and s["host_rx_truncated"] == 0, s
    assert s["host_rx_segmented"] + s["host_rx_csum_completed"] > 0, s
    _, err = router.stop()
    assert "port 0: r0 (af_packet+vnet, fanout by cpu, 4 queues)" in err, err


def test_frames_longer_than_a_ring_slot_arrive_whole(router):
    """9000-byte frames do not fit the ring's 2 KiB slots: the kernel queues
    them on the socket beside the ring, in order, and none is cut."""
    vr, h1, h2 = router.ns["vr"], router.ns["h1"], router.ns["h2"]
    for ns, ifname in ((vr, "r0"), (vr, "r1"), (h1, "eth0"), (h2, "eth0")):
        sh("ip", "-n", ns, "link", "set", ifname, "mtu", "9000")
    offloads_off(router)
    router.start()
    router.routed(ipv6=False)
    ok, out = ping(router, "h1", "10.2.0.2")
    assert ok, out
    big = sh("ping", "-c", "3", "-i", "0.2", "-W", "2", "-M", "do", "-s", "8972", "10.2.0.2",
             netns=h1, check=False)
    assert "3 received" in big, big
    tcp_flows(router, flows=2, megabytes=8)
    for port in (0, 1):
        s = stats(router, port)
        assert s["host_rx_truncated"] == 0 and s["host_rx_ring_drops"] == 0, s
