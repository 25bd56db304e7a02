"""The responder's half of the WireGuard handshake (Noise_IKpsk2 over
Curve25519, ChaCha20-Poly1305 and BLAKE2s, as the WireGuard protocol
describes it), written for the tests on python3-cryptography and hashlib:
what a control plane does with a handshake initiation the dataplane punted.

    r = Responder(static_private)
    reply, keys = r.respond(initiation)   # keys: receiver index, sending and receiving key
"""

import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
INITIATION, RESPONSE = 1, 2


def blake(data):
    return hashlib.blake2s(data).digest()


def mac(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def hmac_blake(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(n, key, data):
    t0 = hmac_blake(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac_blake(t0, prev + bytes([i]))
        out.append(prev)
    return out


def aead_seal(key, counter, plain, auth):
    return ChaCha20Poly1305(key).encrypt(bytes(4) + struct.pack("<Q", counter), plain, auth)


def aead_open(key, counter, sealed, auth):
    return ChaCha20Poly1305(key).decrypt(bytes(4) + struct.pack("<Q", counter), sealed, auth)


def public_bytes(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(private, public):
    return private.exchange(X25519PublicKey.from_public_bytes(public))


class Responder:
    def __init__(self, static_private=None, psk=bytes(32)):
        self.static = static_private or X25519PrivateKey.generate()
        self.public = public_bytes(self.static)
        self.psk = psk

    def respond(self, msg):
        """The handshake response to an initiation message (148 bytes), and
        the session: the initiator's index (as its 4 bytes) and the keys this
        side sends and receives with."""
        if len(msg) != 148 or msg[0] != INITIATION:
            raise ValueError("not a handshake initiation")
        c = blake(CONSTRUCTION)
        h = blake(blake(c + IDENTIFIER) + self.public)
        sender, ephemeral = msg[4:8], msg[8:40]
        c = kdf(1, c, ephemeral)[0]
        h = blake(h + ephemeral)
        c, k = kdf(2, c, dh(self.static, ephemeral))
        initiator = aead_open(k, 0, msg[40:88], h)
        h = blake(h + msg[40:88])
        c, k = kdf(2, c, dh(self.static, initiator))
        aead_open(k, 0, msg[88:116], h)  # the timestamp: authentic, its value not checked
        h = blake(h + msg[88:116])

        mine = X25519PrivateKey.generate()
        mine_public = public_bytes(mine)
        c = kdf(1, c, mine_public)[0]
        h = blake(h + mine_public)
        c = kdf(1, c, dh(mine, ephemeral))[0]
        c = kdf(1, c, dh(mine, initiator))[0]
        c, tau, k = kdf(3, c, self.psk)
        h = blake(h + tau)
        empty = aead_seal(k, 0, b"", h)
        own_index = os.urandom(4)
        reply = bytes([RESPONSE, 0, 0, 0]) + own_index + sender + mine_public + empty
        reply += mac(blake(LABEL_MAC1 + initiator), reply) + bytes(16)
        receive, send = kdf(2, c, b"")
        return reply, {"index": sender, "send": send, "receive": receive}
