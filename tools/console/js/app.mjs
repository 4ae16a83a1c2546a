// The console page: joining, the words, the picture and the technician's controls.
import { keyCodes, modifiersOf } from "./keys.mjs";
import {
  MsgType, PointerAction, jsonPayload, keyPayload, maxClipboardBytes, pointerPayload, utf8Encode,
} from "./protocol.mjs";
import { ConsoleSession } from "./session.mjs";
import { cleanName, endingMessage, formatBitrate, formatBytes } from "./texts.mjs";
import { VideoView } from "./video.mjs";
import { loadWordList, separator } from "./words.mjs";

const $ = (id) => document.getElementById(id);
const panels = ["join", "verify", "screen", "ended"];

let session = null;
let view = null;
let media = null;       // the latest MEDIA_CONFIG
let displays = [];
const held = new Set();  // keys pressed here and not yet released
let heldButtons = 0;
let delayBase = null;    // smallest (arrival - capture time) seen: the link's own offset
const delays = [];       // per picture, ms, for the strip and for measurements
let lastDelay = null;
let hostsTimer = null;

function show(panel) {
  for (const p of panels) {
    $(p).hidden = p !== panel;
  }
  $("session-words").hidden = panel !== "screen";
}

function notice(text) {
  $("notice").textContent = text || "";
}

// -- joining ------------------------------------------------------------------------------------

function token() {
  return $("token").value.trim();
}

async function refreshHosts() {
  let list;
  try {
    const res = await fetch("api/console/hosts", {
      cache: "no-store", headers: token() ? { "X-Operator-Token": token() } : {},
    });
    if (res.status === 401) {
      $("token-row").hidden = false;
      return;
    }
    if (!res.ok) {
      return;
    }
    list = await res.json();
  } catch {
    return;  // the relay may be restarting; the next poll tells
  }
  if (!Array.isArray(list)) {
    return;
  }
  const ul = $("host-list");
  const open = new Map([...ul.children].map((li) => [li.dataset.id, li]));
  const seen = new Set();
  for (const host of list.slice(0, 100)) {
    if (!host || typeof host.id !== "string") {
      continue;
    }
    seen.add(host.id);
    if (open.has(host.id)) {
      continue;  // keep what the technician is typing
    }
    const li = $("host-item").content.firstElementChild.cloneNode(true);
    li.dataset.id = host.id;
    li.querySelector(".host-name").textContent = cleanName(host.name) || "(poste sans nom)";
    if (host.force_allowed === true) {
      li.querySelector(".force").hidden = false;
      li.querySelector(".forced").addEventListener("change", (e) => {
        li.querySelector(".reason").hidden = !e.target.checked;
      });
    }
    li.querySelector(".join-host").addEventListener("click", () => {
      const forced = host.force_allowed === true && li.querySelector(".forced").checked;
      const reason = li.querySelector(".reason-text").value.trim();
      if (forced && !reason) {
        notice("Une séance sans consentement demande un motif, que la personne verra.");
        return;
      }
      join({ host: host.id, forced, reason });
    });
    ul.append(li);
  }
  for (const [id, li] of open) {
    if (!seen.has(id)) {
      li.remove();
    }
  }
  $("hosts-empty").hidden = ul.children.length > 0;
}

async function join(target) {
  const operator = $("operator").value.trim();
  if (!operator) {
    notice("Indiquez votre nom : la personne le verra avant d'accepter.");
    $("operator").focus();
    return;
  }
  if (!target.host && !/^[0-9]{6}$/.test(target.code)) {
    notice("Le code de séance compte exactement six chiffres.");
    $("code").focus();
    return;
  }
  localStorage.setItem("operator", operator);
  notice("");
  let words;
  try {
    words = await loadWordList();
  } catch (e) {
    notice(`Impossible de préparer la séance : ${e.message}.`);
    return;
  }
  $("join-button").disabled = true;
  clearInterval(hostsTimer);
  session = new ConsoleSession({ ...target, operator, token: token() }, words);
  session.addEventListener("words", (e) => onWords(e.detail));
  session.addEventListener("mediaconfig", (e) => onMediaConfig(e.detail));
  session.addEventListener("video", (e) => onVideo(e.detail));
  session.addEventListener("stats", (e) => onStats(e.detail));
  session.addEventListener("ended", (e) => onEnded(e.detail));
  notice("Connexion au relais…");
  try {
    await session.start(window.location);
  } catch (e) {
    onEnded({ error: null, code: 0, startError: e });
  }
}

function onWords({ words, displays: list }) {
  notice("");
  displays = list;
  // Lines may break between words, never between a word and its dot.
  const parts = words.split(separator);
  $("words").replaceChildren(...parts.flatMap((word, i) => {
    const span = document.createElement("span");
    span.textContent = i < parts.length - 1 ? `${word} \u00b7` : word;
    return i < parts.length - 1 ? [span, " "] : [span];
  }));
  $("session-words").textContent = words;
  $("verify-status").textContent = "En attente de la confirmation de la personne…";
  const select = $("display");
  select.replaceChildren();
  for (const d of list) {
    const option = document.createElement("option");
    option.value = String(d.id);
    option.textContent = `${cleanName(d.name) || "Écran " + d.id} (${d.w} × ${d.h})`;
    select.append(option);
  }
  select.disabled = list.length < 2;
  show("verify");
}

// -- picture ------------------------------------------------------------------------------------

// Samples that arrive while the browser is asked whether it can decode the first stream.
let early = null;

function onVideo(sample) {
  if (early) {
    if (early.length < 600) {
      early.push(sample);
    }
    return;
  }
  view?.decode(sample);
}

async function onMediaConfig(config) {
  media = config;
  if (!view) {
    early = [];
    const supported = await VideoView.supported(config);
    if (!session || session.state === "ended") {
      early = null;
      return;
    }
    if (!supported) {
      early = null;
      session.fail(new Error(`ce navigateur ne sait pas décoder ${config.codec}`));
      return;
    }
    view = new VideoView($("picture"), {
      onNeedKeyframe: () => session?.send(MsgType.reqKeyframe, new Uint8Array(0)),
      onPicture: (timestamp) => onPicture(timestamp),
      onError: () => notice("Image illisible : une image complète est redemandée au poste."),
    });
    show("screen");
    $("picture").focus();
  }
  $("display").value = String(config.display);
  delayBase = null;
  view.configure(config);
  if (early) {
    const waiting = early;
    early = null;
    for (const sample of waiting) {
      view.decode(sample);
    }
  }
  fitCanvas();
}

function monotonicNowMicros() {
  // Set by a benchmark that knows this machine's monotonic clock, against which the agent stamps
  // its pictures; otherwise only the change of delay can be known.
  const offset = window.ovaneMonotonicOffsetMicros;
  const wall = (performance.timeOrigin + performance.now()) * 1000;
  return offset === undefined ? null : wall - offset;
}

function onPicture(timestamp) {
  const now = monotonicNowMicros();
  let delay;
  if (now !== null) {
    delay = (now - timestamp) / 1000;
  } else {
    const offset = (performance.timeOrigin + performance.now()) * 1000 - timestamp;
    delayBase = delayBase === null ? offset : Math.min(delayBase, offset);
    delay = (offset - delayBase) / 1000;
  }
  lastDelay = delay;
  delays.push(delay);
  if (delays.length > 20000) {
    delays.splice(0, 10000);
  }
  if (view.pictures === 1 || $("picture").dataset.size !== `${view.width}x${view.height}`) {
    $("picture").dataset.size = `${view.width}x${view.height}`;
    fitCanvas();
  }
}

function fitCanvas() {
  const canvas = $("picture");
  const stage = $("stage").getBoundingClientRect();
  const w = canvas.width;
  const h = canvas.height;
  if (!w || !h || !stage.width || !stage.height) {
    return;
  }
  const scale = Math.min(stage.width / w, stage.height / h);
  canvas.style.width = `${Math.floor(w * scale)}px`;
  canvas.style.height = `${Math.floor(h * scale)}px`;
}

function onStats(s) {
  $("s-fps").textContent = String(s.fps);
  $("s-bitrate").textContent = formatBitrate(s.bitrate);
  const rtt = session?.rttMs;
  $("s-rtt").textContent = rtt === null || rtt === undefined ? `${s.rttMS} ms`
                                                              : `${Math.round(rtt)} ms`;
  $("s-queue").textContent = formatBytes(s.queueBytes);
  $("s-dropped").textContent = String(s.dropped);
  $("s-decode").textContent = view ? String(view.queueSize()) : "–";
  $("s-delay").textContent = lastDelay === null ? "–" : `${Math.round(lastDelay)} ms`;
  $("s-size").textContent = view && view.width ? `${view.width} × ${view.height}` : "–";
}

// -- control ------------------------------------------------------------------------------------

// The display's point under the pointer, normalised to 0…65535 as the agent maps it back.
function normalised(event) {
  const canvas = $("picture");
  const rect = canvas.getBoundingClientRect();
  const fx = Math.min(Math.max((event.clientX - rect.left) / rect.width, 0), 0.999999);
  const fy = Math.min(Math.max((event.clientY - rect.top) / rect.height, 0), 0.999999);
  const d = displays.find((x) => x.id === media?.display);
  const pw = d ? Math.round(d.w / (d.scale || 1)) : canvas.width;
  const ph = d ? Math.round(d.h / (d.scale || 1)) : canvas.height;
  const px = Math.floor(fx * pw);
  const py = Math.floor(fy * ph);
  return {
    x: pw > 1 ? Math.round((px * 65535) / (pw - 1)) : 0,
    y: ph > 1 ? Math.round((py * 65535) / (ph - 1)) : 0,
  };
}

function sendPointer(event, action, extra = {}) {
  if (!media) {
    return;
  }
  const { x, y } = normalised(event);
  heldButtons = action === PointerAction.scroll ? heldButtons : (event.buttons & 0x07);
  session.send(MsgType.pointer,
      pointerPayload({ x, y, buttons: heldButtons, action, ...extra }));
}

let pendingMove = null;
function setupPointer() {
  const canvas = $("picture");
  canvas.addEventListener("pointermove", (e) => {
    // One move per displayed frame is plenty.
    if (!pendingMove) {
      requestAnimationFrame(() => {
        const m = pendingMove;
        pendingMove = null;
        if (m) {
          sendPointer(m, PointerAction.move);
        }
      });
    }
    pendingMove = e;
  });
  canvas.addEventListener("pointerdown", (e) => {
    canvas.focus();
    canvas.setPointerCapture(e.pointerId);
    pendingMove = null;
    sendPointer(e, PointerAction.down);
    e.preventDefault();
  });
  canvas.addEventListener("pointerup", (e) => {
    pendingMove = null;
    sendPointer(e, PointerAction.up);
    e.preventDefault();
  });
  canvas.addEventListener("contextmenu", (e) => e.preventDefault());
  let wheelX = 0;
  let wheelY = 0;
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    // Lines: one notch is about 100 pixels in this browser.
    const perLine = e.deltaMode === 1 ? 1 : e.deltaMode === 2 ? 1 / 20 : 100;
    wheelX += e.deltaX / perLine;
    wheelY += e.deltaY / perLine;
    const lx = Math.trunc(wheelX);
    const ly = Math.trunc(wheelY);
    if (lx === 0 && ly === 0) {
      return;
    }
    wheelX -= lx;
    wheelY -= ly;
    sendPointer(e, PointerAction.scroll, {
      scrollX: Math.max(-32, Math.min(32, lx)), scrollY: Math.max(-32, Math.min(32, ly)),
    });
  }, { passive: false });
}

function keyTarget() {
  return session && media && (document.activeElement === $("picture") || document.fullscreenElement);
}

function setupKeyboard() {
  document.addEventListener("keydown", (e) => {
    if (!keyTarget()) {
      return;
    }
    if (!keyCodes.has(e.code)) {
      return;  // the agent has no such key
    }
    e.preventDefault();
    held.add(e.code);
    session.send(MsgType.key, keyPayload(true, modifiersOf(e), e.code));
  });
  document.addEventListener("keyup", (e) => {
    if (!keyTarget() || !keyCodes.has(e.code)) {
      return;
    }
    e.preventDefault();
    held.delete(e.code);
    session.send(MsgType.key, keyPayload(false, modifiersOf(e), e.code));
  });
  // A key held while the page loses the keyboard would stay down on the other side.
  const releaseAll = () => {
    for (const code of held) {
      session?.send(MsgType.key, keyPayload(false, 0, code));
    }
    held.clear();
  };
  window.addEventListener("blur", releaseAll);
  $("picture").addEventListener("blur", releaseAll);
}

async function sendClipboardText(text) {
  const bytes = utf8Encode(text).length;
  if (bytes > maxClipboardBytes) {
    notice(`Texte trop long pour le presse-papiers du poste : ${bytes} octets, la limite est ` +
        `de ${maxClipboardBytes} octets.`);
    return;
  }
  if (await session.send(MsgType.clipboard, utf8Encode(text))) {
    const preview = text.length > 60 ? `${text.slice(0, 60)}…` : text;
    notice(`Presse-papiers envoyé au poste (${bytes} octets) : « ${preview} ». ` +
        "La personne peut le coller ; le sien lui sera rendu à la fin.");
    $("clipboard-box").hidden = true;
  }
}

function setupToolbar() {
  $("display").addEventListener("change", (e) => {
    const id = Number(e.target.value);
    if (Number.isInteger(id) && id >= 0 && id <= 255) {
      session?.send(MsgType.setDisplay, new Uint8Array([id]));
      notice("Changement d'écran demandé…");
    }
  });
  $("quality").addEventListener("change", (e) => {
    const [bitrate, fps] = e.target.value.split("/").map(Number);
    session?.send(MsgType.setQuality, jsonPayload({ max_bitrate: bitrate, max_fps: fps }));
  });
  $("send-clipboard").addEventListener("click", async () => {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      $("clipboard-box").hidden = false;
      $("clipboard-text").focus();
      notice("Le navigateur ne donne pas votre presse-papiers : collez le texte ci-dessous.");
      return;
    }
    await sendClipboardText(text);
  });
  $("clipboard-send-text").addEventListener("click", () => sendClipboardText($("clipboard-text").value));
  $("fullscreen").addEventListener("click", async () => {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
      return;
    }
    try {
      await document.documentElement.requestFullscreen({ navigationUI: "hide" });
      // Shortcuts such as Alt+Tab or Échap reach the shared screen only under Keyboard Lock.
      await navigator.keyboard?.lock?.();
    } catch {
      notice("Le plein écran a été refusé par le navigateur.");
    }
    $("picture").focus();
  });
  document.addEventListener("fullscreenchange", () => {
    $("fullscreen").textContent = document.fullscreenElement ? "Quitter le plein écran" : "Plein écran";
    setTimeout(fitCanvas, 50);
  });
  $("end").addEventListener("click", () => session?.end());
  $("cancel").addEventListener("click", () => session?.end());
  $("again").addEventListener("click", () => {
    show("join");
    $("join-button").disabled = false;
    startHostPolling();
  });
  window.addEventListener("resize", fitCanvas);
}

function onEnded(detail) {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  }
  view?.close();
  view = null;
  media = null;
  early = null;
  held.clear();
  const { title, text } = detail.startError
      ? { title: "Séance impossible", text: `Ce navigateur ne peut pas ouvrir la séance (${detail.startError.message}).` }
      : endingMessage(detail);
  $("ended-title").textContent = title;
  $("ended-message").textContent = text;
  notice("");
  show("ended");
  document.body.dataset.ending = String(detail.code ?? "");
}

function startHostPolling() {
  refreshHosts();
  clearInterval(hostsTimer);
  hostsTimer = setInterval(refreshHosts, 3000);
}

// What tests and benchmarks read from the page.
window.ovaneConsole = {
  state: () => session?.state ?? "idle",
  words: () => session?.words ?? null,
  video: () => view ? {
    pictures: view.pictures, skipped: view.skipped, errors: view.errors, maxQueue: view.maxQueue,
    queue: view.queueSize(), width: view.width, height: view.height, display: media?.display,
  } : null,
  delays: () => delays.slice(),
};

function init() {
  $("operator").value = localStorage.getItem("operator") || "";
  if (window.location.protocol === "https:") {
    $("token-row").hidden = false;
  }
  $("join-form").addEventListener("submit", (e) => {
    e.preventDefault();
    join({ code: $("code").value.trim() });
  });
  $("token").addEventListener("change", refreshHosts);
  setupPointer();
  setupKeyboard();
  setupToolbar();
  if (typeof VideoDecoder === "undefined" || !globalThis.crypto?.subtle) {
    notice("Ce navigateur ne sait pas décoder l'image ou chiffrer la séance (WebCodecs, " +
        "WebCrypto) : utilisez un Chromium récent, sur 127.0.0.1 ou en https.");
  }
  show("join");
  startHostPolling();
  (document.getElementById($("operator").value ? "code" : "operator")).focus();
}

init();
