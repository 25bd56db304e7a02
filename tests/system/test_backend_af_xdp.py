"""The AF_XDP back-end on veths with four queues: one XDP socket and one
packet thread per receive queue. Ping and TCP go through it, and what the
kernel redirected into the sockets of each queue is what the library
counted."""

import pytest

from conftest import wait_for
from flows import ethtool_stats, offloads_off, ping_one_hop, tcp_flows
from test_forwarding import stats


def redirected(router, ifname):
    """Frames the XDP program sent to the host's sockets, per receive queue."""
    s = ethtool_stats(router.ns["vr"], ifname)
    return [s[f"rx_queue_{q}_xdp_redirect"] for q in range(router.queues)]


@pytest.mark.parametrize("extra", [["--threads", "3"], ["--busy-poll"]],
                         ids=["sleeping_threads", "busy_polling"])
def test_every_queue_reaches_the_library(router4q, extra):
    r = router4q
    offloads_off(r)
    r.start(extra, ports=("xdp:r0", "xdp:r1", "rc"))
    r.routed()
    ping_one_hop(r)
    tcp_flows(r, flows=8, megabytes=4)

    # Each frame the kernel put into a socket of r0 or r1 reached the library once.
    for port, ifname in ((0, "r0"), (1, "r1")):
        per_queue = redirected(r, ifname)
        assert sum(1 for n in per_queue if n > 0) >= 2, (ifname, per_queue)
        assert wait_for(lambda: r.cp.counters(port)["packRx"] == sum(redirected(r, ifname)),
                        timeout=5), (ifname, redirected(r, ifname), r.cp.counters(port))
        # A ring may overflow on a loaded machine (TCP backs off and resends);
        # the flood test checks how such losses are counted.
        s = stats(r, port)
        assert "host_rx_ring_drops" in s and "host_tx_busy" in s, s
    _, err = r.stop()
    assert "port 0: r0 (af_xdp, native XDP, copy mode" in err and "4 queues" in err, err
