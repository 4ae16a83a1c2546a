// One session as the technician joins it: the WebSocket to the relay, HELLO with a fresh key,
// PEER and the derived keys, then every sealed frame opened in arrival order. Anything the agent
// sends that does not follow the protocol ends the session with a plain reason.
import { SessionKeys, generateKeypair } from "./crypto.mjs";
import {
  MsgType, ProtocolError, base64urlDecode, base64urlEncode, decodeFrame, encodeFrame, headerLen,
  isEncrypted, jsonPayload, maxPayload, pingPayload, pongFlag, readEcho, readMediaConfig, readPeer,
  readStats, readVideo,
} from "./protocol.mjs";
import { phrase } from "./words.mjs";

export function viewerUrl(location, { code, host, operator, forced, reason, token }) {
  const params = new URLSearchParams();
  if (host) {
    params.set("host", host);
  } else {
    params.set("code", code);
  }
  params.set("operator", operator);
  if (forced) {
    params.set("forced", "1");
    params.set("reason", reason);
  }
  if (token) {
    params.set("token", token);
  }
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${location.host}/ws/viewer?${params}`;
}

export class ConsoleSession extends EventTarget {
  constructor(options, wordList) {
    super();
    this.options = options;
    this.wordList = wordList;
    this.state = "connecting";  // awaitingPeer, established, ended
    this.keys = null;
    this.inbound = Promise.resolve();
    this.outbound = Promise.resolve();
    this.pings = new Map();
    this.nextEcho = 1n;
    this.rttMs = null;
    this.paired = false;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  async start(location) {
    const keypair = await generateKeypair();
    this.keypair = keypair;
    const ws = new WebSocket(viewerUrl(location, this.options));
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => {
      this.state = "awaitingPeer";
      const hello = {
        v: 1, platform: "viewer", pubkey: base64urlEncode(keypair.publicBytes), displays: [],
        agent_version: "0.1.0",
      };
      ws.send(encodeFrame(MsgType.hello, 0, jsonPayload(hello)));
      this.pingTimer = setInterval(() => this.ping(), 1000);
    };
    ws.onmessage = (event) => {
      if (!(event.data instanceof ArrayBuffer)) {
        this.fail(new ProtocolError("message texte reçu : le protocole n'accepte que du binaire"));
        return;
      }
      const bytes = new Uint8Array(event.data);
      // Frames are opened one after the other, in arrival order (the replay rule needs it).
      this.inbound = this.inbound.then(() => this.handle(bytes)).catch((e) => this.fail(e));
    };
    ws.onclose = (event) => this.closed(event.code, event.reason);
  }

  ping() {
    if (this.state === "ended" || this.ws.readyState !== WebSocket.OPEN) {
      return;
    }
    const echo = this.nextEcho++;
    this.pings.set(echo, performance.now());
    if (this.pings.size > 30) {
      this.pings.delete(this.pings.keys().next().value);
    }
    this.ws.send(encodeFrame(MsgType.ping, 0, pingPayload(echo)));
  }

  async handle(bytes) {
    if (this.state === "ended") {
      return;
    }
    if (bytes.length > maxPayload + headerLen) {
      throw new ProtocolError("message au-delà de la limite de 4 Mio");
    }
    const frame = decodeFrame(bytes);
    if (frame.type === MsgType.ping) {
      const echo = readEcho(frame.payload);
      if (echo === null) {
        return;  // a malformed ping is ignored
      }
      if (frame.flags & pongFlag) {
        const sent = this.pings.get(echo);
        if (sent !== undefined) {
          this.pings.delete(echo);
          this.rttMs = performance.now() - sent;
        }
      } else {
        this.ws.send(encodeFrame(MsgType.ping, pongFlag, pingPayload(echo)));
      }
      return;
    }
    if (frame.type === MsgType.peer && this.state === "awaitingPeer") {
      const peer = readPeer(frame.payload);
      let agentKey;
      try {
        agentKey = base64urlDecode(peer.pubkey);
      } catch {
        throw new ProtocolError("clé publique du pair illisible");
      }
      this.keys = await SessionKeys.derive(this.keypair, agentKey, peer.sessionID);
      this.keypair = null;
      this.state = "established";
      this.paired = true;
      this.displays = peer.displays;
      this.words = phrase(this.wordList, this.keys.fingerprintBytes);
      this.emit("words", { words: this.words, displays: peer.displays });
      return;
    }
    if (!isEncrypted(frame.type) || this.state !== "established") {
      const hex = frame.type.toString(16).toUpperCase().padStart(2, "0");
      throw new ProtocolError(`message 0x${hex} inattendu dans l'état ${this.state}`);
    }
    const plain = await this.keys.open(frame.type, frame.flags, frame.payload);
    switch (frame.type) {
      case MsgType.mediaConfig:
        this.emit("mediaconfig", readMediaConfig(plain));
        break;
      case MsgType.video:
        this.emit("video", readVideo(plain));
        break;
      case MsgType.stats:
        this.emit("stats", readStats(plain));
        break;
      case MsgType.hostIdentity:
        break;  // an enrolment's announcement: nothing to do in a session
      default: {
        const hex = frame.type.toString(16).toUpperCase().padStart(2, "0");
        throw new ProtocolError(`message 0x${hex} inattendu de la part du poste`);
      }
    }
  }

  // Sealed and sent in call order: sequence numbers reach the wire rising.
  send(type, plain) {
    if (this.state !== "established") {
      return Promise.resolve(false);
    }
    const sending = this.outbound.then(async () => {
      if (this.state !== "established") {
        return false;
      }
      const sealed = await this.keys.seal(type, 0, plain);
      this.ws.send(encodeFrame(type, 0, sealed));
      return true;
    });
    this.outbound = sending.catch(() => false);
    return sending;
  }

  bufferedBytes() {
    return this.ws ? this.ws.bufferedAmount : 0;
  }

  // "Terminer la séance": the technician's own close.
  end() {
    this.finish({ code: 4001, byOperator: true });
    try {
      this.ws?.close(4001, "operator_closed");
    } catch {
      // already closed
    }
  }

  fail(error) {
    if (this.state === "ended") {
      return;
    }
    this.finish({ code: 4400, error });
    try {
      this.ws?.close(4400, "protocol_error");
    } catch {
      // already closed
    }
  }

  closed(code, reason) {
    this.finish({ code, reason, paired: this.paired });
  }

  finish(detail) {
    if (this.state === "ended") {
      return;
    }
    this.state = "ended";
    clearInterval(this.pingTimer);
    this.emit("ended", { paired: this.paired, ...detail });
  }
}
