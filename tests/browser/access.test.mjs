// Who may use the relay's technician side: a page of another site gets no WebSocket, clients
// without an Origin (the agent, the command-line viewer) do; wrong codes are told in plain words
// and throttled; the console's files carry a strict policy.
import assert from "node:assert/strict";
import { request } from "node:http";
import { createServer } from "node:http";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import { screenshot, waitFor } from "./harness.mjs";

let relay;
let browser;

useParts({}, (parts) => ({ relay, browser } = parts));

// The status of a WebSocket upgrade with these headers.
function upgradeStatus(url, headers) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({
      host: u.hostname, port: u.port, path: u.pathname + u.search, agent: false, headers: {
        Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", ...headers,
      },
    });
    req.on("upgrade", (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

function getStatus(base, path) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = request({ host: u.hostname, port: u.port, path, agent: false });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

test("a WebSocket from another site is refused, one without Origin is served", async () => {
  const base = new URL(relay.consoleUrl);
  const viewer = `${base.origin}/ws/viewer?code=123456&operator=x`;
  const agent = `${base.origin}/ws/agent`;
  assert.equal(await upgradeStatus(viewer, { Origin: "http://evil.example" }), 403);
  assert.equal(await upgradeStatus(agent, { Origin: "http://evil.example" }), 403);
  // A page whose name resolves to this machine still names itself in Host.
  assert.equal(await upgradeStatus(viewer, { Host: `evil.example:${base.port}`, Origin: `http://evil.example:${base.port}` }), 403);
  // (Viewers are not opened here: an unknown code would count against this client.)
  assert.equal(await upgradeStatus(agent, { Origin: base.origin }), 101);
  assert.equal(await upgradeStatus(agent, {}), 101);

  // And in a real browser: a page served from another port cannot open the relay's socket.
  const other = createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end("<!doctype html><title>ailleurs</title>");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const outcome = await page.evaluate((url) => new Promise((resolve) => {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve("open");
      ws.onerror = () => resolve("refused");
    }), `ws://${base.host}/ws/viewer?code=123456&operator=x`);
    assert.equal(outcome, "refused");
    await page.close();
  } finally {
    other.close();
  }
});

test("the console's files carry a strict content policy", async () => {
  const res = await fetch(relay.consoleUrl);
  assert.equal(res.status, 200);
  const csp = res.headers.get("content-security-policy");
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
  assert.equal(res.headers.get("x-content-type-options"), "nosniff");
  const html = await res.text();
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "no inline script");
  // Paths sent as they are (fetch would normalise them): only the console's own files exist.
  for (const path of ["/../../etc/passwd", "/js/%2e%2e/index.html", "/js/../../CMakeLists.txt",
    "/.stamp", "//etc/passwd"]) {
    assert.equal(await getStatus(relay.consoleUrl, path), 404, path);
  }
});

test("a wrong code is told plainly, and after a handful the client must wait", async () => {
  const page = await browser.newPage();
  await page.goto(relay.consoleUrl);
  await page.fill("#operator", "Camille");
  await page.fill("#code", "12345");
  await page.click("#join-button");
  assert.match(await page.textContent("#notice"), /exactement six chiffres/);
  const tries = [];
  for (let i = 0; i < 6; i++) {
    if (i > 0) {
      await page.click("#again");
    }
    await page.fill("#code", String(100000 + i));
    await page.click("#join-button");
    await page.waitForSelector("#ended:not([hidden])");
    tries.push(await page.textContent("#ended-title"));
    if (i === 0) {
      assert.match(await page.textContent("#ended-message"), /inconnu, expiré ou déjà utilisé/);
      await screenshot(page, "console-wrong-code");
    }
  }
  assert.deepEqual(tries, ["Code refusé", "Code refusé", "Code refusé", "Code refusé", "Code refusé",
    "Trop d'essais"]);
  assert.match(await page.textContent("#ended-message"), /attendez une minute/);
  await screenshot(page, "console-throttled");
  await page.close();
});

test("the join page", async () => {
  const page = await browser.newPage();
  await page.goto(relay.consoleUrl);
  await waitFor("the host list to load", async () => !(await page.isHidden("#hosts-empty")));
  await screenshot(page, "console-join");
  await page.close();
});
