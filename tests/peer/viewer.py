"""A technician's viewer for tests: joins through the relay by session code or by enrolled host,
derives the keys from its own X25519 key pair, computes the four words, opens what the agent
seals, and decodes the H.264 stream with libavcodec (PyAV) from MEDIA_CONFIG's avcC record."""

import asyncio
import json
import struct
import threading

import aiohttp
import av

import protocol as p
from waiting import wait_until


class Viewer:
    def __init__(self, loop_thread, url, operator="Technicien de test"):
        self.lt = loop_thread
        self.url = url
        self.operator = operator
        self.keypair = p.KeyPair()
        self.keys = None
        self.peer = None  # what the relay told of the agent
        self.words = None
        self.media_configs = []
        self.samples = []  # (ptsMicros, keyframe) of each VIDEO
        self.decoded = []  # (width, height, mean (r, g, b)) of each decoded picture
        self.undecodable = 0
        self.stats = []
        self.host_identity = None
        self.received = []  # sealed types opened, in order
        self.errors = []
        self.closed = None  # (code, reason) the relay closed with
        self.cond = threading.Condition()
        # Told in a failure message: what the agent printed, say.
        self.context = lambda: ""
        self._session = None
        self._ws = None
        self._reader = None
        self._codec = None

    # From the tests' thread.

    def join(self, code=None, host_id=None, timeout=20):
        self.lt.run(self._join(code, host_id), timeout)
        return self

    def send_sealed(self, msg_type, plain=b""):
        self.lt.run(self._ws.send_bytes(self.keys.seal(msg_type, plain)))

    def leave(self):
        """The technician ends the session: the viewer's socket closes normally."""
        self.lt.run(self._leave())

    def wait(self, predicate, timeout, what):
        return wait_until(self.cond, predicate, timeout,
                          lambda: "viewer: %s" % self.errors if self.errors else
                          "viewer: %s did not happen within %d s%s" %
                          (what, timeout, self.context()),
                          give_up=lambda: bool(self.errors))

    # Inside the loop.

    async def _join(self, code, host_id):
        self._session = aiohttp.ClientSession()
        self._ws = await self._session.ws_connect(self.url, max_msg_size=p.MAX_MESSAGE)
        join = {"v": 1, "pubkey": self.keypair.public_b64, "operator": self.operator}
        if code is not None:
            join["code"] = code
        if host_id is not None:
            join["host_id"] = host_id
        await self._ws.send_bytes(p.encode_frame(p.HELLO, p.json_payload(join)))
        msg = await self._ws.receive()
        if msg.type != aiohttp.WSMsgType.BINARY:
            raise AssertionError("viewer: no PEER from the relay (%s %s %s)" %
                                 (msg.type, msg.data, msg.extra))
        msg_type, _flags, payload = p.decode_frame(msg.data)
        if msg_type != p.PEER:
            raise AssertionError("viewer: 0x%02X instead of PEER" % msg_type)
        self.peer = json.loads(payload)
        agent_public = p.b64url_decode(self.peer["pubkey"], 32, "pubkey")
        self.keys = p.SessionKeys(self.keypair, agent_public, self.peer["session_id"])
        self.words = p.fingerprint_words(self.keys.fingerprint)
        self._reader = asyncio.ensure_future(self._read())

    async def _leave(self):
        await self._ws.close(code=1000)
        if self._reader:
            await asyncio.wait([self._reader], timeout=10)
        await self._session.close()

    async def close(self):
        if self._ws is not None and not self._ws.closed:
            await self._ws.close()
        if self._reader:
            self._reader.cancel()
        if self._session:
            await self._session.close()

    def _changed(self):
        with self.cond:
            self.cond.notify_all()

    async def _read(self):
        try:
            while True:
                msg = await self._ws.receive()
                if msg.type != aiohttp.WSMsgType.BINARY:
                    if msg.type == aiohttp.WSMsgType.CLOSE:
                        self.closed = (msg.data, msg.extra or "")
                    else:
                        self.closed = (self._ws.close_code, str(msg.type))
                    return
                msg_type, flags, payload = p.decode_frame(msg.data)
                if msg_type == p.PING:
                    if not flags & p.PONG_FLAG and len(payload) >= 8:
                        await self._ws.send_bytes(p.encode_frame(p.PING, payload[:8],
                                                                 p.PONG_FLAG))
                    continue
                if msg_type not in p.SEALED:
                    raise p.ProtocolViolation("unsealed 0x%02X from the agent" % msg_type)
                plain = self.keys.open(msg_type, flags, payload)
                with self.cond:
                    self.received.append(msg_type)
                self._handle(msg_type, plain)
                self._changed()
        except Exception as e:  # reported to the waiting test
            with self.cond:
                self.errors.append(repr(e))
        finally:
            self._changed()

    def _handle(self, msg_type, plain):
        if msg_type == p.MEDIA_CONFIG:
            config = json.loads(plain)
            with self.cond:
                self.media_configs.append(config)
            self._codec = av.CodecContext.create("h264", "r")
            self._codec.extradata = p.b64url_decode(config["avcc"], field="avcc")
        elif msg_type == p.VIDEO:
            if len(plain) < 10:
                raise p.ProtocolViolation("VIDEO of %d bytes" % len(plain))
            pts, keyframe = struct.unpack(">QB", plain[:9])
            with self.cond:
                self.samples.append((pts, keyframe == 1))
            if self._codec is None:
                raise p.ProtocolViolation("VIDEO before MEDIA_CONFIG")
            try:
                frames = self._codec.decode(av.Packet(plain[10:]))
            except av.AVError:
                with self.cond:
                    self.undecodable += 1
                return
            for frame in frames:
                rgb = frame.to_ndarray(format="rgb24")
                mean = tuple(int(v) for v in rgb.reshape(-1, 3).mean(axis=0))
                with self.cond:
                    self.decoded.append((frame.width, frame.height, mean))
        elif msg_type == p.STATS:
            with self.cond:
                self.stats.append(json.loads(plain))
        elif msg_type == p.HOST_IDENTITY:
            with self.cond:
                self.host_identity = json.loads(plain)
