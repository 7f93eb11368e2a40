// Real pieces for the page tests: a loopback glimmerdock-relay, a
// glimmerdock-headless back end with a throw-away home folder, the bridge
// server in front of it, Debian's chromium driven by playwright-core, and
// glimmerdock-phone for pairings and photos.

import { spawn, execFile } from "node:child_process";
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from "node:fs/promises";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { once } from "node:events";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium, frontendDir } from "./deps.mjs";
import { startBridgeServer } from "./bridge_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, "../..");
const buildDir = process.env.GLIMMERDOCK_BUILD_DIR || path.join(sourceDir, "build/page");

function binary(envName, target) {
  return process.env[envName] || path.join(buildDir, "tools", target.dir, target.name);
}

export const binaries = {
  headless: binary("GLIMMERDOCK_HEADLESS", { dir: "headless", name: "glimmerdock-headless" }),
  relay: binary("GLIMMERDOCK_RELAY", { dir: "relay", name: "glimmerdock-relay" }),
  phone: binary("GLIMMERDOCK_PHONE", { dir: "phone", name: "glimmerdock-phone" }),
};

export const screenshotDir = process.env.PAGE_SCREENSHOT_DIR || path.join(buildDir, "page-screenshots");

const run = promisify(execFile);

// Builds the page once when no build is there yet (a fresh checkout).
export async function ensureBuiltPage() {
  if (!existsSync(path.join(frontendDir, "dist/index.html"))) {
    await run("npm", ["run", "build", "--prefix", frontendDir]);
  }
  return path.join(frontendDir, "dist");
}

export async function startRelay() {
  const child = spawn(binaries.relay, ["--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const [url] = await once(lines, "line");
  return {
    url,
    async stop() {
      child.kill("SIGTERM");
      if (child.exitCode === null) await once(child, "exit");
    },
  };
}

// A home folder with the state file already written, and a notify-send that
// only records its arguments, first on the PATH.
export async function makeHome({ relayUrl, confirmMode = "auto", devices = [], log = [] }) {
  const home = await mkdtemp(path.join(tmpdir(), "glimmerdock-page-"));
  const destination = path.join(home, "Pictures/Glimmerdock");
  await mkdir(path.join(home, ".config/Glimmerdock"), { recursive: true });
  await mkdir(path.join(home, "bin"));
  const notifySend = path.join(home, "bin/notify-send");
  await writeFile(notifySend, `#!/bin/sh\necho "$@" >> "${home}/notify.log"\n`);
  await chmod(notifySend, 0o755);
  const state = {
    receiverId: "ab".repeat(32),
    devices,
    settings: { destinationFolder: destination, confirmMode, relayAddress: relayUrl },
    log,
  };
  await writeFile(path.join(home, ".config/Glimmerdock/config.json"), JSON.stringify(state));
  return {
    home,
    destination,
    receiverId: state.receiverId,
    stateFile: path.join(home, ".config/Glimmerdock/config.json"),
    readState: async () => JSON.parse(await readFile(path.join(home, ".config/Glimmerdock/config.json"), "utf8")),
    remove: () => rm(home, { recursive: true, force: true }),
  };
}

export function startBackend(profile) {
  const env = { ...process.env, HOME: profile.home, PATH: `${profile.home}/bin:${process.env.PATH}` };
  delete env.XDG_CONFIG_HOME;
  // No session bus and no desktop applications: a saved photo opened or
  // shown goes to xdg-open, which a test may fake in the profile's bin/.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_RUNTIME_DIR;
  delete env.XDG_DATA_HOME;
  env.XDG_DATA_DIRS = path.join(profile.home, "no-desktop");
  const child = spawn(binaries.headless, [], { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return {
    child,
    stderr: () => stderr,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
      return child.exitCode;
    },
  };
}

// A fresh profile folder per browser: nothing of one run reaches the next.
export async function launchBrowser() {
  const userDataDir = await mkdtemp(path.join(tmpdir(), "glimmerdock-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 900, height: 700 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

// One running app: relay (shared or own), back end, bridge server and a page
// open in the browser.
export async function openApp(context, { relayUrl, confirmMode, log, devices }) {
  const profile = await makeHome({ relayUrl, confirmMode, log, devices });
  const backend = startBackend(profile);
  const server = await startBridgeServer({
    distDir: await ensureBuiltPage(),
    bridgeScriptPath: path.join(frontendDir, "bridge/bridge.js"),
    backend: backend.child,
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err));
  // Every line the back end sent to the page, parsed.
  const fromBackend = [];
  page.on("websocket", (ws) => ws.on("framereceived", (frame) => fromBackend.push(JSON.parse(frame.payload))));
  await page.goto(server.url);
  return {
    page,
    profile,
    backend,
    pageErrors,
    fromBackend,
    async close() {
      await page.close();
      await server.close();
      const status = await backend.stop();
      await profile.remove();
      return status;
    },
  };
}

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + ".png") });
}

// Runs glimmerdock-phone to the end; resolves with { status, out, err }.
export function phone(args) {
  return new Promise((resolve) => {
    execFile(binaries.phone, args, (error, out, err) => {
      resolve({ status: error ? (error.code ?? 1) : 0, out, err });
    });
  });
}

// Starts glimmerdock-phone without waiting for it (a send that waits for the
// user's review); `done` resolves like phone().
export function phoneInBackground(args) {
  const child = spawn(binaries.phone, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (c) => (out += c));
  child.stderr.on("data", (c) => (err += c));
  const done = once(child, "exit").then(([code]) => ({ status: code, out, err }));
  return { done };
}

// Pairs a phone by decoding the QR code that the page shows.
export async function pairFromPage(page, profile, phoneName) {
  const src = await page.locator("#pairing-qr").getAttribute("src");
  const prefix = "data:image/png;base64,";
  if (!src || !src.startsWith(prefix)) throw new Error("no QR image: " + src);
  const pngPath = path.join(profile.home, "qr.png");
  await writeFile(pngPath, Buffer.from(src.slice(prefix.length), "base64"));
  const statePath = path.join(profile.home, "phone-" + Math.random().toString(16).slice(2) + ".json");
  const result = await phone(["pair", "--qr-png", pngPath, "--name", phoneName, "--state", statePath]);
  return { ...result, statePath };
}

// Resolves once check() holds, looking again every 20 ms.
export async function until(check) {
  while (!(await check())) await new Promise((resolve) => setTimeout(resolve, 20));
}
