"""A relay for tests, on aiohttp: /ws/agent for agents, /ws/viewer for technicians' viewers,
and the enrolment endpoints. It pairs a viewer with an agent by session code or by enrolled host,
forwards sealed frames it cannot read, verifies enrolment signatures and host attestations, and
keeps a record of what each agent connection did, for the tests to read."""

import asyncio
import json
import secrets
import threading
import time
import uuid

from aiohttp import WSMsgType, web

import protocol as p
from waiting import wait_until


class LoopThread:
    """One asyncio loop on a thread of its own; the tests' thread hands it coroutines."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="peer-loop",
                                        daemon=True)
        self._thread.start()

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)


class AgentConnection:
    """What the relay saw on one agent WebSocket connection."""

    def __init__(self, number):
        self.number = number
        self.hello = None
        self.mode = None  # "anonymous", "enrolling", "enrolled"
        self.attestation = None  # verification outcome of HELLO's host attestation
        self.host_id = None
        self.session_id = None
        self.code = None
        self.paired = False
        self.received = []  # message types received from the agent, in order
        self.end = None  # ("close", code, reason), ("eof",) or ("error", text)
        self.relay_closed_with = None  # (code, reason) the relay sent first
        self.ws = None
        self.transport = None
        self.viewer_ws = None
        self.close_done = asyncio.Event()
        self.receiving = False
        self.viewer_done = asyncio.Event()  # the agent's end was passed on to the viewer
        self.violation = None  # a frame the relay could not decode
        self.read_slowly = False


class Relay:
    def __init__(self, loop_thread, expires_in=600, enrolment_codes=(), tenant=None,
                 slow_read=None):
        """slow_read: seconds; once HOST_IDENTITY came on a connection, the relay reads that
        agent's socket only every so many seconds."""
        self.lt = loop_thread
        self.expires_in = expires_in
        self.enrolment_codes = set(enrolment_codes)
        self.tenant = tenant or {"tenant_id": "7d0c8e2a-tenant", "tenant_name": "Entreprise Test"}
        self.slow_read = slow_read
        self.pins = {}  # host_id -> {"identity": bytes, "name": str, "force_allowed": bool}
        self.completions = []  # enrolment completions accepted, as received
        self.connections = []
        self.cond = threading.Condition()
        # Told in a failure message: what the agent printed, say.
        self.context = lambda: ""
        self._runner = None
        self.url = None

    # Control from the tests' thread.

    def start(self):
        self.lt.run(self._start())
        return self

    def stop(self):
        self.lt.run(self._stop())

    def wait(self, predicate, timeout, what):
        return wait_until(self.cond, predicate, timeout,
                          lambda: "relay: %s did not happen within %d s%s" %
                          (what, timeout, self.context()))

    def wait_connection(self, number, timeout=20):
        """The n-th agent connection (from 1), once its HELLO was handled."""
        return self.wait(lambda: len(self.connections) >= number and
                         self.connections[number - 1].mode is not None and
                         self.connections[number - 1],
                         timeout, "agent connection %d" % number)

    def wait_end(self, conn, timeout=20):
        return self.wait(lambda: conn.end, timeout, "the end of agent connection %d" % conn.number)

    def drop_agent(self, conn):
        """Cuts the agent's TCP connection without a close frame."""
        self.lt.run(self._drop_agent(conn))

    # Inside the loop.

    def _changed(self):
        with self.cond:
            self.cond.notify_all()

    async def _start(self):
        app = web.Application()
        app.router.add_get("/ws/agent", self._agent)
        app.router.add_get("/ws/viewer", self._viewer)
        app.router.add_post("/api/enrolment/complete", self._complete)
        app.router.add_post("/api/enrolment/withdraw", self._withdraw)
        self._runner = web.AppRunner(app, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        port = self._runner.addresses[0][1]
        self.url = "ws://127.0.0.1:%d/ws/agent" % port
        self.viewer_url = "ws://127.0.0.1:%d/ws/viewer" % port

    async def _stop(self):
        if self._runner:
            await self._runner.cleanup()

    async def _close_agent(self, conn, code, reason):
        if conn.relay_closed_with is not None:
            return
        conn.relay_closed_with = (code, reason)
        receiving = conn.receiving
        await conn.ws.close(code=code, message=reason.encode("utf-8"))
        if not receiving and conn.end is None:
            # Nobody was receiving: aiohttp read the agent's answer itself (its code only).
            answered = conn.ws.close_code
            conn.end = ("close", answered, "") if answered not in (None, 1006) else ("eof",)
        conn.close_done.set()
        self._changed()

    async def _drop_agent(self, conn):
        conn.transport.abort()

    async def _agent(self, request):
        ws = web.WebSocketResponse(max_msg_size=p.MAX_MESSAGE, autoping=True)
        await ws.prepare(request)
        with self.cond:
            conn = AgentConnection(len(self.connections) + 1)
            conn.ws = ws
            conn.transport = request.transport
            self.connections.append(conn)
        expiry = None
        try:
            if not await self._hello(conn):
                return ws
            expiry = asyncio.get_running_loop().call_later(
                self.expires_in, lambda: conn.paired or asyncio.ensure_future(
                    self._close_agent(conn, *p.SESSION_EXPIRED)))
            await self._agent_loop(conn)
        finally:
            if expiry:
                expiry.cancel()
            if conn.end is None:
                conn.end = ("eof",)
            if conn.viewer_ws is not None and not conn.viewer_ws.closed:
                code, reason = (conn.end[1], conn.end[2]) if conn.end[0] == "close" else (1001, "")
                await conn.viewer_ws.close(code=code, message=reason.encode("utf-8"))
            conn.viewer_done.set()
            self._changed()
        return ws

    async def _refuse(self, conn, code, reason):
        await self._close_agent(conn, code, reason)

    def _record_end(self, conn, msg):
        if msg.type == WSMsgType.CLOSE:
            conn.end = ("close", msg.data, msg.extra or "")
        elif msg.type == WSMsgType.ERROR:
            conn.end = ("error", repr(msg.data))
        else:
            conn.end = ("eof",)

    async def _hello(self, conn):
        ws = conn.ws
        msg = await ws.receive()
        if msg.type != WSMsgType.BINARY:
            self._record_end(conn, msg)
            return False
        try:
            msg_type, _flags, payload = p.decode_frame(msg.data)
            conn.received.append(msg_type)
            if msg_type != p.HELLO:
                raise p.ProtocolViolation("0x%02X instead of HELLO" % msg_type)
            hello = json.loads(payload)
            conn.hello = hello
            pubkey = p.b64url_decode(hello["pubkey"], 32, "pubkey")
            if hello["v"] != 1 or hello["platform"] != "macos" or not isinstance(
                    hello["displays"], list) or not isinstance(hello["agent_version"], str):
                raise p.ProtocolViolation("HELLO out of contract")
            if "host" in hello and "enrolment_code" in hello:
                raise p.ProtocolViolation("HELLO with both enrolment_code and host")
        except (ValueError, KeyError, TypeError, p.ProtocolViolation) as e:
            conn.mode = "invalid: %r" % e
            await self._refuse(conn, *p.PROTOCOL_ERROR)
            return False
        if "host" in hello:
            conn.mode = "enrolled"
            host = hello["host"]
            pin = self.pins.get(host.get("id"))
            if pin is None:
                conn.attestation = "notPinned"
            else:
                conn.attestation = p.verify_attestation(host, pin["identity"],
                                                        p.uuid_bytes(host["id"]), pubkey,
                                                        int(time.time()))
            if conn.attestation != "valid":
                await self._refuse(conn, *p.HOST_IDENTITY_REJECTED)
                self._changed()
                return False
            conn.host_id = host["id"]
        elif "enrolment_code" in hello:
            conn.mode = "enrolling"
            if hello["enrolment_code"] not in self.enrolment_codes:
                await self._refuse(conn, *p.PROTOCOL_ERROR)
                self._changed()
                return False
        else:
            conn.mode = "anonymous"
        conn.session_id = str(uuid.uuid4())
        taken = {c.code for c in self.connections}
        code = "%06d" % secrets.randbelow(1000000)
        while code in taken:
            code = "%06d" % secrets.randbelow(1000000)
        conn.code = code
        await ws.send_bytes(p.encode_frame(p.SESSION, p.json_payload(
            {"session_id": conn.session_id, "code": code, "expires_in": self.expires_in})))
        self._changed()
        return True

    async def _read_slowly(self, conn):
        if conn.read_slowly:
            # What the agent writes meanwhile waits in the socket.
            conn.transport.pause_reading()
            await asyncio.sleep(self.slow_read)
            conn.transport.resume_reading()

    async def _agent_loop(self, conn):
        ws = conn.ws
        while True:
            await self._read_slowly(conn)
            conn.receiving = True
            msg = await ws.receive()
            conn.receiving = False
            if msg.type == WSMsgType.BINARY:
                try:
                    msg_type, flags, payload = p.decode_frame(msg.data)
                except p.ProtocolViolation as e:
                    conn.violation = repr(e)
                    await self._refuse(conn, *p.PROTOCOL_ERROR)
                    return
                conn.received.append(msg_type)
                self._changed()
                if msg_type == p.PING:
                    if not flags & p.PONG_FLAG and len(payload) >= 8:
                        await ws.send_bytes(p.encode_frame(p.PING, payload[:8], p.PONG_FLAG))
                elif msg_type in p.SEALED:
                    if conn.viewer_ws is not None and not conn.viewer_ws.closed:
                        await conn.viewer_ws.send_bytes(msg.data)
                    if msg_type == p.HOST_IDENTITY and self.slow_read:
                        conn.read_slowly = True
                else:
                    await self._refuse(conn, *p.PROTOCOL_ERROR)
                    return
            elif msg.type == WSMsgType.CLOSING:
                # The relay closed while this loop was receiving. Like a plain aiohttp server
                # then, it does not wait for the agent's answer and ends the TCP connection at
                # once: the code that counts is the one in the close frame the agent received.
                await conn.close_done.wait()
                conn.transport.close()
                conn.end = ("closed by the relay",)
                return
            elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.ERROR):
                self._record_end(conn, msg)
                return
            else:
                # Text: the protocol is binary only.
                await self._refuse(conn, *p.PROTOCOL_ERROR)
                return

    async def _viewer(self, request):
        ws = web.WebSocketResponse(max_msg_size=p.MAX_MESSAGE, autoping=True)
        await ws.prepare(request)
        msg = await ws.receive()
        if msg.type != WSMsgType.BINARY:
            return ws
        try:
            msg_type, _flags, payload = p.decode_frame(msg.data)
            join = json.loads(payload)
            p.b64url_decode(join["pubkey"], 32, "pubkey")
        except (ValueError, KeyError, TypeError, p.ProtocolViolation):
            await ws.close(code=p.PROTOCOL_ERROR[0], message=p.PROTOCOL_ERROR[1].encode())
            return ws
        with self.cond:
            candidates = [c for c in self.connections
                          if c.end is None and not c.paired and c.session_id is not None and
                          ((c.mode == "anonymous" and join.get("code") == c.code) or
                           (c.mode == "enrolling" and
                            join.get("code") == c.hello.get("enrolment_code")) or
                           (join.get("host_id") and c.host_id == join["host_id"]))]
            conn = candidates[-1] if candidates else None
            if conn is not None:
                conn.paired = True
                conn.viewer_ws = ws
        if msg_type != p.HELLO or conn is None:
            await ws.close(code=4404, message=b"unknown_session")
            return ws
        agent_hello = conn.hello
        await ws.send_bytes(p.encode_frame(p.PEER, p.json_payload({
            "session_id": conn.session_id, "pubkey": agent_hello["pubkey"], "operator": "",
            "displays": agent_hello["displays"], "mode": conn.mode,
            "host": agent_hello.get("host")})))
        peer = {"session_id": conn.session_id, "pubkey": join["pubkey"],
                "operator": join.get("operator", "")}
        for key in ("forced", "reason"):
            if key in join:
                peer[key] = join[key]
        await conn.ws.send_bytes(p.encode_frame(p.PEER, p.json_payload(peer)))
        self._changed()
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.CLOSING:
                # The agent's end closes this socket: returning sooner would close it first,
                # with 1000.
                await conn.viewer_done.wait()
                return ws
            if msg.type != WSMsgType.BINARY:
                break
            msg_type, flags, payload = p.decode_frame(msg.data)
            if msg_type == p.PING:
                if not flags & p.PONG_FLAG and len(payload) >= 8:
                    await ws.send_bytes(p.encode_frame(p.PING, payload[:8], p.PONG_FLAG))
            elif msg_type in p.SEALED and not conn.ws.closed:
                await conn.ws.send_bytes(msg.data)
        # The technician left: the agent's session ends.
        if conn.end is None and not conn.ws.closed:
            await self._close_agent(conn, *p.OPERATOR_CLOSED)
        return ws

    # Enrolment endpoints.

    async def _complete(self, request):
        try:
            body = json.loads(await request.read())
            code = body["code"]
            identity = p.b64url_decode(body["identity"], 32, "identity")
            sig = p.b64url_decode(body["sig"], 64, "sig")
            name = body["name"]
            session_id = body["session_id"]
            force_allowed = body["force_allowed"]
            if type(force_allowed) is not bool or type(name) is not str:
                raise ValueError("types")
            message = p.enrolment_message(code, identity, session_id, force_allowed, name)
        except (ValueError, KeyError, TypeError, p.ProtocolViolation) as e:
            return web.Response(status=400, text="corps illisible : %s" % e)
        with self.cond:
            ceremony = [c for c in self.connections
                        if c.mode == "enrolling" and c.session_id == session_id and
                        c.hello.get("enrolment_code") == code and c.paired]
        if code not in self.enrolment_codes or not ceremony:
            return web.Response(status=404)
        if not p.ed25519_valid(identity, sig, message):
            return web.Response(status=404)
        host_id = str(uuid.uuid4())
        with self.cond:
            self.pins[host_id] = {"identity": identity, "name": name,
                                  "force_allowed": force_allowed}
            self.completions.append(dict(body, host_id=host_id))
            self.enrolment_codes.discard(code)
            self.cond.notify_all()
        return web.json_response(dict(self.tenant, host_id=host_id, force_allowed=force_allowed))

    async def _withdraw(self, request):
        body = json.loads(await request.read())
        with self.cond:
            self.pins.pop(body.get("host_id"), None)
            self.cond.notify_all()
        return web.Response(status=204)
