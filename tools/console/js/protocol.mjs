// The wire protocol as the technician's side speaks it: one frame per WebSocket message, an
// 8-byte header (type, flags, two reserved bytes, big-endian payload length) and the payload.
export const MsgType = Object.freeze({
  hello: 0x01,
  session: 0x02,
  peer: 0x03,
  mediaConfig: 0x10,
  video: 0x11,
  pointer: 0x20,
  key: 0x21,
  clipboard: 0x22,
  hostIdentity: 0x23,
  reqKeyframe: 0x30,
  setDisplay: 0x31,
  setQuality: 0x32,
  stats: 0x40,
  ping: 0x4f,
});

const known = new Set(Object.values(MsgType));
export const headerLen = 8;
export const maxPayload = 4194304;
export const pongFlag = 0x01;
// The agent's clipboard limit, in UTF-8 bytes.
export const maxClipboardBytes = 262144;

export class ProtocolError extends Error {}

export function isEncrypted(type) {
  return type >= 0x10 && type <= 0x40;
}

export function header(type, flags, length) {
  if (length > maxPayload) {
    throw new ProtocolError(`charge utile de ${length} octets au-delà de la limite de ${maxPayload}`);
  }
  const h = new Uint8Array(headerLen);
  h[0] = type;
  h[1] = flags;
  new DataView(h.buffer).setUint32(4, length);
  return h;
}

export function encodeFrame(type, flags, payload) {
  const out = new Uint8Array(headerLen + payload.length);
  out.set(header(type, flags, payload.length), 0);
  out.set(payload, headerLen);
  return out;
}

// One whole message; the checks and their order are those of the agent.
export function decodeFrame(bytes) {
  if (bytes.length < headerLen) {
    throw new ProtocolError(`trame tronquée : moins de ${headerLen} octets d'en-tête`);
  }
  const type = bytes[0];
  if (!known.has(type)) {
    const hex = type.toString(16).toUpperCase().padStart(2, "0");
    throw new ProtocolError(`type de message inconnu : 0x${hex}`);
  }
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(4);
  if (length > maxPayload) {
    throw new ProtocolError(`charge utile de ${length} octets au-delà de la limite de ${maxPayload}`);
  }
  if (bytes.length - headerLen !== length) {
    throw new ProtocolError("longueur annoncée incohérente avec le tampon reçu");
  }
  return { type, flags: bytes[1], payload: bytes.subarray(headerLen) };
}

const utf8 = new TextEncoder();
const utf8In = new TextDecoder("utf-8", { fatal: true });

export function jsonPayload(value) {
  return utf8.encode(JSON.stringify(value));
}

export function parseJSON(payload, what) {
  let value;
  try {
    value = JSON.parse(utf8In.decode(payload));
  } catch {
    throw new ProtocolError(`${what} illisible`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new ProtocolError(`${what} illisible`);
  }
  return value;
}

function need(value, kind, what) {
  const ok = kind === "integer" ? Number.isSafeInteger(value) : typeof value === kind;
  if (!ok) {
    throw new ProtocolError(`${what} illisible`);
  }
  return value;
}

export function readPeer(payload) {
  const p = parseJSON(payload, "PEER");
  need(p.session_id, "string", "PEER");
  need(p.pubkey, "string", "PEER");
  const displays = [];
  if (Array.isArray(p.displays)) {
    for (const d of p.displays.slice(0, 64)) {
      if (d && Number.isSafeInteger(d.id) && Number.isSafeInteger(d.w) &&
          Number.isSafeInteger(d.h) && typeof d.scale === "number" && typeof d.name === "string") {
        displays.push({ id: d.id, w: d.w, h: d.h, scale: d.scale, name: d.name });
      }
    }
  }
  return { sessionID: p.session_id, pubkey: p.pubkey, displays };
}

export function readMediaConfig(plain) {
  const c = parseJSON(plain, "MEDIA_CONFIG");
  const config = {
    codec: need(c.codec, "string", "MEDIA_CONFIG"),
    width: need(c.width, "integer", "MEDIA_CONFIG"),
    height: need(c.height, "integer", "MEDIA_CONFIG"),
    scale: need(c.scale, "number", "MEDIA_CONFIG"),
    display: need(c.display, "integer", "MEDIA_CONFIG"),
    avcc: base64urlDecode(need(c.avcc, "string", "MEDIA_CONFIG")),
  };
  if (config.width <= 0 || config.height <= 0 || config.width > 16384 || config.height > 16384 ||
      !/^avc1\.[0-9A-Fa-f]{6}$/.test(config.codec)) {
    throw new ProtocolError("MEDIA_CONFIG illisible");
  }
  return config;
}

export function readStats(plain) {
  const s = parseJSON(plain, "STATS");
  return {
    rttMS: need(s.rtt_ms, "integer", "STATS"),
    queueBytes: need(s.queue_bytes, "integer", "STATS"),
    bitrate: need(s.bitrate, "integer", "STATS"),
    fps: need(s.fps, "integer", "STATS"),
    dropped: need(s.dropped, "integer", "STATS"),
  };
}

// VIDEO: pts (u64 microseconds), key-frame byte, reserved byte, then the sample.
export function readVideo(plain) {
  if (plain.length < 10) {
    throw new ProtocolError("VIDEO tronqué");
  }
  const view = new DataView(plain.buffer, plain.byteOffset, plain.byteLength);
  return {
    ptsMicros: view.getBigUint64(0),
    isKeyframe: plain[8] === 0x01,
    data: plain.subarray(10),
  };
}

export const PointerAction = Object.freeze({ move: 0, down: 1, up: 2, scroll: 3 });

function clamp16(v, lo, hi) {
  return Math.max(lo, Math.min(hi, Math.round(v)));
}

export function pointerPayload({ x, y, buttons, action, scrollX = 0, scrollY = 0 }) {
  const out = new Uint8Array(10);
  const view = new DataView(out.buffer);
  view.setUint16(0, clamp16(x, 0, 65535));
  view.setUint16(2, clamp16(y, 0, 65535));
  out[4] = buttons & 0xff;
  out[5] = action;
  view.setInt16(6, clamp16(scrollX, -32768, 32767));
  view.setInt16(8, clamp16(scrollY, -32768, 32767));
  return out;
}

export function keyPayload(down, mods, code) {
  const name = utf8.encode(code);
  const out = new Uint8Array(2 + name.length);
  out[0] = down ? 1 : 0;
  out[1] = mods & 0xff;
  out.set(name, 2);
  return out;
}

export function pingPayload(echo) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(echo));
  return out;
}

export function readEcho(payload) {
  if (payload.length < 8) {
    return null;
  }
  return new DataView(payload.buffer, payload.byteOffset, payload.byteLength).getBigUint64(0);
}

export function utf8Encode(text) {
  return utf8.encode(text);
}

export function base64urlEncode(bytes) {
  let bin = "";
  for (const b of bytes) {
    bin += String.fromCharCode(b);
  }
  return btoa(bin).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

export function base64urlDecode(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new ProtocolError("base64url illisible");
  }
  let b64 = text.replaceAll("-", "+").replaceAll("_", "/");
  while (b64.length % 4 !== 0) {
    b64 += "=";
  }
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) {
    out[i] = bin.charCodeAt(i);
  }
  return out;
}

// The 16 bytes of a UUID in its 8-4-4-4-12 text form, or null.
export function uuidBytes(text) {
  if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(text)) {
    return null;
  }
  const hex = text.replaceAll("-", "");
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) {
    out[i] = parseInt(hex.substr(2 * i, 2), 16);
  }
  return out;
}
