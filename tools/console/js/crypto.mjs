// Session keys as the agent makes them: X25519 between the two ephemeral keys, HKDF-SHA256 with
// the session identifier's 16 bytes as salt, one AES-256-GCM key per direction and six
// fingerprint bytes. Sealed payload: sequence (u64 big-endian) ‖ ciphertext ‖ tag; nonce = four
// zero bytes ‖ sequence; associated data = the frame's header. Keys never leave WebCrypto.
import { ProtocolError, header, uuidBytes } from "./protocol.mjs";

const labels = {
  agentToViewer: "ovane-vaviri/v1/key/agent-to-viewer",
  viewerToAgent: "ovane-vaviri/v1/key/viewer-to-agent",
  fingerprint: "ovane-vaviri/v1/fingerprint",
};
const text = new TextEncoder();
const subtle = globalThis.crypto.subtle;

export class SealError extends ProtocolError {}

export async function generateKeypair() {
  const pair = await subtle.generateKey({ name: "X25519" }, false, ["deriveBits"]);
  const publicBytes = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  return { privateKey: pair.privateKey, publicBytes };
}

function nonce(seq) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, seq);
  return n;
}

// The technician's side: seals with viewer-to-agent, opens agent-to-viewer.
export class SessionKeys {
  static async derive(keypair, peerPublic, sessionID) {
    if (peerPublic.length !== 32) {
      throw new SealError("longueur de clé invalide (32 octets attendus)");
    }
    const salt = uuidBytes(sessionID);
    if (!salt) {
      throw new SealError("longueur de clé invalide (32 octets attendus)");
    }
    let shared;
    try {
      const peer = await subtle.importKey("raw", peerPublic, { name: "X25519" }, false, []);
      shared = new Uint8Array(
          await subtle.deriveBits({ name: "X25519", public: peer }, keypair.privateKey, 256));
    } catch {
      throw new SealError("clé publique du pair non contributoire : secret partagé nul (§3.1)");
    }
    if (shared.every((b) => b === 0)) {
      throw new SealError("clé publique du pair non contributoire : secret partagé nul (§3.1)");
    }
    const ikm = await subtle.importKey("raw", shared, "HKDF", false, ["deriveBits", "deriveKey"]);
    shared.fill(0);
    const hkdf = (label) => ({ name: "HKDF", hash: "SHA-256", salt, info: text.encode(label) });
    const aes = { name: "AES-GCM", length: 256 };
    const sealKey = await subtle.deriveKey(hkdf(labels.viewerToAgent), ikm, aes, false, ["encrypt"]);
    const openKey = await subtle.deriveKey(hkdf(labels.agentToViewer), ikm, aes, false, ["decrypt"]);
    const fingerprint = new Uint8Array(await subtle.deriveBits(hkdf(labels.fingerprint), ikm, 48));
    return new SessionKeys(sealKey, openKey, fingerprint);
  }

  constructor(sealKey, openKey, fingerprint) {
    this.sealKey = sealKey;
    this.openKey = openKey;
    this.fingerprintBytes = fingerprint;
    this.nextSeq = 0n;
    this.lastAccepted = null;
  }

  // The sealed payload of one frame of `type` and `flags`.
  async seal(type, flags, plain) {
    const seq = this.nextSeq;
    this.nextSeq += 1n;
    const aad = header(type, flags, plain.length + 24);
    const sealed = new Uint8Array(await subtle.encrypt(
        { name: "AES-GCM", iv: nonce(seq), additionalData: aad, tagLength: 128 }, this.sealKey, plain));
    const out = new Uint8Array(8 + sealed.length);
    new DataView(out.buffer).setBigUint64(0, seq);
    out.set(sealed, 8);
    return out;
  }

  // The plaintext; numbers must rise strictly, and only an authentic frame moves the mark.
  async open(type, flags, payload) {
    if (payload.length < 24) {
      throw new SealError(`trame tronquée : moins de 8 octets d'en-tête`);
    }
    const seq = new DataView(payload.buffer, payload.byteOffset, 8).getBigUint64(0);
    const check = () => {
      if (this.lastAccepted !== null && this.lastAccepted >= seq) {
        throw new SealError(`rejeu détecté : séquence ${seq} reçue après ${this.lastAccepted}`);
      }
    };
    check();
    let plain;
    try {
      plain = await subtle.decrypt(
          { name: "AES-GCM", iv: nonce(seq), additionalData: header(type, flags, payload.length),
            tagLength: 128 },
          this.openKey, payload.subarray(8));
    } catch {
      throw new SealError("échec du déchiffrement authentifié");
    }
    check();
    this.lastAccepted = seq;
    return new Uint8Array(plain);
  }
}
