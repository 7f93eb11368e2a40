// The page's review queue with 50 photos waiting: the time from opening the
// page (navigation start) until every queue row shows its preview, decoded;
// measured as the last photo arrives, and again once the queue has waited.
// The photos are 12-megapixel JPEGs (a test pattern with grain, so that they
// compress as a camera's photos do), sent by glimmerdock-phone through the
// real relay to glimmerdock-headless in manual mode, where they wait; the
// page in Chromium then asks the back end for each preview. The page asks
// only for the previews of rows in view, so the window is made tall enough
// for the whole queue to be in view (a row every 120 px). The machine's
// load average is printed beside the figure, for reading it.
// Usage: node bench/page/review_previews.mjs [BUILD_DIR]   (default build/release)
// PHOTOS changes how many photos wait.
import { execFile } from "node:child_process";
import { link, mkdtemp, rm } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

process.env.GLIMMERDOCK_BUILD_DIR ||= path.resolve(process.argv[2] || "build/release");
const { launchBrowser, startRelay, openApp, phoneInBackground, pairFromPage } = await import(
  "../../tests/page/harness.mjs"
);
const { waitCount } = await import("../../tests/page/helpers.mjs");

const count = Number(process.env.PHOTOS ?? 50);
const run = promisify(execFile);

const photos = await mkdtemp(path.join(tmpdir(), "glimmerdock-bench-review-"));
const first = path.join(photos, "IMG_0000.jpg");
await run("ffmpeg", [
  "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=4000x3000",
  "-vf", "noise=alls=15:allf=t", "-frames:v", "1", "-q:v", "3", first,
]);
const files = [first];
for (let n = 1; n < count; n++) {
  const name = path.join(photos, `IMG_${String(n).padStart(4, "0")}.jpg`);
  await link(first, name);
  files.push(name);
}

const browser = await launchBrowser();
const relay = await startRelay();
const app = await openApp(browser.context, { relayUrl: relay.url, confirmMode: "manual" });
const { page } = app;
let sender;
try {
  await page.click("#btn-start-pairing");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => !document.querySelector("#pairing-active").classList.contains("hidden"));
  const paired = await pairFromPage(page, app.profile, "Bench Phone");
  if (paired.status !== 0) throw new Error("pairing failed: " + paired.err);
  await waitCount(page, "#device-list > .device-item", 1);

  // Every photo in flight at once, so that all of them wait for review.
  sender = phoneInBackground([
    "send", "--state", paired.statePath, "--timeout", "300", "--window", String(count), ...files,
  ]);
  await page.waitForFunction((n) => document.querySelectorAll("#pending-list > .pending-item").length === n, count, {
    timeout: 240_000,
  });

  // The page opened afresh on the waiting queue, all of it in view: first at
  // once, while the previews of the last photos are still being made in the
  // background, then once the queue has waited a few seconds.
  await page.setViewportSize({ width: 900, height: 700 + 120 * count });
  const timeToShowAll = async () => {
    const load = loadavg();
    await page.reload();
    const shownMs = await (
      await page.waitForFunction(
        (n) => {
          const previews = [...document.querySelectorAll("#pending-list > .pending-item img.preview-small")];
          const decoded = previews.filter((img) => img.complete && img.naturalWidth > 0);
          return decoded.length === n && document.querySelectorAll("#pending-list > .pending-item").length === n
            ? performance.now()
            : false;
        },
        count,
        { polling: "raf", timeout: 120_000 },
      )
    ).jsonValue();
    return `${(shownMs / 1000).toFixed(2)} s (load average ${load.map((l) => l.toFixed(2)).join(" ")})`;
  };
  const atOnce = await timeToShowAll();
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const afterWaiting = await timeToShowAll();
  console.log(
    `review queue of ${count} waiting 12-megapixel photos, all previews shown after opening the page ` +
      `(at most 2 s asked): as the last photo arrives ${atOnce}; after 5 s of waiting ${afterWaiting}`,
  );
  if (app.pageErrors.length > 0) throw new Error("page errors: " + app.pageErrors.join("; "));
} finally {
  // Declining is not needed: the phone's wait ends with the app.
  await app.close();
  await relay.stop();
  await browser.close();
  if (sender) await sender.done;
  await rm(photos, { recursive: true, force: true });
}
