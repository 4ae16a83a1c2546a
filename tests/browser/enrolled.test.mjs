// An enrolled machine waiting for help: the console lists it, joins it without a code, and opens
// a forced session with its reason when the machine allows emergency access.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { useParts } from "./fixture.mjs";
import { screenshot, waitFor } from "./harness.mjs";

let relay;
let agent;
let page;
let home;

useParts({
  // A machine of its own: the identity goes to a file keychain in a private directory.
  prepare: () => {
    home = mkdtempSync(join(tmpdir(), "ovane-enrolled-"));
    mkdirSync(join(home, "data"));
  },
  screen: { width: 800, height: 600 },
  background: "#5a3a8a",
  relayArgs: () => ["--pins-file", join(home, "pins.jsonl")],
  agentEnv: () => ({
    XDG_DATA_HOME: join(home, "data"), DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}`,
  }),
  cleanUp: () => rmSync(home, { recursive: true, force: true }),
}, (parts) => ({ relay, agent, page } = parts));

test("enrolled through the console, then joined from the host list in a forced session", async () => {
  const enrolmentCode = "731904";
  await agent.expect(/C'est autorisé. Votre écran ne sera partagé/);
  await agent.choose("Rattacher cet ordinateur", /Code de rattachement à six chiffres \(000000\) :/);
  await agent.answer(enrolmentCode);
  await agent.expect(/tel qu'il apparaîtra chez votre entreprise \[Mon ordinateur\] :/);
  await agent.answer("Poste de Camille");
  await agent.choose("Oui, l'autoriser", /Code accepté/);

  // The ceremony's words, compared through the console.
  await page.goto(relay.consoleUrl);
  await page.fill("#operator", "Camille Technicienne");
  await page.fill("#code", enrolmentCode);
  await page.click("#join-button");
  await page.waitForSelector("#verify:not([hidden])");
  assert.equal((await page.textContent("#words")).trim(), await agent.words());
  await agent.choose("Ce sont bien ces quatre mots — Rattacher cet ordinateur à cette entreprise",
      /Il apparaîtra sous le nom « Poste de Camille »/);
  await agent.choose("Terminer", /Sous le nom : Poste de Camille/);
  await agent.choose("Demander un code de séance", /Cet ordinateur est prêt/);

  // The waiting machine appears in the list; emergency access is offered, with a reason.
  if (!(await page.isHidden("#ended"))) {
    await page.click("#again");
  } else {
    await page.reload();
  }
  const host = page.locator("#host-list li", { hasText: "Poste de Camille" });
  await waitFor("the enrolled host in the list", () => host.count(), 10000, 200);
  await host.locator(".forced").check();
  await host.locator(".join-host").click();
  assert.match(await page.textContent("#notice"), /demande un motif/);
  await host.locator(".reason-text").fill("Panne de messagerie urgente");
  await screenshot(page, "console-enrolled-host");
  await host.locator(".join-host").click();

  await page.waitForSelector("#screen:not([hidden])", { timeout: 20000 });
  await waitFor("a decoded picture", async () =>
    (await page.evaluate(() => window.ovaneConsole.video()?.pictures ?? 0)) > 0, 20000);
  await agent.expect(/Panne de messagerie urgente/);
  await screenshot(page, "console-forced-session");
  await page.click("#end");
  await agent.expect(/Votre interlocuteur a mis fin à la séance/);
});
