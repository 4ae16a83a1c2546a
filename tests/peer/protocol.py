"""The relay protocol as an outside peer speaks it: frames, payloads, sealing, the four words and
the host signatures. Written from the protocol's description only, on another stack (Python,
the cryptography package), so that it cannot share a mistake with the agent's own code."""

import base64
import hashlib
import json
import os
import struct
import uuid

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HELLO = 0x01
SESSION = 0x02
PEER = 0x03
MEDIA_CONFIG = 0x10
VIDEO = 0x11
POINTER = 0x20
KEY = 0x21
CLIPBOARD = 0x22
HOST_IDENTITY = 0x23
REQ_KEYFRAME = 0x30
SET_DISPLAY = 0x31
SET_QUALITY = 0x32
STATS = 0x40
PING = 0x4F

TYPES = {HELLO, SESSION, PEER, MEDIA_CONFIG, VIDEO, POINTER, KEY, CLIPBOARD, HOST_IDENTITY,
         REQ_KEYFRAME, SET_DISPLAY, SET_QUALITY, STATS, PING}
SEALED = {MEDIA_CONFIG, VIDEO, POINTER, KEY, CLIPBOARD, HOST_IDENTITY, REQ_KEYFRAME, SET_DISPLAY,
          SET_QUALITY, STATS}

HEADER_LEN = 8
MAX_PAYLOAD = 4194304
MAX_MESSAGE = MAX_PAYLOAD + HEADER_LEN
PONG_FLAG = 0x01

LABEL_AGENT_TO_VIEWER = b"ovane-vaviri/v1/key/agent-to-viewer"
LABEL_VIEWER_TO_AGENT = b"ovane-vaviri/v1/key/viewer-to-agent"
LABEL_FINGERPRINT = b"ovane-vaviri/v1/fingerprint"
ATTESTATION_DOMAIN = b"ovane-vaviri/v1/host-attestation\x00"
ENROLMENT_DOMAIN = b"ovane-vaviri/v1/host-enrolment\x00"
ATTESTATION_SKEW = 120

# Close codes and reasons of the relay protocol.
OPERATOR_CLOSED = (4001, "operator_closed")
CLIENT_CLOSED = (4002, "client_closed")
PROTOCOL_ERROR = (4400, "protocol_error")
FINGERPRINT_REJECTED = (4403, "fingerprint_rejected")
HOST_IDENTITY_REJECTED = (4404, "host_identity_rejected")
SESSION_EXPIRED = (4408, "session_expired")

WORD_SEPARATOR = " \u00b7 "


class ProtocolViolation(Exception):
    pass


# Frames.

def header(msg_type, flags, length):
    if length > MAX_PAYLOAD:
        raise ProtocolViolation("payload of %d bytes over the limit" % length)
    return struct.pack(">BBHI", msg_type, flags, 0, length)


def encode_frame(msg_type, payload, flags=0):
    return header(msg_type, flags, len(payload)) + bytes(payload)


def decode_frame(data):
    """(type, flags, payload) of one whole WebSocket message."""
    if len(data) < HEADER_LEN:
        raise ProtocolViolation("frame shorter than its header")
    msg_type, flags, _reserved, length = struct.unpack(">BBHI", data[:HEADER_LEN])
    if msg_type not in TYPES:
        raise ProtocolViolation("unknown message type 0x%02X" % msg_type)
    if length > MAX_PAYLOAD:
        raise ProtocolViolation("declared length %d over the limit" % length)
    if len(data) - HEADER_LEN != length:
        raise ProtocolViolation("declared length %d, %d bytes follow" %
                                (length, len(data) - HEADER_LEN))
    return msg_type, flags, bytes(data[HEADER_LEN:])


def json_payload(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def ping_frame(echo, pong=False):
    return encode_frame(PING, struct.pack(">Q", echo), PONG_FLAG if pong else 0)


# base64url without padding.

def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def b64url_decode(text, length=None, field="value"):
    """Strict: only the url-safe alphabet, no padding, and exactly `length` bytes when given."""
    if not isinstance(text, str) or not all(
            c.isascii() and (c.isalnum() or c in "-_") for c in text):
        raise ProtocolViolation("field %s is not base64url without padding" % field)
    try:
        raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError as e:
        raise ProtocolViolation("field %s: %s" % (field, e)) from e
    if length is not None and len(raw) != length:
        raise ProtocolViolation("field %s: %d bytes, %d expected" % (field, len(raw), length))
    return raw


def uuid_bytes(text):
    return uuid.UUID(text).bytes


# Session keys and sealing.

def hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def hkdf_expand(prk, info, length):
    return HKDFExpand(algorithm=hashes.SHA256(), length=length, info=info).derive(prk)


class KeyPair:
    def __init__(self):
        self.private = X25519PrivateKey.generate()
        self.public = self.private.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    @property
    def public_b64(self):
        return b64url(self.public)


class SessionKeys:
    """Both directions of one connection, seen from the viewer's side: it seals with the
    viewer-to-agent key and opens with the agent-to-viewer key."""

    def __init__(self, keypair, agent_public, session_id):
        if len(agent_public) != 32:
            raise ProtocolViolation("agent public key of %d bytes" % len(agent_public))
        shared = keypair.private.exchange(X25519PublicKey.from_public_bytes(agent_public))
        prk = hkdf_extract(uuid_bytes(session_id), shared)
        self.agent_to_viewer = hkdf_expand(prk, LABEL_AGENT_TO_VIEWER, 32)
        self.viewer_to_agent = hkdf_expand(prk, LABEL_VIEWER_TO_AGENT, 32)
        self.fingerprint = hkdf_expand(prk, LABEL_FINGERPRINT, 6)
        self._next_seq = 0
        self._last_opened = None

    def seal(self, msg_type, plain, flags=0):
        seq = self._next_seq
        self._next_seq += 1
        head = header(msg_type, flags, len(plain) + 24)
        nonce = bytes(4) + struct.pack(">Q", seq)
        sealed = AESGCM(self.viewer_to_agent).encrypt(nonce, bytes(plain), head)
        return head + struct.pack(">Q", seq) + sealed

    def open(self, msg_type, flags, payload):
        if len(payload) < 24:
            raise ProtocolViolation("sealed payload of %d bytes" % len(payload))
        (seq,) = struct.unpack(">Q", payload[:8])
        if self._last_opened is not None and seq <= self._last_opened:
            raise ProtocolViolation("sequence %d after %d" % (seq, self._last_opened))
        nonce = bytes(4) + payload[:8]
        try:
            plain = AESGCM(self.agent_to_viewer).decrypt(
                nonce, payload[8:], header(msg_type, flags, len(payload)))
        except InvalidTag as e:
            raise ProtocolViolation("authentication failed on type 0x%02X" % msg_type) from e
        self._last_opened = seq
        return plain


# The four words.

def _load_words():
    path = os.path.join(REPO, "data", "fingerprint-words-fr.txt")
    with open(path, "rb") as f:
        raw = f.read()
    words = raw.decode("ascii").split("\n")[:-1]
    if len(words) != 2048:
        raise RuntimeError("%s: %d words, 2048 expected" % (path, len(words)))
    return words


WORDS = _load_words()


def fingerprint_words(raw):
    if len(raw) != 6:
        raise ValueError("a fingerprint has 6 bytes")
    f = int.from_bytes(raw, "big")
    return [WORDS[(f >> (37 - 11 * i)) & 0x7FF] for i in range(4)]


# Host signatures.

def _name_bytes(name):
    raw = name.encode("utf-8")
    if len(raw) > 65535:
        raise ProtocolViolation("host name of %d bytes" % len(raw))
    return struct.pack(">H", len(raw)) + raw


def enrolment_message(code, identity, session_id, force_allowed, name):
    return (ENROLMENT_DOMAIN + hashlib.sha256(code.encode("utf-8")).digest() + identity +
            uuid_bytes(session_id) + (b"\x01" if force_allowed else b"\x00") + _name_bytes(name))


def attestation_message(host_id, identity, session_public, nonce, ts, force_allowed, name):
    return (ATTESTATION_DOMAIN + host_id + identity + session_public + nonce +
            struct.pack(">q", ts) + (b"\x01" if force_allowed else b"\x00") + _name_bytes(name))


def ed25519_valid(public, signature, message):
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
        return True
    except (InvalidSignature, ValueError):
        return False


def verify_attestation(host, pinned_identity, pinned_host_id, session_public, now):
    """'valid', 'notPinned', 'staleTimestamp', 'badSignature' or 'malformed'."""
    try:
        uuid_bytes(host["id"])
        identity = b64url_decode(host["identity"], 32, "identity")
        nonce = b64url_decode(host["nonce"], 16, "nonce")
        sig = b64url_decode(host["sig"], 64, "sig")
        ts = host["ts"]
        force_allowed = host["force_allowed"]
        name = host["name"]
        if type(ts) is not int or type(force_allowed) is not bool or type(name) is not str:
            return "malformed"
    except (KeyError, TypeError, ValueError, ProtocolViolation):
        return "malformed"
    if identity != pinned_identity:
        return "notPinned"
    if abs(now - ts) > ATTESTATION_SKEW:
        return "staleTimestamp"
    try:
        message = attestation_message(pinned_host_id, pinned_identity, session_public, nonce, ts,
                                      force_allowed, name)
    except ProtocolViolation:
        return "malformed"
    return "valid" if ed25519_valid(pinned_identity, sig, message) else "badSignature"
