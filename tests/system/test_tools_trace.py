"""Operability as a new user meets it: vantl-ctl --check names the mistakes
of a command file with their line numbers, and a traced frame's steps and
exit reach vantl-ctl, readable, and vantl-capture writes them as the
comment of the frame, which tshark shows without options."""

import json
import subprocess

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether

from conftest import CAPTURE_BIN, CTL_BIN, wait_for
from test_ctl import ctl, drop_site, forwarding_lines, udp_to_h2  # noqa: F401 (fixture)


def test_check_prints_each_refusal_with_its_line(tmp_path):
    good = ["# two routed ports", "portvrf add 0 1", "", "portvrf add 1 1",
            "neigh4 add 4097 10.2.0.2 02:00:00:00:00:02 1 02:00:00:00:00:01 1",
            "route4 add 10.2.0.0 24 4097 10.2.0.2 1"]
    bad = ["route4 add 10.14.0.0/2x 4097 10.2.0.2 1",
           "neigh4 add 4098 10.3.0.2 zz:bb 1 02:00:00:00:00:01 1",
           "rout4 add 10.15.0.0 24 4097 10.2.0.2 1"]
    f = tmp_path / "startup.txt"
    f.write_text("\n".join(good[:3] + [bad[0]] + good[3:5] + [bad[1], bad[2]] + good[5:]) + "\n")
    r = subprocess.run([CTL_BIN, "--check", f], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1, r.stderr
    assert r.stdout.splitlines() == [
        f"{f}:4: command 'route4' refused at token 3: not a number",
        f"{f}:7: command 'neigh4' refused at token 4: not a MAC address (six hexadecimal fields)",
        f"{f}:8: command 'rout4' refused at token 0: unknown keyword",
    ]
    clean = tmp_path / "clean.txt"
    clean.write_text("\n".join(good) + "\n")
    r = subprocess.run([CTL_BIN, "--check", clean], capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, "")


def test_traced_frames_shown_and_captured_with_their_exit(router, ctl, tmp_path):
    """A routed, a punted (no route) and a dropped (bad version) frame from h1,
    traced: vantl-ctl shows their exits readably; its raw lines, given to
    vantl-capture --traces, become a pcapng whose frames carry the exit."""
    router.quiet()
    announcement = tmp_path / "announcement"
    lines = forwarding_lines(router) + ["trace add 3", "stats 0"]
    shown = ctl(["--announcement", announcement] + sum((["-e", l] for l in lines), []))
    raw = ctl(["--raw"] + sum((["-e", l] for l in lines), []))
    routed = udp_to_h2(router, b"traced")
    m = router.mac
    unrouted = bytes(Ether(src=m["h1"], dst=m["r0"]) / IP(src="10.1.0.2", dst="172.16.0.1") /
                     UDP(sport=4000, dport=4001) / b"nowhere")
    bad = bytearray(routed)
    bad[14] = 0x55  # version 5
    h1 = router.raw("eth0", router.ns["h1"])
    for c in (shown, raw):
        c.start_host()
        # The stats reply follows the lines: all applied.
        assert c.wait_line(lambda l: l.startswith("stats_end 0"), timeout=15) is not None, \
            c.output()
        for frame in (routed, unrouted, bytes(bad)):
            h1.send(frame)
        assert c.wait_line(lambda l: l.startswith(("trace 2:", "trace_exit 2 ")),
                           timeout=15) is not None, c.output()
        c.proc.terminate()
        c.finish()
    out = shown.output()
    assert "trace 0: received on port 0 (r0)" in out, out
    assert "trace 0: sent on port 1 (r1)" in out, out
    assert f"trace 1: punted at ipv4_no_route ({drop_site('ipv4_no_route')})" in out, out
    assert f"trace 2: dropped at ipv4_bad_version ({drop_site('ipv4_bad_version')})" in out, out
    assert "trace 0 step 3: route4 vrf 1 dst 10.2.0.2 prefix 10.2.0.2/32 kind 1 nexthop 4097" \
        in out, out

    traces, pcap = tmp_path / "traces.txt", tmp_path / "traced.pcapng"
    traces.write_text("\n".join(raw.lines) + "\n")
    r = subprocess.run([CAPTURE_BIN, "--traces", traces, "--names", announcement, "-w", pcap],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    t = subprocess.run(["tshark", "-r", pcap, "-T", "json", "-x"], capture_output=True, text=True,
                       timeout=60)
    assert t.returncode == 0, t.stderr
    frames = []
    for packet in json.loads(t.stdout):
        layers = packet["_source"]["layers"]
        frame = layers["frame"]
        comment = layers.get("pkt_comment", {}).get("frame.comment") or frame.get("frame.comment")
        frames.append((frame["frame.interface_id_tree"]["frame.interface_name"],
                       bytes.fromhex(layers["frame_raw"][0]), comment.split(";")[0]))
    assert frames == [
        ("r0", routed, "sent on port 1 (r1)"),
        ("r0", unrouted, f"punted at ipv4_no_route ({drop_site('ipv4_no_route')})"),
        ("r0", bytes(bad), f"dropped at ipv4_bad_version ({drop_site('ipv4_bad_version')})"),
    ], frames
