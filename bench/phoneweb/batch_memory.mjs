// The phone web app's memory while it sends a large batch: 200 photos of
// 10 MB chosen at once, sent through the real relay to glimmerdock-headless.
// The browser's processes (summed resident memory, sampled every 250 ms) are
// compared with the same browser idle on the paired app before the batch;
// the batch itself is 2,000 MB, so a peak far below it shows the app holds a
// bounded number of photos at a time. The most uploads seen running at one
// sample is printed too (the app runs at most 3).
// Usage: node bench/phoneweb/batch_memory.mjs [BUILD_DIR]   (default build/release)
// PHOTOS and PHOTO_MB change the batch.
import { randomBytes } from "node:crypto";
import { link, readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";

process.env.GLIMMERDOCK_BUILD_DIR ||= path.resolve(process.argv[2] || "build/release");
if (!process.env.GLIMMERDOCK_HEADLESS) {
  process.env.GLIMMERDOCK_HEADLESS = path.join(process.env.GLIMMERDOCK_BUILD_DIR, "tools/headless/glimmerdock-headless");
}
const { startRelay, startComputer, launchPhone, pairByPaste, tempDir } = await import("../../tests/phoneweb/harness.mjs");

const count = Number(process.env.PHOTOS ?? 200);
const size = Number(process.env.PHOTO_MB ?? 10) * 1_000_000;

// Summed resident memory of this benchmark's Chromium (every process that
// descends from this one and runs Chromium), in MB.
async function browserMB() {
  const parents = new Map();
  const pids = (await readdir("/proc")).filter((p) => /^\d+$/.test(p));
  for (const pid of pids) {
    try {
      const stat = await readFile(`/proc/${pid}/stat`, "utf8");
      parents.set(pid, stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      // The process ended meanwhile.
    }
  }
  const ours = (pid) => {
    for (let p = pid; p && p !== "0" && p !== "1"; p = parents.get(p)) {
      if (p === String(process.pid)) return true;
    }
    return false;
  };
  let kb = 0;
  for (const pid of pids) {
    if (!ours(pid)) continue;
    try {
      const cmdline = await readFile(`/proc/${pid}/cmdline`, "utf8");
      if (!cmdline.startsWith("/usr/lib/chromium/chromium")) continue;
      const status = await readFile(`/proc/${pid}/status`, "utf8");
      kb += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    } catch {
      // The process ended meanwhile.
    }
  }
  return kb / 1000;
}

const relay = await startRelay();
const desk = await startComputer(relay.url);
const phone = await launchPhone();
const temp = await tempDir("glimmerdock-bench-batch-");
try {
  // One file's bytes under every name: the disk holds one photo, the app
  // reads (and the computer saves) each as a photo of its own.
  const first = path.join(temp.dir, "IMG_0001.jpg");
  await writeFile(first, randomBytes(size));
  const files = [first];
  for (let i = 2; i <= count; i++) {
    const file = path.join(temp.dir, `IMG_${String(i).padStart(4, "0")}.jpg`);
    await link(first, file);
    files.push(file);
  }
  const { page } = await phone.open(relay.appUrl);
  await pairByPaste(page, desk, "Bench phone");
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const idle = await browserMB();

  let peak = idle;
  let mostSending = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await browserMB());
      // A row reads "Sending" until its answer is due; its upload runs
      // while its figure is below 100 %.
      const sending = await page.$$eval("#uploads > li", (rows) =>
        rows.filter((li) => li.textContent.includes("Sending") && !li.textContent.includes("100 %")).length,
      );
      mostSending = Math.max(mostSending, sending);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  })();
  const start = performance.now();
  await page.setInputFiles("#photo-input", files);
  await page.waitForFunction(
    (n) => [...document.querySelectorAll("#uploads .upload-state")].filter((s) => s.textContent === "Received").length === n,
    count,
    { timeout: 1_800_000, polling: 500 },
  );
  const seconds = (performance.now() - start) / 1000;
  sampling = false;
  await sampler;
  const received = (await desk.call("ListTransferLog")).filter((e) => e.status === "received").length;

  const batchMB = (count * size) / 1e6;
  console.log(`batch               ${count} × ${size / 1e6} MB = ${batchMB} MB in ${seconds.toFixed(1)} s; ${received} received`);
  console.log(`browser idle        ${idle.toFixed(0)} MB resident (this browser's processes)`);
  console.log(`browser peak        ${peak.toFixed(0)} MB; above idle ${(peak - idle).toFixed(0)} MB = ${((peak - idle) / batchMB).toFixed(3)} of the batch, ${((peak - idle) / (size / 1e6)).toFixed(1)} photos' worth`);
  console.log(`uploads at once     at most ${mostSending} seen running at a sample`);
} finally {
  await phone.close();
  await desk.close();
  await relay.stop();
  await temp.remove();
}
