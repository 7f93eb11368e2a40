// Real pieces for the phone web app's tests: glimmerdock-relay serving the
// built app on loopback, glimmerdock-headless as the computer (a throw-away
// home folder, spoken to in JSON lines), and Debian's chromium driven by
// playwright-core as a phone: a 390×844 touch screen.

import { spawn, execFile } from "node:child_process";
import net from "node:net";
import { mkdtemp, mkdir, writeFile, readFile, readdir, rm } from "node:fs/promises";
import { createInterface } from "node:readline";
import { once } from "node:events";
import { tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { makeHome, startBackend } from "../page/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, "../..");
const buildDir = process.env.GLIMMERDOCK_BUILD_DIR || path.join(sourceDir, "build/release");
const require = createRequire(path.join(sourceDir, "phone-web/package.json"));
export const { chromium } = require("playwright-core");
export const { WebSocket, WebSocketServer } = require("ws");

export const relayBinary = process.env.GLIMMERDOCK_RELAY || path.join(buildDir, "tools/relay/glimmerdock-relay");
export const artifactDir = process.env.PHONEWEB_ARTIFACT_DIR || path.join(buildDir, "test-artifacts/phone-web");
const run = promisify(execFile);

// The value of one series of a relay's /metrics (name and labels as the
// relay writes them), or null when it has none.
export async function relayMetric(relay, series) {
  const text = await (await fetch(new URL("metrics", relay.appUrl))).text();
  const line = text.split("\n").find((l) => l.startsWith(series + " "));
  return line === undefined ? null : Number(line.slice(series.length + 1));
}

export async function startRelay(listen = "127.0.0.1:0") {
  const child = spawn(relayBinary, ["--listen", listen], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => (log += chunk));
  const [url] = await once(createInterface({ input: child.stdout }), "line");
  return {
    url,
    // The app, on the same port as the WebSocket endpoint.
    appUrl: url.replace(/^ws:/, "http:").replace(/\/ws$/, "/"),
    log: () => log,
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

// glimmerdock-headless over JSON lines: call(method, ...args) and the events
// it sent.
export function computer(profile) {
  const backend = startBackend(profile);
  const replies = new Map();
  const events = [];
  let nextId = 1;
  createInterface({ input: backend.child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.event) events.push(message);
    else replies.get(message.id)?.(message);
  });
  return {
    profile,
    events,
    backend,
    call(method, ...args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        replies.set(id, (reply) => {
          replies.delete(id);
          if ("error" in reply) reject(new Error(`${method}: ${reply.error}`));
          else resolve(reply.result);
        });
        backend.child.stdin.write(JSON.stringify({ id, method, args }) + "\n");
      });
    },
    stop: () => backend.stop(),
  };
}

// A computer with its relay set and its own home folder; computers that
// run side by side need receiver IDs of their own.
export async function startComputer(relayUrl, { confirmMode = "auto", receiverId = "ab".repeat(32) } = {}) {
  const profile = await makeHome({ relayUrl, confirmMode });
  const state = await profile.readState();
  await writeFile(profile.stateFile, JSON.stringify({ ...state, receiverId }));
  const desk = computer(profile);
  return {
    ...desk,
    async savedFiles() {
      const names = await readdir(profile.destination).catch(() => []);
      return Promise.all(
        names.filter((n) => !n.startsWith(".")).sort().map(async (n) => ({ name: n, bytes: await readFile(path.join(profile.destination, n)) })),
      );
    },
    async close() {
      const status = await desk.stop();
      await profile.remove();
      return status;
    },
  };
}

// Starts a pairing on the computer; gives the QR image and the code's text.
export async function startPairing(desk, name = "Studio PC") {
  const info = await desk.call("StartPairing", name);
  const png = path.join(desk.profile.home, `qr-${Math.random().toString(16).slice(2)}.png`);
  await writeFile(png, Buffer.from(info.qrCodePngBase64, "base64"));
  const { stdout } = await run("zbarimg", ["--raw", "-q", png]);
  return { png, text: stdout.trim() };
}

// A fake camera for Chromium: a Y4M video whose frames show the QR image on
// white, centred.
export async function fakeCameraFile(png, dir) {
  const width = 640;
  const height = 480;
  const size = 320;
  const { stdout } = await run("convert", [png, "-resize", `${size}x${size}!`, "-depth", "8", "gray:-"], {
    encoding: "buffer",
    maxBuffer: 1 << 20,
  });
  const luma = Buffer.alloc(width * height, 235);
  const x0 = (width - size) / 2;
  const y0 = (height - size) / 2;
  for (let y = 0; y < size; y++) stdout.copy(luma, (y0 + y) * width + x0, y * size, (y + 1) * size);
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from("FRAME\n"), luma, chroma]);
  const file = path.join(dir, "camera.y4m");
  await writeFile(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`), frame, frame]));
  return file;
}

const phoneUserAgent =
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36";

// A phone: headless chromium with a 390×844 touch screen. `args` adds
// command-line switches (the fake camera); `serviceWorkers: "allow"` lets
// the app's worker run.
export async function launchPhone({ args = [], permissions = [], serviceWorkers = "block" } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking", ...args],
  });
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    userAgent: phoneUserAgent,
    permissions,
    // The service worker would answer from its cache; most tests want the
    // relay's own answers.
    serviceWorkers,
  });
  return {
    browser,
    context,
    async open(url) {
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(error));
      await page.goto(url);
      await page.waitForSelector("body[data-ready=true]");
      return { page, errors };
    },
    close: () => browser.close(),
  };
}

export async function screenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, name + ".png") });
}

export async function tempDir(prefix) {
  const dir = await mkdtemp(path.join(tmpdir(), prefix));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// Resolves once check() holds, looking again every 20 ms.
export async function until(check) {
  while (!(await check())) await new Promise((resolve) => setTimeout(resolve, 20));
}

// Pairs the open app with `desk` by pasting the code; gives the code's text.
export async function pairByPaste(page, desk, phoneName = "Test phone") {
  const { text } = await startPairing(desk);
  await page.click("#pair-start");
  await page.click("#paste-toggle");
  await page.fill("#paste-text", text);
  await page.click("#paste-use");
  await page.fill("#phone-name", phoneName);
  await page.click("#pair-button");
  await page.waitForSelector("#paired-view:not([hidden])");
  await page.click("#paired-done");
  return text;
}

// The upload rows as { name, state } texts.
export function uploads(page) {
  return page.$$eval("#uploads > li", (items) =>
    items.map((li) => ({ name: li.querySelector(".upload-name").textContent, state: li.querySelector(".upload-state").textContent })),
  );
}

// The upload state of the row named `name` as the outbox keeps it ("sent",
// "waiting", ...), which tells states apart that show the same text.
export function uploadState(page, name) {
  return page.$$eval(
    "#uploads > li",
    (items, n) => items.find((li) => li.querySelector(".upload-name").textContent === n)?.dataset.state ?? null,
    name,
  );
}

export function waitUploadState(page, name, state) {
  return page.waitForFunction(
    ([n, s]) => [...document.querySelectorAll("#uploads > li")].some(
      (li) => li.querySelector(".upload-name").textContent === n && li.querySelector(".upload-state").textContent === s,
    ),
    [name, state],
    { timeout: 30_000 },
  );
}

// One HTTP/1.1 exchange over a fresh TCP connection: `head` (request line
// and headers, without the blank line) and `body`, of which only the first
// `send` bytes go out; the answer is read until the relay closes the
// connection. Gives the status, the headers (lower-case names) and the body.
export function rawRequest(url, head, { body = Buffer.alloc(0), send = body.length } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), hostname);
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    // The relay may close with the request's last bytes unread: a reset.
    socket.on("error", (error) => (error.code === "ECONNRESET" ? socket.destroy() : reject(error)));
    socket.on("close", () => {
      const answer = Buffer.concat(chunks);
      const end = answer.indexOf("\r\n\r\n");
      if (end < 0) {
        reject(new Error(`no answer: ${answer.toString("latin1")}`));
        return;
      }
      const [statusLine, ...lines] = answer.subarray(0, end).toString("latin1").split("\r\n");
      const headers = {};
      for (const line of lines) {
        const colon = line.indexOf(":");
        const name = line.slice(0, colon).trim().toLowerCase();
        headers[name] = headers[name] === undefined ? line.slice(colon + 1).trim() : `${headers[name]}, ${line.slice(colon + 1).trim()}`;
      }
      resolve({ status: Number(statusLine.split(" ")[1]), headers, body: answer.subarray(end + 4) });
    });
    socket.write(head + "\r\n\r\n");
    if (send > 0) socket.write(body.subarray(0, send));
  });
}
