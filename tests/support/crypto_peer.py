"""The other end of the keyed tunnels, written without the library: ESP by
scapy's SecurityAssociation, WireGuard transport messages and OpenVPN
static-key datagrams by this file's own code on python3-cryptography.

Reads one JSON request on standard input and writes one JSON answer:

  {"op": "esp_open", "sa": SA, "packets": [hex IP packet, ...]}
      -> [{"inner": hex, "seq": n} or {"error": text}, ...]
  {"op": "esp_seal", "sa": SA, "packets": [{"inner": hex, "seq": n}, ...]}
      -> [hex IP packet, ...]
  SA: {"spi", "src", "dst", "crypt": scapy name, "key": hex (GCM: key + salt),
       "auth": scapy name or null, "auth_key": hex, "icv": n}

  {"op": "esp_raw", "mode": "gcm" | "cbc", "key": hex, "salt": hex, "hmac_key": hex,
   "digest": "sha1" (the default) | "sha256", "icv": n, "spi": n, "seq": n, "iv": hex,
   "plain": hex}
      -> hex ESP packet (header, IV, ciphertext and tag or ICV) of a plaintext
         given whole, trailer included, by AESGCM or AES-CBC with HMAC-SHA1 or -SHA256

  {"op": "wg_open", "key": hex, "messages": [hex UDP payload, ...]}
      -> [{"index": n, "counter": n, "plain": hex} or {"error": text}, ...]
  {"op": "wg_seal", "key": hex, "index": n, "counter": n, "plain": hex} -> hex

  {"op": "ovpn_open", "cipher": "aes128cbc" | "aes256cbc", "key": hex,
   "digest": "sha1" | "sha256", "hmac_key": hex, "hmac_len": n, "datagrams": [hex, ...]}
      -> [{"id": n, "time": n, "payload": hex, "pad": n} or {"error": text}, ...]
  {"op": "ovpn_seal", same keys, "id": n, "time": n, "payload": hex} -> hex
      ("plain": hex in place of id, time and payload: that plaintext, unpadded)
"""

import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def esp_sa(sa):
    from scapy.layers.inet import IP
    from scapy.layers.inet6 import IPv6
    from scapy.layers.ipsec import ESP, SecurityAssociation
    header = (IPv6 if ":" in sa["src"] else IP)(src=sa["src"], dst=sa["dst"])
    kwargs = {}
    if sa.get("auth"):
        kwargs = {"auth_algo": sa["auth"], "auth_key": bytes.fromhex(sa["auth_key"])}
    return SecurityAssociation(ESP, spi=sa["spi"], crypt_algo=sa["crypt"],
                               crypt_key=bytes.fromhex(sa["key"]), tunnel_header=header,
                               **kwargs)


def ip_packet(data):
    from scapy.layers.inet import IP
    from scapy.layers.inet6 import IPv6
    return (IPv6 if data[0] >> 4 == 6 else IP)(data)


def esp_open(req):
    from scapy.layers.ipsec import ESP
    sa, out = esp_sa(req["sa"]), []
    for p in req["packets"]:
        pkt = ip_packet(bytes.fromhex(p))
        try:
            seq = pkt[ESP].seq
            out.append({"inner": bytes(sa.decrypt(pkt)).hex(), "seq": seq})
        except Exception as e:  # an answer per packet, the error's text
            out.append({"error": f"{type(e).__name__}: {e}"})
    return out


def esp_seal(req):
    sa = esp_sa(req["sa"])
    return [bytes(sa.encrypt(ip_packet(bytes.fromhex(p["inner"])), seq_num=p["seq"])).hex()
            for p in req["packets"]]


def esp_raw(req):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    header = struct.pack(">II", req["spi"], req["seq"])
    key, iv, plain = (bytes.fromhex(req[k]) for k in ("key", "iv", "plain"))
    if req["mode"] == "gcm":
        return (header + iv + AESGCM(key).encrypt(bytes.fromhex(req["salt"]) + iv, plain,
                                                  header)).hex()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = header + iv + enc.update(plain) + enc.finalize()
    digest = DIGESTS[req.get("digest", "sha1")]
    icv = hmac.new(bytes.fromhex(req["hmac_key"]), body, digest).digest()[:req["icv"]]
    return (body + icv).hex()


def wg_open(req):
    aead, out = ChaCha20Poly1305(bytes.fromhex(req["key"])), []
    for m in req["messages"]:
        msg = bytes.fromhex(m)
        try:
            if len(msg) < 32 or msg[0] != 4 or msg[1:4] != bytes(3):
                raise ValueError("not a transport data message")
            counter = struct.unpack("<Q", msg[8:16])[0]
            plain = aead.decrypt(bytes(4) + msg[8:16], msg[16:], None)
            out.append({"index": struct.unpack(">I", msg[4:8])[0], "counter": counter,
                        "plain": plain.hex()})
        except Exception as e:
            out.append({"error": f"{type(e).__name__}: {e}"})
    return out


def wg_seal(req):
    plain = bytes.fromhex(req["plain"])
    plain += bytes(-len(plain) % 16)  # the protocol's padding: to a multiple of 16
    nonce = bytes(4) + struct.pack("<Q", req["counter"])
    sealed = ChaCha20Poly1305(bytes.fromhex(req["key"])).encrypt(nonce, plain, None)
    return (bytes([4, 0, 0, 0]) + struct.pack(">I", req["index"]) +
            struct.pack("<Q", req["counter"]) + sealed).hex()


OVPN_KEYS = {"aes128cbc": 16, "aes256cbc": 32}
DIGESTS = {"sha1": hashlib.sha1, "sha256": hashlib.sha256}


def ovpn_parts(req):
    key = bytes.fromhex(req["key"])[:OVPN_KEYS[req["cipher"]]]
    return key, bytes.fromhex(req["hmac_key"]), DIGESTS[req["digest"]], req["hmac_len"]


def ovpn_open(req):
    key, hkey, digest, hlen = ovpn_parts(req)
    out = []
    for d in req["datagrams"]:
        data = bytes.fromhex(d)
        try:
            mac, rest = data[:hlen], data[hlen:]
            if hlen and not hmac.compare_digest(mac, hmac.new(hkey, rest, digest).digest()[:hlen]):
                raise ValueError("HMAC mismatch")
            iv, text = rest[:16], rest[16:]
            dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
            plain = dec.update(text) + dec.finalize()
            pad = plain[-1]
            if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
                raise ValueError("bad padding")
            ident, time = struct.unpack(">II", plain[:8])
            out.append({"id": ident, "time": time, "payload": plain[8:-pad].hex(), "pad": pad})
        except Exception as e:
            out.append({"error": f"{type(e).__name__}: {e}"})
    return out


def ovpn_seal(req):
    key, hkey, digest, hlen = ovpn_parts(req)
    if "plain" in req:
        plain = bytes.fromhex(req["plain"])
    else:
        plain = struct.pack(">II", req["id"], req["time"]) + bytes.fromhex(req["payload"])
        pad = 16 - len(plain) % 16
        plain += bytes([pad]) * pad
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    rest = iv + enc.update(plain) + enc.finalize()
    return (hmac.new(hkey, rest, digest).digest()[:hlen] + rest).hex()


OPS = {"esp_open": esp_open, "esp_seal": esp_seal, "esp_raw": esp_raw, "wg_open": wg_open, "wg_seal": wg_seal,
       "ovpn_open": ovpn_open, "ovpn_seal": ovpn_seal}

if __name__ == "__main__":
    request = json.load(sys.stdin)
    json.dump(OPS[request["op"]](request), sys.stdout)
