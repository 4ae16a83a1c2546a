// The technician's console at 1920x1080, 30 pictures per second of full motion, for 60 s:
// Debian's Chromium decodes what the real agent sends through the development relay. Reports
// the decoder's queue, pictures per second and each picture's delay from the agent's capture to
// its drawing on the canvas, by 10-second window (a growing delay shows there). Run by hand,
// from the repository, after a build (the release preset is what the figures are for):
//   OVANE_BUILD_DIR=build/release scripts/test-env node bench/console_browser.mjs [SECONDS]
import {
  Agent, Relay, XServer, confirmAndWaitForPicture, joinAndShare, openBrowser, screenshot, sleep,
} from "../tests/browser/harness.mjs";

const seconds = Number(process.argv[2] || 60);

function percentile(values, p) {
  if (!values.length) {
    return NaN;
  }
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(Math.ceil((p / 100) * sorted.length), 1) - 1];
}

const x = await XServer.start({ width: 1920, height: 1080 });
// Full motion: a busy test picture scrolled sideways a little every frame, 30 times a second.
x.client(["ffplay", "-loglevel", "error", "-an", "-noborder", "-fs", "-f", "lavfi", "-i",
  "testsrc2=s=1920x1080:r=30,scroll=h=0.004"]);
const relay = await Relay.start();
const agent = Agent.start(x, relay);
const browser = await openBrowser({ width: 1920, height: 1080 });
const page = await browser.newPage();
const samples = [];
try {
  await joinAndShare(page, relay, agent);
  // The agent stamps each picture with this machine's monotonic clock: give the page the offset
  // between it and the wall clock, so that it can tell each picture's whole delay.
  const monoMicros = Number(process.hrtime.bigint() / 1000n);
  const offset = Date.now() * 1000 - monoMicros;
  await page.evaluate((o) => { window.ovaneMonotonicOffsetMicros = o; }, offset);
  await confirmAndWaitForPicture(page, agent);
  await sleep(2000);  // past the first key frame
  const start = await page.evaluate(() => window.ovaneConsole.delays().length);
  for (let i = 0; i < seconds; i++) {
    await sleep(1000);
    samples.push(await page.evaluate(() => ({
      video: window.ovaneConsole.video(), fps: document.getElementById("s-fps").textContent,
      dropped: document.getElementById("s-dropped").textContent,
      queue: document.getElementById("s-queue").textContent,
    })));
  }
  await screenshot(page, "bench-console-1080p");
  const delays = (await page.evaluate(() => window.ovaneConsole.delays())).slice(start);
  const first = samples[0].video;
  const last = samples.at(-1).video;
  const windows = [];
  const perWindow = Math.ceil(delays.length / Math.max(1, Math.round(seconds / 10)));
  for (let i = 0; i < delays.length; i += perWindow) {
    const w = delays.slice(i, i + perWindow);
    windows.push({ p50: +percentile(w, 50).toFixed(1), p95: +percentile(w, 95).toFixed(1),
      max: +percentile(w, 100).toFixed(1) });
  }
  const queues = samples.map((s) => s.video.queue);
  console.log(JSON.stringify({
    seconds,
    size: `${last.width}x${last.height}`,
    pictures_per_second: +((last.pictures - first.pictures) / (seconds - 1)).toFixed(1),
    agent_fps_reported: samples.map((s) => Number(s.fps)),
    decode_queue: { max_seen_at_decode: last.maxQueue, max_sampled: Math.max(...queues) },
    decode_errors: last.errors,
    skipped_until_key: last.skipped,
    delay_ms: { p50: +percentile(delays, 50).toFixed(1), p95: +percentile(delays, 95).toFixed(1),
      p99: +percentile(delays, 99).toFixed(1), max: +percentile(delays, 100).toFixed(1) },
    delay_ms_by_window: windows,
    agent_dropped_last_second: samples.map((s) => Number(s.dropped)),
  }, null, 1));
} finally {
  await browser.closeAll();
  await agent.stop();
  await relay.stop();
  await x.stop();
}
