// The technician's whole road in the browser against the real agent on Xvfb: join by code, the
// same four words on both sides, the person's consent, the shared picture decoded and read back
// from the canvas, pointer and keys arriving in an X client, the clipboard, and the end.
import assert from "node:assert/strict";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import {
  canvasPixel, confirmAndWaitForPicture, joinAndShare, near, openBrowser,
  pagePoint, screenshot, sleep, waitFor,
} from "./harness.mjs";

let x;
let relay;
let agent;
let page;

useParts({
  screen: { width: 1024, height: 760 },
  background: "#c83c28",
  permissions: ["clipboard-read", "clipboard-write"],
}, (parts) => ({ x, relay, agent, page } = parts));

test("a whole session from the code to the operator's end", async (t) => {
  const { consoleWords, agentWords } = await joinAndShare(page, relay, agent);
  assert.match(consoleWords, /^[a-z]{5,8}( · [a-z]{5,8}){3}$/);
  assert.equal(consoleWords, agentWords, "the person and the technician read the same words");
  await screenshot(page, "console-words");

  // An X client whose events we read: a white window at a known place.
  const xev = x.client(["stdbuf", "-oL", "xev", "-geometry", "400x300+100+100"]);
  await waitFor("the xev window", () => /MapNotify/.test(xev.output));

  await confirmAndWaitForPicture(page, agent);
  const size = await page.evaluate(() => window.ovaneConsole.video());
  assert.equal(size.width, 1024);
  assert.equal(size.height, 760, "the visible height, not the coded 768");

  await t.test("the picture shows the shared screen", async () => {
    await waitFor("the root colour at (20, 20) and the window's white at (300, 250)", async () =>
      near(await canvasPixel(page, 20, 20), [0xc8, 0x3c, 0x28]) &&
      near(await canvasPixel(page, 300, 250), [255, 255, 255]), 20000, 200);
    await screenshot(page, "console-sharing");
  });

  await t.test("a picture the decoder refuses brings a key frame, and the picture goes on", async () => {
    // The next delta reaches the decoder with a length prefix longer than its data. The screen is
    // still after the change, so only a key frame asked for can bring the new colour.
    await page.evaluate(() => {
      const decode = VideoDecoder.prototype.decode;
      window.corruptNextDelta = true;
      VideoDecoder.prototype.decode = function (chunk) {
        if (window.corruptNextDelta && chunk.type === "delta") {
          window.corruptNextDelta = false;
          const bad = new Uint8Array(64).fill(0x5a);
          bad.set([0x7f, 0xff, 0xff, 0xff, 0x41]);
          return decode.call(this, new EncodedVideoChunk({
            type: "delta", timestamp: chunk.timestamp, data: bad,
          }));
        }
        return decode.call(this, chunk);
      };
    });
    const before = await page.evaluate(() => window.ovaneConsole.video());
    x.run(["xsetroot", "-solid", "#2850c8"]);
    await waitFor("the decoding error", async () =>
      (await page.evaluate(() => window.ovaneConsole.video())).errors > before.errors, 10000);
    await waitFor("the new root colour from the key frame", async () =>
      near(await canvasPixel(page, 20, 20), [0x28, 0x50, 0xc8]), 10000, 100);
    const now = await page.evaluate(() => window.ovaneConsole.video());
    assert.equal(now.errors, before.errors + 1);
    assert.ok(now.pictures > before.pictures);
    assert.match(await page.textContent("#notice"), /Image illisible/);
    x.run(["xsetroot", "-solid", "#c83c28"]);
    await waitFor("the first colour again", async () =>
      near(await canvasPixel(page, 20, 20), [0xc8, 0x3c, 0x28]), 10000, 100);
  });

  await t.test("a click lands on the display point under the pointer", async () => {
    const at = await pagePoint(page, 250, 200);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.up();
    const press = await waitFor("ButtonPress in xev", () =>
      xev.output.match(/ButtonPress event[^\n]*\n[^\n]*\((-?\d+),(-?\d+)\), root:\((\d+),(\d+)\)/));
    assert.deepEqual([Number(press[3]), Number(press[4])], [250, 200]);
    const before = xev.output.length;
    await page.mouse.dblclick(at.x, at.y);
    await waitFor("two more presses", () =>
      (xev.output.slice(before).match(/ButtonPress event/g) || []).length >= 2);
    await page.mouse.wheel(0, 100);
    await waitFor("the wheel as button 5", () => /ButtonPress event[\s\S]*?button 5,/.test(xev.output.slice(before)));
  });

  await t.test("typed keys reach the X client, with shift", async () => {
    const before = xev.output.length;
    await page.focus("#picture");
    await page.keyboard.press("KeyO");
    await page.keyboard.press("Shift+KeyK");
    await waitFor("o, shift and k in xev", () => {
      const presses = [...xev.output.slice(before).matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)]
          .map((m) => m[1]);
      return presses.join(",") === "o,Shift_L,K";
    }, 10000);
  });

  await t.test("the technician's clipboard reaches the person's", async () => {
    const text = "mot de passe du Wi-Fi : « été 2026 »";
    await page.evaluate((s) => navigator.clipboard.writeText(s), text);
    await page.click("#send-clipboard");
    await waitFor("the X clipboard to hold the text", () =>
      x.run(["xclip", "-selection", "clipboard", "-o"]).stdout === text, 10000, 100);
    assert.match(await page.textContent("#notice"), /Presse-papiers envoyé au poste/);

    // Over the agent's limit: refused in the page, nothing sent.
    await page.evaluate(() => navigator.clipboard.writeText("é".repeat(131073)));
    await page.click("#send-clipboard");
    await waitFor("the refusal", async () => /Texte trop long/.test(await page.textContent("#notice")));
    assert.match(await page.textContent("#notice"), /262146 octets, la limite est de 262144 octets/);
    await sleep(300);
    assert.equal(x.run(["xclip", "-selection", "clipboard", "-o"]).stdout, text);
  });

  await t.test("the strip shows the agent's statistics", async () => {
    await waitFor("a STATS figure", async () => (await page.textContent("#s-fps")) !== "–", 5000);
    await screenshot(page, "console-strip");
  });

  await t.test("Terminer la séance ends as the operator's close", async () => {
    await page.click("#end");
    await page.waitForSelector("#ended:not([hidden])");
    await agent.expect(/Votre interlocuteur a mis fin à la séance/);
    assert.match(await page.textContent("#ended-message"), /Vous avez terminé la séance/);
    await screenshot(page, "console-ended");
  });
});
