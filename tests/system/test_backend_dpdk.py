"""The DPDK back-end on virtual devices (built with -DVANTL_DPDK=ON; skipped
otherwise): the router's veths r0 and r1 as DPDK ports through net_af_packet,
one RX/TX queue pair per packet thread, mbufs as the library's buffers."""

import os

import pytest

from conftest import DPDK_HOST_BIN, wait_for
from flows import offloads_off, ping_one_hop, tcp_flows
from test_forwarding import stats


def eal_args(queues):
    pairs = f",qpairs={queues}" if queues > 1 else ""
    return (f"--no-huge -m 1024 --vdev net_af_packet0,iface=r0{pairs} "
            f"--vdev net_af_packet1,iface=r1{pairs}")


@pytest.mark.parametrize("threads", [1, 2], ids=["one_thread", "two_queue_pairs"])
def test_dpdk_ports_forward_and_count(router, threads):
    if not os.access(DPDK_HOST_BIN, os.X_OK):
        pytest.skip(f"no DPDK build at {DPDK_HOST_BIN} (cmake -DVANTL_DPDK=ON, VANTL_DPDK_BUILD)")
    offloads_off(router)  # net_af_packet hands over no offload metadata
    router.start(["--dpdk", eal_args(threads), "--threads", str(threads)],
                 ports=("dpdk:0", "dpdk:1", "rc"), binary=DPDK_HOST_BIN)
    assert "portname 0 net_af_packet0" in router.announcement
    router.routed()
    ping_one_hop(router)
    tcp_flows(router, flows=4, megabytes=4)
    # The device's own count of received frames is the library's.
    for port in (0, 1):
        got = wait_for(lambda: (lambda s, c: (s, c) if s["rx_packets"] == c["packRx"] else None)(
            stats(router, port), router.cp.counters(port)), timeout=5)
        assert got, (stats(router, port), router.cp.counters(port))
        assert got[0]["host_tx_busy"] == 0 and got[0]["host_rx_ring_drops"] == 0, got
    _, err = router.stop()
    assert "port 0: net_af_packet0 (dpdk net_af_packet, " in err, err
