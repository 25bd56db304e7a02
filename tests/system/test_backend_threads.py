"""Packet threads as the options place them: pinned one per listed core,
real-time when asked, and refused combinations that would share a core."""

import os

import pytest

from conftest import wait_for


def packet_threads(pid):
    """{thread name: (allowed CPUs, scheduling policy)} of vantl-host's packet threads."""
    host = pid  # `ip netns exec` becomes the host program
    threads = {}
    for tid in os.listdir(f"/proc/{host}/task"):
        name = open(f"/proc/{host}/task/{tid}/comm").read().strip()
        if not name.startswith("vantl-pkt"):
            continue
        status = open(f"/proc/{host}/task/{tid}/status").read()
        cpus = next(l.split()[1] for l in status.splitlines() if l.startswith("Cpus_allowed_list"))
        policy = int(open(f"/proc/{host}/task/{tid}/stat").read().rsplit(")", 1)[1].split()[38])
        threads[name] = (cpus, policy)
    return threads


SCHED_OTHER, SCHED_FIFO = 0, 1


@pytest.mark.parametrize("extra, expect", [
    (["--cpus", "1,3"], {"vantl-pkt0": ("1", SCHED_OTHER), "vantl-pkt1": ("3", SCHED_OTHER)}),
    (["--cpus", "2", "--realtime"], {"vantl-pkt0": ("2", SCHED_FIFO)}),
], ids=["pinned", "pinned_realtime"])
def test_threads_run_where_the_options_put_them(router, extra, expect):
    if os.cpu_count() < 4:
        pytest.skip("needs 4 CPUs")
    router.start(extra)
    # The threads start, then name and place themselves, after the announcement.
    assert wait_for(lambda: packet_threads(router.proc.pid) == expect), packet_threads(router.proc.pid)


@pytest.mark.parametrize("args, message", [
    (["--cpus", "1,1"], "bad --cpus '1,1'"),
    (["--cpus", "2-1"], "bad --cpus '2-1'"),
    (["--cpus", "1", "--threads", "2"], "--threads 2 is more than --cpus lists"),
    (["--fanout", "random"], "bad --fanout 'random' (cpu, queue or hash)"),
    (["--spin", "-1"], "bad --spin '-1'"),
])
def test_placement_options_refused(router, args, message):
    code, _, err = router.spawn(["--port", "r0"] + args)
    assert (code, message in err) == (2, True), err


def test_dpdk_port_without_dpdk_says_so(router):
    code, _, err = router.spawn(["--port", "dpdk:0"])
    assert code == 1 and "built without DPDK" in err, err
