// Data from the agent that the console cannot trust (a replayed or tampered frame, a type the
// agent never sends, an unreadable MEDIA_CONFIG) ends the session with a plain message, never a
// hung page. The agent here is a page of the relay's own site that speaks the agent's side of
// the protocol with the console's protocol module and WebCrypto, so it can send the bad frame.
import assert from "node:assert/strict";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import { screenshot } from "./harness.mjs";

let relay;
let browser;

useParts({}, (parts) => ({ relay, browser } = parts));

// Runs in the fake agent's page: connects, says HELLO, and resolves with the session's code.
// window.fakeAgent.send(kind) then sends one frame of that kind once the keys are known.
function fakeAgent() {
  return new Promise((resolve, reject) => {
    (async () => {
      const p = await import("/js/protocol.mjs");
      const subtle = crypto.subtle;
      const pair = await subtle.generateKey({ name: "X25519" }, false, ["deriveBits"]);
      const pub = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
      const ws = new WebSocket(`ws://${location.host}/ws/agent`);
      ws.binaryType = "arraybuffer";
      let key = null;
      let seq = 0n;
      let last = null;
      const keyReady = new Promise((ready) => {
        ws.onmessage = async (event) => {
          const frame = p.decodeFrame(new Uint8Array(event.data));
          if (frame.type === p.MsgType.session) {
            resolve(JSON.parse(new TextDecoder().decode(frame.payload)).code);
          } else if (frame.type === p.MsgType.peer) {
            const peer = JSON.parse(new TextDecoder().decode(frame.payload));
            const viewer = await subtle.importKey("raw", p.base64urlDecode(peer.pubkey), { name: "X25519" }, false, []);
            const shared = await subtle.deriveBits({ name: "X25519", public: viewer }, pair.privateKey, 256);
            const ikm = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
            key = await subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: p.uuidBytes(peer.session_id),
              info: new TextEncoder().encode("ovane-vaviri/v1/key/agent-to-viewer") }, ikm,
            { name: "AES-GCM", length: 256 }, false, ["encrypt"]);
            ready();
          }
        };
      });
      const sealed = async (type, plain) => {
        const nonce = new Uint8Array(12);
        new DataView(nonce.buffer).setBigUint64(4, seq);
        const box = new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv: nonce,
          additionalData: p.header(type, 0, plain.length + 24) }, key, plain));
        const payload = new Uint8Array(8 + box.length);
        new DataView(payload.buffer).setBigUint64(0, seq);
        payload.set(box, 8);
        seq += 1n;
        return p.encodeFrame(type, 0, payload);
      };
      const stats = p.jsonPayload({ rtt_ms: 3, queue_bytes: 0, bitrate: 0, fps: 0, dropped: 0 });
      window.fakeAgent = {
        async send(kind) {
          await keyReady;
          if (kind === "replay") {
            last = await sealed(p.MsgType.stats, stats);
            ws.send(last);
            ws.send(last);
          } else if (kind === "tampered") {
            const frame = await sealed(p.MsgType.stats, stats);
            frame[frame.length - 1] ^= 0x01;
            ws.send(frame);
          } else if (kind === "wrongType") {
            ws.send(await sealed(p.MsgType.pointer, new Uint8Array(10)));
          } else if (kind === "badMediaConfig") {
            ws.send(await sealed(p.MsgType.mediaConfig, p.jsonPayload({ codec: "avc1.4D0028" })));
          }
        },
      };
      ws.onopen = () => ws.send(p.encodeFrame(p.MsgType.hello, 0, p.jsonPayload({
        v: 1, platform: "macos", pubkey: p.base64urlEncode(pub),
        displays: [{ id: 1, w: 640, h: 480, scale: 1, name: "Écran intégré" }], agent_version: "0.1.0",
      })));
      ws.onerror = () => reject(new Error("fake agent could not connect"));
    })().catch(reject);
  });
}

test("bad frames from the agent end the session in plain words", async () => {
  const cases = [
    ["replay", /rejeu détecté : séquence 0 reçue après 0/],
    ["tampered", /échec du déchiffrement authentifié/],
    ["wrongType", /message 0x20 inattendu de la part du poste/],
    ["badMediaConfig", /MEDIA_CONFIG illisible/],
  ];
  const consolePage = await browser.newPage();
  await consolePage.goto(relay.consoleUrl);
  await consolePage.fill("#operator", "Camille");
  for (const [kind, message] of cases) {
    const agentPage = await browser.newPage();
    await agentPage.goto(relay.consoleUrl);
    const code = await agentPage.evaluate(fakeAgent);
    if (!(await consolePage.isHidden("#ended"))) {
      await consolePage.click("#again");
    }
    await consolePage.fill("#code", code);
    await consolePage.click("#join-button");
    await consolePage.waitForSelector("#verify:not([hidden])");
    await agentPage.evaluate((k) => window.fakeAgent.send(k), kind);
    await consolePage.waitForSelector("#ended:not([hidden])", { timeout: 10000 });
    const text = await consolePage.textContent("#ended-message");
    assert.match(text, /données invalides/, kind);
    assert.match(text, message, kind);
    if (kind === "replay") {
      await screenshot(consolePage, "console-bad-agent");
    }
    await agentPage.close();
  }
});
