"""How vantl-host starts, fails and ends, and how it copes with a broken
control connection, a link that goes down under traffic and frames above
the MTU."""

import subprocess

import pytest

from conftest import HOST_BIN, ControlPlane, end_process, sh, wait_for
from test_forwarding import ping, stats


@pytest.mark.parametrize("args, status, message", [
    (["--port", "nosuch0"], 1, "port 0 (nosuch0): no such interface"),
    (["--port", "r0", "--port", "gone1"], 1, "port 1 (gone1): no such interface"),
    (["--port", "r0", "--control", "127.0.0.1:1"], 1, "cannot connect to the control plane"),
    (["--port", "r0", "--control", "[::1]:1"], 1, "cannot connect to the control plane"),
    (["--port", "r0", "--control", "[::1"], 2, "bad --control address"),
    (["--port", "r0", "--cpu-port", "1"], 2, "--cpu-port must name one of the ports"),
    (["--port", "r0", "--port", "r0"], 2, "port r0 given twice"),
    (["--port", "r0", "--threads", "0"], 2, "bad --threads"),
    (["--bogus"], 2, "unrecognized option"),
    ([], 2, "no --port given"),
])
def test_bad_invocation_fails_clearly(router, args, status, message):
    code, _, err = router.spawn(args)
    assert (code, message in err) == (status, True), err


def test_help_documents_every_option(router):
    code, out, _ = router.spawn(["--help"])
    assert code == 0
    for opt in ("--port", "--cpu-port", "--control", "--wait", "--threads", "--no-echo",
                "--console", "--drop-all-caps", "--help", "--version"):
        assert opt in out


def test_closed_connection_ends_process(router):
    router.start()
    status, err = router.stop()
    assert status != 0
    assert "command thread exited" in err


def test_connection_closed_at_once(router):
    """The control plane hangs up before reading the announcement."""
    cp = ControlPlane(router.ns["vr"])
    proc = subprocess.Popen(["ip", "netns", "exec", router.ns["vr"], HOST_BIN,
                             "--port", "r0", "--port", "rc", "--control", f"127.0.0.1:{cp.port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    cp.listener.settimeout(10)
    conn, _ = cp.listener.accept()
    conn.close()
    cp.listener.close()
    status, err = end_process(proc)
    assert status != 0
    assert "command thread exited" in err or "cannot send the announcement" in err, err


def test_garbage_on_control_connection_changes_nothing(router):
    """Binary junk, an overlong line and out-of-range commands are ignored;
    routing configured before still works; "quit" then ends the process."""
    cp = router.start()
    router.routed(ipv6=False)
    cp.conn.sendall(bytes(range(256)) + b"\n" + b"\x00\xff\xfe\n")
    cp.conn.sendall(b"route4 add " + b"9" * 20000 + b"\n")
    # Malformed numbers read as 0, so only lines that name nothing real here.
    cp.send("nosuchcommand 1 2 3", "", "   ", "del", "state 99 1", "mtu -1 1400", "stats 1000",
            "xcvrs -5", "state 3 0")
    router.sync()
    ok, out = ping(router, "h1", "10.2.0.2")
    assert ok, out
    cp.send("quit")
    router.proc.wait(timeout=5)
    status, err = router.stop()
    assert status != 0 and "command thread exited" in err


def test_control_connection_over_ipv6(router):
    cp = router.start(control="::1")
    assert router.announcement[-1] == "nomore"
    assert "portname 2 rc" in router.announcement
    assert cp.counters(0)["packRx"] >= 0


def test_link_down_under_traffic_via_state_command(router):
    """"state 1 0" takes r1 down (the host kept CAP_NET_ADMIN after dropping
    to uid 1) while h1 pings through it; sends fail and are counted, the
    reports say down, and after "state 1 1" traffic flows again."""
    cp = router.start()
    router.routed(ipv6=False)
    flood = subprocess.Popen(["ip", "netns", "exec", router.ns["h1"], "ping", "-c", "400", "-i",
                              "0.05", "-W", "1", "10.2.0.2"], stdout=subprocess.DEVNULL)
    try:
        cp.send("state 1 0")
        assert cp.wait_line(lambda l: l == "state 1 0", timeout=3), "no report of the link down"
        assert sh("cat", "/sys/class/net/r1/operstate", netns=router.ns["vr"]).strip() == "down"
        # Down until the host has seen a send fail, however late the pings start.
        assert wait_for(lambda: stats(router, 1)["host_tx_errors"] > 0, timeout=10)
        cp.send("state 1 1")
        assert cp.wait_line(lambda l: l == "state 1 1", timeout=4), "no report of the link up"
    finally:
        flood.terminate()
        flood.wait(timeout=5)
    ok, out = ping(router, "h1", "10.2.0.2")
    assert ok, out
    assert router.proc.poll() is None
    cp.send("mtu 1 1400")
    router.sync()
    assert sh("cat", "/sys/class/net/r1/mtu", netns=router.ns["vr"]).strip() == "1400"


def test_frame_above_egress_mtu_is_refused_and_counted(router):
    """h1 and r0 take 4000-byte frames, r1 only 1500: a 3000-byte packet is
    routed, the kernel refuses it on r1, the host counts it and goes on."""
    vr, h1 = router.ns["vr"], router.ns["h1"]
    sh("ip", "-n", vr, "link", "set", "r0", "mtu", "4000")
    sh("ip", "-n", h1, "link", "set", "eth0", "mtu", "4000")
    router.start()
    router.routed(ipv6=False)
    big = subprocess.run(["ip", "netns", "exec", h1, "ping", "-c", "2", "-W", "1", "-s", "3000",
                          "10.2.0.2"], capture_output=True, text=True)
    assert big.returncode != 0
    ok, out = ping(router, "h1", "10.2.0.2")
    assert ok, out
    assert stats(router, 1)["host_tx_errors"] == 2
    status, err = router.stop()
    assert "transmit of 3042 bytes failed: Message too long" in err


def test_without_caps_state_command_fails_clearly(router):
    cp = router.start(["--drop-all-caps"])
    cp.send("state 1 0")
    router.sync()
    assert sh("cat", "/sys/class/net/r1/operstate", netns=router.ns["vr"]).strip() == "up"
    assert cp.wait_line(lambda l: l == "state 1 1", timeout=3)
    status, err = router.stop()
    assert "port 1 (r1): cannot set link down: Operation not permitted" in err


def test_xcvrs_reports_the_driver_of_each_port(router):
    router.start(ports=("r0", "r1", "tap:vtx"))
    for port, driver in ((0, "veth"), (2, "tun")):
        router.cp.send(f"xcvrs {port}")
        line = router.cp.wait_line(lambda l: l.startswith(f"xcvrs_txt {port} driver "))
        assert line == f"xcvrs_txt {port} driver {driver}"
        assert router.cp.wait_line(lambda l: l == f"xcvrs_end {port}")
