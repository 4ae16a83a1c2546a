// The real parts of a whole session, started for one test and stopped after it: Xvfb, the
// development relay serving the console, the agent's terminal front end (on a pseudo-terminal
// through script(1)), and Debian's Chromium driven by playwright-core. Nothing is downloaded.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

export const buildDir = process.env.OVANE_BUILD_DIR;
if (!buildDir) {
  throw new Error("OVANE_BUILD_DIR must name the build directory");
}
export const artefacts = process.env.OVANE_ARTEFACTS || join(buildDir, "tests", "browser");
mkdirSync(artefacts, { recursive: true });

const children = new Set();
process.on("exit", () => {
  for (const child of children) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
});

// A child in a process group of its own, its output collected.
function start(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, stdio: ["pipe", "pipe", "pipe"], ...options });
  children.add(child);
  child.output = "";
  child.stdout?.on("data", (d) => { child.output += d.toString(); });
  child.stderr?.on("data", (d) => { child.output += d.toString(); });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    children.delete(child);
    resolve(code ?? 128 + (signal === "SIGTERM" ? 15 : signal === "SIGINT" ? 2 : 9));
  }));
  return child;
}

async function stop(child, signal = "SIGTERM") {
  if (!child || !children.has(child)) {
    return child ? child.exited : undefined;
  }
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
  const timeout = sleep(5000).then(() => "timeout");
  if ((await Promise.race([child.exited, timeout])) === "timeout") {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  return child.exited;
}

export async function waitFor(what, predicate, timeoutMs = 20000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(everyMs);
  }
}

function waitForOutput(child, pattern, timeoutMs = 20000, from = 0) {
  return waitFor(`${pattern} in:\n${child.output.slice(-2000)}`, () => {
    if (!children.has(child) && !pattern.test(child.output.slice(from))) {
      throw new Error(`process ended before ${pattern}:\n${child.output.slice(-2000)}`);
    }
    return child.output.slice(from).match(pattern);
  }, timeoutMs);
}

export class XServer {
  static async start({ width = 1024, height = 768 } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "ovane-xvfb-"));
    const fdFile = join(dir, "display");
    const fd = openSync(fdFile, "w");
    const child = start("Xvfb", ["-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
      `${width}x${height}x24`], { stdio: ["ignore", "pipe", "pipe", fd] });
    const number = await waitFor("Xvfb's display number", () => {
      const text = readFileSync(fdFile, "utf8").trim();
      return text.length > 0 && text;
    }, 20000);
    const x = new XServer(child, `:${number}`, dir);
    await waitFor("Xvfb to answer", () => x.run(["xdpyinfo"]).status === 0, 20000);
    return x;
  }

  constructor(child, display, dir) {
    this.child = child;
    this.display = display;
    this.dir = dir;
    this.clients = [];
  }

  env() {
    return { ...process.env, DISPLAY: this.display };
  }

  run(args, input) {
    return spawnSync(args[0], args.slice(1), { env: this.env(), encoding: "utf8", input, timeout: 10000 });
  }

  // An X client left running until stop().
  client(args) {
    const child = start(args[0], args.slice(1), { env: this.env() });
    this.clients.push(child);
    return child;
  }

  async stop() {
    for (const c of this.clients) {
      await stop(c);
    }
    await stop(this.child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Relay {
  static async start(args = []) {
    const child = start(join(buildDir, "tools", "ovane-dev-relay"),
        ["--host", "127.0.0.1", "--port", "0", ...args]);
    const agent = await waitForOutput(child, /^relay: (\S+)$/m);
    const console = await waitForOutput(child, /^console: (\S+)$/m);
    return new Relay(child, agent[1], console[1]);
  }

  constructor(child, agentUrl, consoleUrl) {
    this.child = child;
    this.agentUrl = agentUrl;
    this.consoleUrl = consoleUrl;
  }

  stop() {
    return stop(this.child);
  }
}

// The agent's terminal front end: it wants a terminal, which script(1) gives it.
export class Agent {
  // `env` adds to the environment (a private keychain for an enrolment, say).
  static start(x, relay, env = {}) {
    const home = mkdtempSync(join(tmpdir(), "ovane-agent-"));
    const program = join(buildDir, "app", "ovane-vozada");
    const child = start("script", ["-qfec", `exec ${program} --terminal`, "/dev/null"], {
      env: { ...x.env(), OVANE_VAVIRI_RELAY: relay.agentUrl, TERM: "dumb", ...env },
    });
    const agent = new Agent(child, home);
    return agent;
  }

  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.mark = 0;
  }

  get output() {
    return this.child.output;
  }

  // Waits for a pattern printed after the last answer.
  async expect(pattern, timeoutMs = 30000) {
    return waitForOutput(this.child, pattern, timeoutMs, this.mark);
  }

  async settle(quietMs = 400) {
    let length = -1;
    let since = Date.now();
    while (Date.now() - since < quietMs) {
      if (this.output.length !== length) {
        length = this.output.length;
        since = Date.now();
      }
      await sleep(50);
    }
  }

  // Types an answer once the screen has settled.
  async answer(text) {
    await this.settle();
    this.type(text);
  }

  type(text) {
    this.mark = this.child.output.length;
    this.child.stdin.write(`${text}\r`);
  }

  // Answers the choice `label` and waits for `next`. The front end drops what was typed while
  // it redraws a screen, so an answer that changed nothing is given again.
  async choose(label, next, timeoutMs = 30000) {
    await this.expect(new RegExp(`(\\d) — ${label}`));
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      // Screens are redrawn as the agent's state moves (and their numbers with them): answer
      // the latest one, once the output has settled.
      await this.settle();
      const all = [...this.output.slice(this.mark).matchAll(new RegExp(`(\\d) — ${label}`, "g"))];
      this.type(all.at(-1)[1]);
      try {
        return await this.expect(next, 3000);
      } catch (e) {
        if (Date.now() > deadline || !/timed out/.test(e.message)) {
          throw e;
        }
      }
    }
  }

  // Asks for a code and returns it.
  async askForCode() {
    await this.expect(/C'est autorisé. Votre écran ne sera partagé/);
    await this.choose("Demander un code de séance", /Nous demandons un code|Lisez ce code/);
    const code = await this.expect(/Lisez ce code à votre interlocuteur\r?\n(\d{6})/);
    return code[1];
  }

  async words() {
    const m = await this.expect(/Les quatre mots de cette séance\r?\n([^\r\n]+)/);
    return m[1].trim();
  }

  async stop() {
    const status = await stop(this.child);
    rmSync(this.home, { recursive: true, force: true });
    return status;
  }
}

export const chromiumArgs = ["--no-sandbox", "--disable-gpu", "--disable-quic",
  "--disable-background-networking", "--disable-component-update", "--no-first-run",
  "--no-default-browser-check", "--disable-dev-shm-usage"];

export async function openBrowser({ width = 1280, height = 800, ignoreHTTPSErrors = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "ovane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    viewport: { width, height },
    locale: "fr-FR",
    ignoreHTTPSErrors,
  });
  context.profile = profile;
  context.closeAll = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

export async function screenshot(page, name) {
  const file = join(artefacts, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The console's whole road to a shared picture: join by code, the words, the person confirms.
export async function joinAndShare(page, relay, agent, { operator = "Camille Technicienne" } = {}) {
  const code = await agent.askForCode();
  await page.goto(relay.consoleUrl);
  await page.fill("#operator", operator);
  await page.fill("#code", code);
  await page.click("#join-button");
  await page.waitForSelector("#verify:not([hidden])");
  const consoleWords = (await page.textContent("#words")).trim();
  const agentWords = await agent.words();
  return { code, consoleWords, agentWords };
}

export async function confirmAndWaitForPicture(page, agent) {
  await agent.choose("Ce sont bien ces quatre mots", /Votre écran est partagé/);
  await page.waitForSelector("#screen:not([hidden])", { timeout: 20000 });
  await waitFor("a decoded picture", async () =>
    (await page.evaluate(() => window.ovaneConsole.video()?.pictures ?? 0)) > 0, 20000);
}

// The colour of one picture pixel on the console's canvas, in the picture's own coordinates.
export function canvasPixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const canvas = document.getElementById("picture");
    const d = canvas.getContext("2d").getImageData(px, py, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y]);
}

// Where a display point lies on the page, through the canvas as it is shown.
export function pagePoint(page, x, y) {
  return page.evaluate(([px, py]) => {
    const canvas = document.getElementById("picture");
    const r = canvas.getBoundingClientRect();
    return { x: r.left + ((px + 0.5) * r.width) / canvas.width, y: r.top + ((py + 0.5) * r.height) / canvas.height };
  }, [x, y]);
}

export function near(a, b, tolerance = 24) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

export { sleep, writeFileSync };
