// The console's own words and sealing, in Node's WebCrypto: the words from the real list against
// the list's published vectors, and the replay rule on what the page opens.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { SessionKeys } from "../../tools/console/js/crypto.mjs";
import { MsgType } from "../../tools/console/js/protocol.mjs";
import { parseWordList, phrase, separator } from "../../tools/console/js/words.mjs";

const list = parseWordList(readFileSync(new URL("../../data/fingerprint-words-fr.txt", import.meta.url), "utf8"));

test("the words of the published vectors", () => {
  assert.equal(list.length, 2048);
  assert.equal(separator, " \u00b7 ");
  const vectors = [
    ["000000000000", "abaisser · abaisser · abaisser · abaisser"],
    ["FFFFFFFFFFFF", "zoologie · zoologie · zoologie · zoologie"],
    ["FFFFFFFFFFF0", "zoologie · zoologie · zoologie · zoologie"],
    ["002000000000", "abandon · abaisser · abaisser · abaisser"],
    ["0123456789AB", "abreuver · barrage · espece · associer"],
    ["DEADBEEFCAFE", "soldat · frotter · plomb · marathon"],
  ];
  for (const [hex, words] of vectors) {
    assert.equal(phrase(list, Buffer.from(hex, "hex")), words, hex);
  }
});

// Keys whose two directions are one, so the page opens what it sealed.
async function loopbackKeys() {
  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  return new SessionKeys(key, key, new Uint8Array(6));
}

test("sealing and the replay rule", async () => {
  const keys = await loopbackKeys();
  const plain = new TextEncoder().encode("bonjour");
  const sealed = [];
  for (let i = 0; i < 4; i++) {
    sealed.push(await keys.seal(MsgType.stats, 0, plain));
  }
  assert.equal(sealed[0].length, plain.length + 24);
  assert.deepEqual([...sealed[2].subarray(0, 8)], [0, 0, 0, 0, 0, 0, 0, 2]);

  assert.deepEqual(await keys.open(MsgType.stats, 0, sealed[1]), plain);  // gaps are fine
  await assert.rejects(keys.open(MsgType.stats, 0, sealed[1]), /rejeu détecté : séquence 1 reçue après 1/);
  await assert.rejects(keys.open(MsgType.stats, 0, sealed[0]), /rejeu détecté : séquence 0 reçue après 1/);
  // A tampered frame fails and does not move the mark: the genuine one still opens.
  const bad = sealed[3].slice();
  bad[bad.length - 1] ^= 1;
  await assert.rejects(keys.open(MsgType.stats, 0, bad), /échec du déchiffrement authentifié/);
  await assert.rejects(keys.open(MsgType.video, 0, sealed[3]), /échec du déchiffrement authentifié/);
  await assert.rejects(keys.open(MsgType.stats, 1, sealed[3]), /échec du déchiffrement authentifié/);
  assert.deepEqual(await keys.open(MsgType.stats, 0, sealed[3]), plain);
  await assert.rejects(keys.open(MsgType.stats, 0, new Uint8Array(23)), /trame tronquée/);
});
