// A two-monitor screen: the console lists the agent's displays, switches the shared one, and
// says in plain words when the person stops sharing.
import assert from "node:assert/strict";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import {
  canvasPixel, confirmAndWaitForPicture, joinAndShare, near, openBrowser,
  screenshot, waitFor,
} from "./harness.mjs";

let x;
let relay;
let agent;
let page;

useParts({
  screen: { width: 1600, height: 600 },
  monitors: [["left", "1000/0x600/0+0+0", "screen"], ["right", "600/0x600/0+1000+0", "none"]],
  background: "#2a7a3a",
}, (parts) => ({ x, relay, agent, page } = parts));

test("the technician switches to the other display", async () => {
  await joinAndShare(page, relay, agent);
  await confirmAndWaitForPicture(page, agent);
  const options = await page.$$eval("#display option", (all) => all.map((o) => o.textContent));
  assert.equal(options.length, 2, options.join(" | "));
  assert.match(options.join(" | "), /1000 × 600/);
  assert.match(options.join(" | "), /600 × 600/);

  const first = await page.evaluate(() => window.ovaneConsole.video());
  const other = await page.$$eval("#display option", (all, current) =>
    all.map((o) => o.value).find((v) => Number(v) !== current), first.display);
  const expected = first.width === 1000 ? [600, 600] : [1000, 600];
  await page.selectOption("#display", other);
  await waitFor("the other display's pictures", async () => {
    const v = await page.evaluate(() => window.ovaneConsole.video());
    return v && v.display === Number(other) && v.width === expected[0] && v.height === expected[1];
  }, 20000, 100);
  await waitFor("the root colour on the new display", async () =>
    near(await canvasPixel(page, 10, 10), [0x2a, 0x7a, 0x3a]), 10000, 100);
  await screenshot(page, "console-other-display");

  await page.selectOption("#quality", "400000/5");
  await waitFor("pictures still decoded after the quality change", async () =>
    (await page.evaluate(() => window.ovaneConsole.video().errors)) === 0, 2000);
});

test("the person stops sharing: the console says so", async () => {
  agent.type("0");
  await page.waitForSelector("#ended:not([hidden])", { timeout: 20000 });
  assert.match(await page.textContent("#ended-message"), /La personne a arrêté le partage/);
  await screenshot(page, "console-person-stopped");
});
