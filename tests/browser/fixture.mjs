// The parts a test file shares, started before its tests and stopped after them: an X server
// with the agent on it (when the file names a screen), the relay, and the browser with its page.
// Every file goes the same road, so a part is never left running by one that forgot it.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { Agent, Relay, XServer, openBrowser } from "./harness.mjs";

// Options:
//   screen {width, height}: an X server of that size and the agent on it; without it, no agent
//   background: the root window's colour; monitors: `xrandr --setmonitor` arguments, one list each
//   relayArgs, agentEnv: values, or functions called when the part starts
//   permissions: granted to the console's origin; browser: openBrowser's options
//   prepare, cleanUp: run first and last; skip: when it returns true nothing starts
// `started` receives {x, relay, agent, browser, page} once they run.
export function useParts(options, started) {
  const {
    screen, background, monitors = [], relayArgs = [], agentEnv, permissions, browser: browserOptions,
    prepare, cleanUp, skip,
  } = options;
  const parts = {};
  const valueOf = (v) => (typeof v === "function" ? v() : v);
  before(async () => {
    if (skip?.()) {
      return;
    }
    await prepare?.();
    if (screen) {
      parts.x = await XServer.start(screen);
      for (const args of monitors) {
        assert.equal(parts.x.run(["xrandr", "--setmonitor", ...args]).status, 0);
      }
      if (background) {
        parts.x.run(["xsetroot", "-solid", background]);
      }
    }
    parts.relay = await Relay.start(valueOf(relayArgs));
    if (parts.x) {
      parts.agent = Agent.start(parts.x, parts.relay, valueOf(agentEnv));
    }
    parts.browser = await openBrowser(browserOptions);
    if (permissions) {
      await parts.browser.grantPermissions(permissions,
          { origin: new URL(parts.relay.consoleUrl).origin });
    }
    if (parts.x) {
      parts.page = await parts.browser.newPage();
    }
    started?.(parts);
  });
  after(async () => {
    await parts.browser?.closeAll();
    await parts.agent?.stop();
    await parts.relay?.stop();
    await parts.x?.stop();
    await cleanUp?.();
  });
  return parts;
}
