// Off loopback the relay serves TLS only and asks for the operator token it printed: without it
// the console gets neither the host list nor a session.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import { screenshot, waitFor } from "./harness.mjs";

const address = Object.values(networkInterfaces()).flat()
    .find((a) => a && a.family === "IPv4" && !a.internal)?.address;

let relay;
let browser;
let tls;

useParts({
  skip: () => !address,
  relayArgs: () => {
    tls = mkdtempSync(join(tmpdir(), "ovane-tls-"));
    return ["--host", address, "--tls", tls];
  },
  browser: { ignoreHTTPSErrors: true },
  cleanUp: () => tls && rmSync(tls, { recursive: true, force: true }),
}, (parts) => ({ relay, browser } = parts));

test("the operator token is required off loopback", { skip: !address && "no address off loopback" }, async () => {
  assert.match(relay.consoleUrl, /^https:/);
  const token = relay.child.output.match(/^jeton d'opérateur : (\S+)$/m)?.[1];
  assert.ok(token && token.length >= 32, relay.child.output);

  const page = await browser.newPage();
  const hosts = (t) => page.evaluate((v) => fetch("/api/console/hosts",
      { headers: v ? { "X-Operator-Token": v } : {} }).then((r) => r.status), t);
  await page.goto(relay.consoleUrl);
  assert.equal(await hosts(null), 401);
  assert.equal(await hosts(`${token}x`), 401);
  assert.equal(await hosts(token), 200);

  await waitFor("the token field", () => page.isVisible("#token"));
  await page.fill("#operator", "Camille");
  await page.fill("#code", "123456");
  await page.fill("#token", "pas-le-bon");
  await page.click("#join-button");
  await page.waitForSelector("#ended:not([hidden])");
  assert.equal(await page.textContent("#ended-title"), "Accès refusé");
  await screenshot(page, "console-token-refused");

  // With the token the relay answers as on loopback: this code is simply unknown.
  await page.click("#again");
  await page.fill("#token", token);
  await page.click("#join-button");
  await page.waitForSelector("#ended:not([hidden])");
  assert.equal(await page.textContent("#ended-title"), "Code refusé");
});
