"""vantl-ctl's --prometheus file and --json lines, read by a strict parser of
the Prometheus text format written here and by json.loads: first against a
scripted dataplane on loopback that sends every kind of report line, then
against vantl-host forwarding real frames."""

import json
import math
import os
import re
import signal
import socket
import subprocess
import threading

from conftest import CTL_BIN, end_process, wait_for
from test_ctl import ctl, drop_site, forwarding_lines, free_local_port, udp_to_h2  # noqa: F401 (fixture)

METRIC = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
FLOAT = re.compile(r"[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|Inf|NaN)")


def unescape(text, allowed, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            assert i + 1 < len(text) and text[i + 1] in allowed, f"bad escape in {where}"
            out.append({"\\": "\\", "n": "\n", '"': '"'}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_labels(line, i):
    """Labels from line[i] == '{' on: (dict, index after '}')."""
    labels, i = {}, i + 1
    while line[i] != "}":
        m = LABEL.match(line, i)
        assert m and not m.group().startswith("__"), f"bad label name: {line}"
        name, i = m.group(), m.end()
        assert line[i:i + 2] == '="', f"bad label syntax: {line}"
        i += 2
        start = i
        while line[i] != '"':
            i += 2 if line[i] == "\\" else 1
        assert name not in labels, f"label {name} twice: {line}"
        labels[name] = unescape(line[start:i], '\\"n', line)
        i += 1
        if line[i] == ",":
            i += 1
        else:
            assert line[i] == "}", f"bad label list: {line}"
    return labels, i + 1


def parse_exposition(data):
    """The text format, strictly, as the node exporter's textfile collector
    reads it: {family: {"type", "help", "samples": {labels: value}}}.
    Every family has one TYPE line before its samples, at most one HELP,
    its samples in one group, no sample twice, no timestamps."""
    text = data.decode("utf-8")  # raises on bytes that are not UTF-8
    assert text.endswith("\n"), "no final newline"
    families, current, done = {}, None, set()

    def family(name):
        nonlocal current
        if name != current:
            assert name not in done, f"{name}: lines not in one group"
            if current:
                done.add(current)
            current = name
        return families.setdefault(name, {"type": None, "help": None, "samples": {}})

    for line in text[:-1].split("\n"):
        if not line.strip():
            continue
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) < 3 or parts[1] not in ("HELP", "TYPE"):
                continue  # a comment
            assert parts[0] == "#" and METRIC.fullmatch(parts[2]), line
            f = family(parts[2])
            if parts[1] == "HELP":
                assert f["help"] is None, f"second HELP: {line}"
                f["help"] = unescape(parts[3] if len(parts) > 3 else "", "\\n", line)
            else:
                assert f["type"] is None and not f["samples"], f"TYPE late or twice: {line}"
                assert len(parts) == 4 and parts[3] in TYPES, line
                f["type"] = parts[3]
            continue
        m = METRIC.match(line)
        assert m, f"bad metric name: {line}"
        name, i = m.group(), m.end()
        labels = {}
        if i < len(line) and line[i] == "{":
            labels, i = parse_labels(line, i)
        assert line[i] == " ", f"no value: {line}"
        fields = line[i + 1:].split(" ")
        assert len(fields) == 1, f"timestamp or junk after the value: {line}"
        assert FLOAT.fullmatch(fields[0]), f"bad value: {line}"
        f = family(name)
        assert f["type"] in ("counter", "gauge"), f"sample before its TYPE: {line}"
        key = tuple(sorted(labels.items()))
        assert key not in f["samples"], f"sample twice: {line}"
        value = float(fields[0])
        if f["type"] == "counter":
            assert name.endswith("_total") and value >= 0 and not math.isnan(value), line
        f["samples"][key] = value
    return families


def samples(families):
    """{(family, labels as sorted tuple): value}, vantl_dataplane_* aside."""
    return {(name, key): v for name, f in families.items() if not name.startswith("vantl_dataplane")
            for key, v in f["samples"].items()}


def lab(**kw):
    return tuple(sorted((k, str(v)) for k, v in kw.items()))


P0, P1 = 'r"0\\', "r\ufffd1"  # names as the file must carry them
BAD_VERSION = drop_site("ipv4_bad_version")


def unnamed_site():
    """A site number no .def list uses."""
    used = set()
    src = os.path.join(os.path.dirname(__file__), "../../src")
    for root, _, files in os.walk(src):
        for f in files:
            if f.endswith(".def"):
                used |= {int(n) for n in re.findall(r"VANTL_DROP\(\w+,\s*(\d+)\)", open(os.path.join(root, f)).read())}
    return max(set(range(4096)) - used)


def rows():
    """(report line, {(family, labels): value}) for every kind of counter line."""
    p0, p1 = dict(port=0, name=P0), dict(port=1, name=P1)

    def pairs(base, labels, **values):
        return {(f"vantl_{base}_{k}_total", lab(**labels)): v for k, v in values.items()}
    v4, v6 = dict(family="ipv4"), dict(family="ipv6")
    return [
        ("counter 0 1 2 3 4 5 6", pairs("port", p0, rx_packets=1, rx_bytes=2, tx_packets=3,
                                        tx_bytes=4, drop_packets=5, drop_bytes=6)),
        ("state 1 1", {("vantl_port_state", lab(**p1)): 1}),
        ("counter 130 0 0 7 8 0 0", pairs("port", dict(port=130), rx_packets=0, rx_bytes=0,
                                          tx_packets=7, tx_bytes=8, drop_packets=0, drop_bytes=0)),
        ("ethertype 0 2048 5 490", pairs("port_ethertype", dict(p0, ethertype="0x0800"), packets=5,
                                         bytes=490)),
        ("vrf4_cnt 1 7 700", pairs("vrf", dict(v4, vrf=1), packets=7, bytes=700)),
        ("vrf6_cnt 1 2 200", pairs("vrf", dict(v6, vrf=1), packets=2, bytes=200)),
        ("route4_cnt 1 10.1.0.0 24 1 2 3 4", pairs("route", dict(v4, vrf=1, prefix="10.1.0.0", length=24),
                                                  tx_packets=1, tx_bytes=2, rx_packets=3, rx_bytes=4)),
        ("route4_cnt 1 10.9.0.0 16 9 9 9 9", pairs("route", dict(v4, vrf=1, prefix="10.9.0.0", length=16),
                                                  tx_packets=9, tx_bytes=9, rx_packets=9, rx_bytes=9)),
        ("route6_cnt 1 fd00:1:: 64 1 2 3 4", pairs("route", dict(v6, vrf=1, prefix="fd00:1::", length=64),
                                                  tx_packets=1, tx_bytes=2, rx_packets=3, rx_bytes=4)),
        ("neigh_cnt 4096 3 300", pairs("neighbour", dict(neighbour=4096), packets=3, bytes=300)),
        ("mpls_cnt 16 5 500", pairs("label", dict(label=16), packets=5, bytes=500)),
        ("bridge_cnt 7 00:11:22:33:44:55 1 2 3 4",
         pairs("bridge", dict(bridge=7, mac="00:11:22:33:44:55"), rx_packets=1, rx_bytes=2,
               tx_packets=3, tx_bytes=4)),
        ("polka_cnt 1 3 4 5", pairs("polka", dict(v4, vrf=1, index=3), packets=4, bytes=5)),
        ("mpolka_cnt 1 3 6 7", pairs("polka", dict(v6, vrf=1, index=3), packets=6, bytes=7)),
        ("nsh_cnt 100 255 1 2", pairs("nsh", dict(sp=100, si=255), packets=1, bytes=2)),
        ("mroute4_cnt 1 10.1.0.2 232.1.1.1 4 5",
         pairs("mroute", dict(v4, vrf=1, source="10.1.0.2", group="232.1.1.1"), packets=4, bytes=5)),
        ("nattrns4_cnt 1 17 10.1.0.2 10.2.0.2 1000 53 6 7",
         pairs("nat", dict(v4, vrf=1, proto=17, src="10.1.0.2", dst="10.2.0.2", sport=1000, dport=53),
               packets=6, bytes=7)),
        ("inspect6_cnt 0 6 fd00:1::2 fd00:2::2 1000 22 1 2 3 4",
         pairs("inspect", dict(v6, **p0, proto=6, peer="fd00:1::2", local="fd00:2::2", peer_port=1000,
                               local_port=22), rx_packets=1, rx_bytes=2, tx_packets=3, tx_bytes=4)),
        ("tunnel4_cnt 1 47 10.1.0.2 10.2.0.2 0 0 8 9",
         pairs("tunnel", dict(v4, vrf=1, proto=47, src="10.1.0.2", dst="10.2.0.2", sport=0, dport=0),
               packets=8, bytes=9)),
        ("macsec_cnt 1 10 1000 11 1100 1 64",
         pairs("macsec", p1, rx_packets=10, rx_bytes=1000, tx_packets=11, tx_bytes=1100,
               rx_invalid_packets=1, rx_invalid_bytes=64)),
        ("inacl4_cnt 0 10 1 64", pairs("port_rule", dict(p0, list="inacl4", seq=10), packets=1, bytes=64)),
        ("outqos6_cnt 1 20 2 128", pairs("port_rule", dict(p1, list="outqos6", seq=20), packets=2,
                                         bytes=128)),
        ("natacl4_cnt 1 10 3 192", pairs("vrf_rule", dict(list="natacl4", vrf=1, seq=10), packets=3,
                                         bytes=192)),
        ("flowspec6_cnt 1 5 4 256", pairs("vrf_rule", dict(list="flowspec6", vrf=1, seq=5), packets=4,
                                          bytes=256)),
        (f"dataplane-say debugging hit line {BAD_VERSION} with 5 packets",
         pairs("drop_site", dict(number=BAD_VERSION, site="ipv4_bad_version"), packets=5)),
        (f"dataplane-say debugging hit line {unnamed_site()} with 2 packets",
         pairs("drop_site", dict(number=unnamed_site(), site="unnamed"), packets=2)),
    ]


# Lines of no known form: shown, never counted.
MALFORMED = ["counter 0 1 2", "route4_cnt 1 10.0.0.0 24 1 2 3 4x", "neigh_cnt 4096 1 2 3",
             "vrf4_cnt 99999999999999999999 1 1", "dataplane-say debugging hit line x with 1 packets"]
ANNOUNCEMENT = [b"platform vantl/test", b"capabilities route", b'portname 0 r"0\\',
                b"portname 1 r\xff1", b"cpuport 2", b"nomore"]


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def test_every_counter_line_becomes_metric_and_json(tmp_path):
    prom, port = tmp_path / "vantl.prom", free_local_port()
    ctl = subprocess.Popen([CTL_BIN, "--listen", f"127.0.0.1:{port}", "--json", "-P", prom],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = []
    reader = threading.Thread(target=lambda: out.extend(ctl.stdout), daemon=True)
    reader.start()
    try:
        dp = wait_for(lambda: _connect(port))
        assert dp, "vantl-ctl does not listen"
        send = lambda lines: dp.sendall(b"".join((l.encode() if isinstance(l, str) else l) + b"\r\n"
                                                 for l in lines))
        send(ANNOUNCEMENT)
        table = rows()
        expected = {}
        for _, want in table:
            expected.update(want)
        send([line for line, _ in table] + MALFORMED)

        def current():
            data = read_file(prom)
            got = data and samples(parse_exposition(data))
            return got if got and len(got) >= len(expected) else None
        got = wait_for(current, timeout=5)
        assert got == expected
        fams = parse_exposition(read_file(prom))
        assert fams["vantl_dataplane_up"]["samples"] == {(): 1}
        assert fams["vantl_dataplane_info"]["samples"] == {(("platform", "vantl/test"),): 1}
        assert all(f["help"] for f in fams.values())

        # A second fifteen-second report without the route 10.9.0.0/16 and
        # the neighbour, then the start of the next report: both are gone,
        # the rest keeps its latest values, the drop site adds up.
        again = [l for l, _ in table if not l.startswith(("route4_cnt 1 10.9.", "neigh_cnt"))]
        again = [l.replace("route4_cnt 1 10.1.0.0 24 1 2 3 4", "route4_cnt 1 10.1.0.0 24 11 12 13 14")
                 .replace(" with 5 packets", " with 3 packets") for l in again]
        send(again + ["counter 0 1 2 3 4 5 6"])
        expected = {k: v for k, v in expected.items()
                    if ("prefix", "10.9.0.0") not in k[1] and k[0] != "vantl_neighbour_packets_total"
                    and k[0] != "vantl_neighbour_bytes_total"}
        expected[("vantl_route_tx_packets_total", lab(family="ipv4", vrf=1, prefix="10.1.0.0", length=24))] = 11
        expected[("vantl_route_tx_bytes_total", lab(family="ipv4", vrf=1, prefix="10.1.0.0", length=24))] = 12
        expected[("vantl_route_rx_packets_total", lab(family="ipv4", vrf=1, prefix="10.1.0.0", length=24))] = 13
        expected[("vantl_route_rx_bytes_total", lab(family="ipv4", vrf=1, prefix="10.1.0.0", length=24))] = 14
        key = ("vantl_drop_site_packets_total", lab(number=BAD_VERSION, site="ipv4_bad_version"))
        expected[key] = 8
        unnamed = ("vantl_drop_site_packets_total", lab(number=unnamed_site(), site="unnamed"))
        expected[unnamed] = 4
        got = wait_for(lambda: (lambda g: g if g == expected else None)(
            samples(parse_exposition(read_file(prom)))), timeout=5)
        assert got == expected, samples(parse_exposition(read_file(prom)))
        # SIGUSR1: the totals, largest first.
        ctl.send_signal(signal.SIGUSR1)
        assert wait_for(lambda: any(b'"drop_totals"' in l for l in out), timeout=5)
        dp.close()
        err = ctl.stderr.read()
        ctl.wait(timeout=10)
        reader.join(5)
    finally:
        end_process(ctl, 1)
    assert ctl.returncode == 0, err
    # The dataplane is gone: the file says so and holds nothing else.
    fams = parse_exposition(read_file(prom))
    assert {n: f["samples"] for n, f in fams.items()} == {"vantl_dataplane_up": {(): 0}}

    objects = [json.loads(l.decode("utf-8")) for l in out]
    assert objects[2] == {"type": "portname", "port": 0, "name": 'r"0\\'}
    assert objects[3] == {"type": "portname", "port": 1, "name": P1}
    shown = {json.dumps(o, sort_keys=True) for o in objects}
    for want in [
        {"type": "counter", "port": 0, "name": 'r"0\\', "rx_packets": 1, "rx_bytes": 2, "tx_packets": 3,
         "tx_bytes": 4, "drop_packets": 5, "drop_bytes": 6},
        {"type": "route6_cnt", "vrf": 1, "prefix": "fd00:1::", "length": 64, "tx_packets": 1,
         "tx_bytes": 2, "rx_packets": 3, "rx_bytes": 4},
        {"type": "bridge_cnt", "bridge": 7, "mac": "00:11:22:33:44:55", "rx_packets": 1, "rx_bytes": 2,
         "tx_packets": 3, "tx_bytes": 4},
        {"type": "drop_site", "number": BAD_VERSION, "packets": 3, "site": "ipv4_bad_version", "total": 8},
        {"type": "drop_site", "number": unnamed_site(), "packets": 2, "site": None, "total": 4},
        {"type": "capabilities", "words": ["route"]},
        {"type": "drop_totals", "sites": [
            {"number": BAD_VERSION, "site": "ipv4_bad_version", "packets": 8},
            {"number": unnamed_site(), "site": None, "packets": 4}]},
    ] + [{"type": "line", "text": l} for l in MALFORMED]:
        assert json.dumps(want, sort_keys=True) in shown, want


def _connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


def test_forwarded_frames_counted_in_metrics_and_json(router, ctl, tmp_path):
    """Five datagrams routed h1 -> h2 and three IPv4 frames of version 5,
    through ports whose names need escaping (a quote and a backslash) and
    are not UTF-8 (byte 0xff): the file after the fifteen-second report
    parses strictly and counts them where they were counted."""
    router.quiet()
    vr = router.ns["vr"]
    names = {"r0": 'r"0\\'.encode(), "r1": b"r\xff1"}
    for old, new in names.items():
        subprocess.run([b"ip", b"-n", vr.encode(), b"link", b"set", old.encode(), b"name", new],
                       check=True)
    prom = tmp_path / "vantl.prom"
    setup = [a for line in forwarding_lines(router) + ["stats 0"] for a in ("-e", line)]
    c = ctl(["--json", "-P", prom] + setup)
    c.start_host(ports=(names["r0"], names["r1"], b"rc"))
    assert c.wait_line(lambda l: '"type":"stats_end"' in l) is not None, c.output()
    h1 = router.raw("eth0", router.ns["h1"])
    bad = bytearray(udp_to_h2(router, b"v5"))
    bad[14] = 0x55
    for frame in [udp_to_h2(router, b"routed")] * 5 + [bytes(bad)] * 3:
        h1.send(frame)

    def report():
        data = read_file(prom)
        return data and b"vantl_drop_site_packets_total" in data and parse_exposition(data)
    fams = wait_for(report, timeout=25)
    assert fams, c.output()
    got = samples(fams)
    # The neighbour's host route carries them; the subnet's route is listed too.
    route = lab(family="ipv4", vrf=1, prefix="10.2.0.2", length=32)
    subnet = lab(family="ipv4", vrf=1, prefix="10.2.0.0", length=24)
    p0, p1 = dict(port=0, name=P0), dict(port=1, name=P1)
    assert got[("vantl_route_tx_packets_total", route)] == 5
    assert got[("vantl_route_tx_packets_total", subnet)] == 0
    assert got[("vantl_neighbour_packets_total", lab(neighbour=4097))] == 5
    assert got[("vantl_drop_site_packets_total", lab(number=BAD_VERSION, site="ipv4_bad_version"))] == 3
    assert got[("vantl_port_ethertype_packets_total", lab(**p0, ethertype="0x0800"))] == 8
    assert got[("vantl_port_rx_packets_total", lab(**p0))] >= 8
    assert got[("vantl_port_tx_packets_total", lab(**p1))] >= 5
    assert got[("vantl_port_state", lab(**p1))] == 1
    assert fams["vantl_dataplane_up"]["samples"] == {(): 1}

    objects = [json.loads(l) for l in c.lines]
    assert {"type": "portname", "port": 1, "name": P1} in objects
    routes = [o for o in objects if o["type"] == "route4_cnt" and o["prefix"] == "10.2.0.2"]
    assert routes and routes[-1]["tx_packets"] == 5 and routes[-1]["length"] == 32
    assert {"type": "drop_site", "number": BAD_VERSION, "packets": 3, "site": "ipv4_bad_version",
            "total": 3} in objects
