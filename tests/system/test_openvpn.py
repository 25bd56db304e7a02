"""A Linux host behind openvpn 2.6 in static-key mode reaches a Linux host
behind vantl-host through the OpenVPN data channel, both ways, every packet
through, the first one included (openvpn drops packet id 0 as a replay).

openvpn runs with exactly --dev tun --proto udp --secret FILE --cipher C
--auth D (no key direction, no compression) plus its addresses: both
directions then use the file's first key slot, bytes 0-63 for the cipher
(its first 32 or 16 bytes) and 64-127 for the HMAC (its first 32 or 20)."""

import os

import pytest

from conftest import sh, topology
from tunnel_peer import LOCAL, REMOTE, PeerSite, wait_file

LOCAL_PORT, PEER_PORT = 1194, 1195


@pytest.fixture
def site(request):
    yield from topology(request, PeerSite)


def static_key(path):
    key = os.urandom(256)
    lines = [key[i:i + 16].hex() for i in range(0, 256, 16)]
    path.write_text("-----BEGIN OpenVPN Static key V1-----\n" + "\n".join(lines) +
                    "\n-----END OpenVPN Static key V1-----\n")
    return key


@pytest.mark.parametrize("cipher, auth, name, digest, key_len, hmac_len", [
    ("AES-256-CBC", "SHA256", "aes256cbc", "sha256", 32, 32),
    ("AES-128-CBC", "SHA1", "aes128cbc", "sha1", 16, 20),
], ids=["aes256cbc_sha256", "aes128cbc_sha1"])
def test_hosts_reach_each_other_through_openvpn(site, tmp_path, cipher, auth, name, digest,
                                               key_len, hmac_len):
    key = static_key(tmp_path / "static.key")
    m = site.mac
    site.start_router(f"openvpn4 add 5000 10 1 {LOCAL} {REMOTE} {m['h2']} 2 {m['r1']} "
                      f"{LOCAL_PORT} {PEER_PORT} 1 16 {hmac_len} {name} {digest} "
                      f"{key[:key_len].hex()} {key[64:64 + hmac_len].hex()}")
    log = tmp_path / "openvpn.log"
    site.spawn("h2", ["openvpn", "--dev", "tun", "--proto", "udp", "--secret",
                      str(tmp_path / "static.key"), "--cipher", cipher, "--auth", auth,
                      "--local", REMOTE, "--lport", str(PEER_PORT), "--remote", LOCAL,
                      str(LOCAL_PORT), "--ifconfig", "10.99.0.2", "10.99.0.1", "--verb", "4",
                      "--log", str(log)])
    # openvpn completes its start when the first datagram arrives.
    assert wait_file(log, "UDPv4 link remote"), log.read_text()
    sh("ip", "-n", site.ns["h2"], "route", "add", "10.1.0.0/24", "dev", "tun0")

    # The router speaks first: its very first datagram must be taken.
    for src, dst in (("h1", "10.3.0.2"), ("h3", "10.1.0.2")):
        ok, out = site.ping(src, dst)
        assert ok and " 0% packet loss" in out, f"ping {src} -> {dst}:\n{out}\n{log.read_text()}"
    assert "Initialization Sequence Completed" in log.read_text()
    for server, addr, client in (("h1", "10.1.0.2", "h3"), ("h3", "10.3.0.2", "h1")):
        sent, back = site.tcp_echo(server, addr, client)
        assert back == sent, f"TCP {client} -> {server}: {len(back)} of {len(sent)} bytes back"
    # Nothing rejected once running: no replay, bad packet id, HMAC or decryption error.
    running = log.read_text().split("Initialization Sequence Completed", 1)[1]
    complaints = [l for l in running.splitlines() if "error" in l.lower() or "PID_ERR" in l]
    assert not complaints, "\n".join(complaints)
