// Measures the phone web app against the real relay and back end:
//   1. throughput: 20 photos of 8 MiB from the app to files on disk, against
//      a baseline in the same browser and run: a bare page script that seals
//      the same bytes with WebCrypto and sends them over one WebSocket to the
//      same relay and receiver (goal: app ≥ 0.7 × baseline);
//   2. bytes of the first load, gzip-compressed (goal: ≤ 200 KB);
//   3. time to interactive on the emulated phone at 4× CPU slowdown (≤ 3 s).
// Usage: node bench/phoneweb/phoneweb.mjs [BUILD_DIR]   (default build/release)
import { randomBytes } from "node:crypto";
import { writeFile, rm } from "node:fs/promises";
import { gzipSync } from "node:zlib";
import path from "node:path";

process.env.GLIMMERDOCK_BUILD_DIR ||= path.resolve(process.argv[2] || "build/release");
if (!process.env.GLIMMERDOCK_HEADLESS) {
  process.env.GLIMMERDOCK_HEADLESS = path.join(process.env.GLIMMERDOCK_BUILD_DIR, "tools/headless/glimmerdock-headless");
}
const { startRelay, startComputer, launchPhone, pairByPaste, tempDir, until } = await import("../../tests/phoneweb/harness.mjs");

const count = 20;
const size = 8 << 20;

const relay = await startRelay();
const desk = await startComputer(relay.url);
const phone = await launchPhone();
const temp = await tempDir("glimmerdock-bench-phoneweb-");
try {
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(temp.dir, `IMG_${String(i + 1).padStart(4, "0")}.jpg`);
    await writeFile(file, randomBytes(size));
    files.push(file);
  }
  const { page } = await phone.open(relay.appUrl);
  const codeText = await pairByPaste(page, desk, "Bench phone");
  const saved = async () => (await desk.call("ListTransferLog")).filter((e) => e.status === "received").length;

  // The app: from choosing the files to every photo acknowledged as saved.
  let start = performance.now();
  await page.setInputFiles("#photo-input", files);
  await page.waitForFunction(
    (n) => [...document.querySelectorAll("#uploads .upload-state")].filter((s) => s.textContent === "Received").length === n,
    count,
    { timeout: 600_000, polling: 50 },
  );
  const appSeconds = (performance.now() - start) / 1000;
  await until(async () => (await saved()) === count);

  // The baseline, in a page of the same browser and origin.
  const base = await phone.context.newPage();
  await base.goto(relay.appUrl + "baseline-page");
  await base.setContent(`<input id="f" type="file" multiple>`);
  await base.setInputFiles("#f", files);
  start = performance.now();
  await base.evaluate(async (code) => {
    const { relayUrl, receiverId, sharedSecret } = JSON.parse(code);
    const secret = Uint8Array.from(atob(sharedSecret), (c) => c.charCodeAt(0));
    const ikm = await crypto.subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
    // The pairing agreed on the sealing with the header authenticated.
    const label = new TextEncoder().encode("glimmerdock-photo-v2");
    const ws = new WebSocket(relayUrl);
    await new Promise((resolve) => (ws.onopen = resolve));
    ws.send(JSON.stringify({ type: "register_sender", receiverId }));
    const files = [...document.getElementById("f").files];
    let acked = 0;
    const done = new Promise((resolve) => (ws.onmessage = (e) => ++acked === files.length && resolve()));
    for (const file of files) {
      const nonce = crypto.getRandomValues(new Uint8Array(12));
      const key = await crypto.subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt: nonce, info: label }, ikm, { name: "AES-GCM", length: 256 }, false, ["encrypt"]);
      const header = new TextEncoder().encode(JSON.stringify({ deviceName: "Bench phone", filename: file.name, timestamp: new Date().toISOString(), nonce: btoa(String.fromCharCode(...nonce)), originalSize: file.size }));
      const head = new Uint8Array(4 + header.length);
      new DataView(head.buffer).setUint32(0, header.length);
      head.set(header, 4);
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, additionalData: head }, key, await file.arrayBuffer()));
      const frame = new Uint8Array(head.length + ct.length);
      frame.set(head, 0);
      frame.set(ct, head.length);
      ws.send(frame);
    }
    await done;
    ws.close();
  }, codeText);
  const baseSeconds = (performance.now() - start) / 1000;
  await until(async () => (await saved()) === 2 * count);
  await base.close();

  const mib = (count * size) / (1 << 20);
  console.log(`throughput app      ${(mib / appSeconds).toFixed(1)} MiB/s (${appSeconds.toFixed(2)} s for ${count} × 8 MiB)`);
  console.log(`throughput baseline ${(mib / baseSeconds).toFixed(1)} MiB/s (${baseSeconds.toFixed(2)} s)`);
  console.log(`throughput ratio    ${(baseSeconds / appSeconds).toFixed(2)} (goal ≥ 0.70)`);

  // First load in a fresh context: every response, gzip-compressed.
  const fresh = await phone.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const first = await fresh.newPage();
  const bodies = [];
  first.on("response", (r) => bodies.push(r.body().then((b) => ({ url: r.url(), raw: b.length, gz: gzipSync(b, { level: 9 }).length })).catch(() => null)));
  await first.goto(relay.appUrl);
  await first.waitForSelector("body[data-ready=true]");
  await first.evaluate(() => navigator.serviceWorker.ready.then(() => new Promise((r) => setTimeout(r, 1000))));
  const loaded = (await Promise.all(bodies)).filter(Boolean);
  const gz = loaded.reduce((n, b) => n + b.gz, 0);
  const raw = loaded.reduce((n, b) => n + b.raw, 0);
  console.log(`first load          ${(gz / 1000).toFixed(1)} KB gzip (${(raw / 1000).toFixed(1)} KB as sent, ${loaded.length} responses; goal ≤ 200 KB gzip)`);
  await fresh.close();

  // Time to interactive at 4× CPU slowdown: navigation start to the app's
  // handlers being in place (body[data-ready]), cold cache.
  const slow = await phone.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, serviceWorkers: "block" });
  const slowPage = await slow.newPage();
  const cdp = await slow.newCDPSession(slowPage);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
  await slowPage.goto(relay.appUrl);
  await slowPage.waitForSelector("body[data-ready=true]");
  const tti = await slowPage.evaluate(() => performance.now());
  console.log(`time to interactive ${(tti / 1000).toFixed(2)} s at 4× CPU slowdown (goal ≤ 3 s)`);
  await slow.close();
} finally {
  await phone.close();
  await desk.close();
  await relay.stop();
  await rm(temp.dir, { recursive: true, force: true });
}
