// Previews on the page: each photo waiting for review shows a small preview,
// made by the back end from the photo in memory; a click shows it large over
// the page until a click or Escape; a photo that does not decode shows its
// type and size instead.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, startRelay, openApp, screenshot, phoneInBackground, pairFromPage } from "./harness.mjs";
import { waitCount, rows } from "./helpers.mjs";

const run = promisify(execFile);

// `jpeg` with an EXIF block whose only tag is the orientation.
function withExifOrientation(jpeg, orientation) {
  const tiff = Buffer.from([
    0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, // little-endian, IFD at 8
    0x01, 0x00, // one entry
    0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, orientation, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, // no next IFD
  ]);
  const payload = Buffer.concat([Buffer.from("Exif\0\0", "binary"), tiff]);
  const length = payload.length + 2;
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, length >> 8, length & 0xff]), payload]);
  return Buffer.concat([jpeg.subarray(0, 2), app1, jpeg.subarray(2)]);
}

let browser;
let relay;
let app;
let page;
let photos;

before(async () => {
  photos = await mkdtemp(path.join(tmpdir(), "glimmerdock-page-photos-"));
  await run("convert", ["-size", "400x200", "gradient:red-blue", path.join(photos, "landscape.jpg")]);
  const landscape = await readFile(path.join(photos, "landscape.jpg"));
  await writeFile(path.join(photos, "IMG_tall.jpg"), withExifOrientation(landscape, 6));
  await writeFile(path.join(photos, "IMG_broken.jpg"), landscape.subarray(0, 200));

  browser = await launchBrowser();
  relay = await startRelay();
  app = await openApp(browser.context, { relayUrl: relay.url, confirmMode: "manual" });
  page = app.page;
});

after(async () => {
  const status = app ? await app.close() : 0;
  await relay?.stop();
  await browser?.close();
  if (photos) await rm(photos, { recursive: true, force: true });
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

test("the review queue shows previews, and a click shows one large", async () => {
  await page.click("#btn-start-pairing");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => !document.querySelector("#pairing-active").classList.contains("hidden"));
  const paired = await pairFromPage(page, app.profile, "Previewing Phone");
  assert.equal(paired.status, 0, paired.err);
  await waitCount(page, "#device-list > .device-item", 1);

  const sender = phoneInBackground([
    "send", "--state", paired.statePath, "--timeout", "30",
    path.join(photos, "IMG_tall.jpg"), path.join(photos, "IMG_broken.jpg"),
  ]);
  await waitCount(page, "#pending-list > .pending-item", 2);
  await page.waitForFunction(() => document.querySelectorAll("#pending-list img.preview-small").length === 1);
  await page.waitForFunction(() => document.querySelectorAll("#pending-list .preview-missing").length === 1);

  // The decisions are still the rows' only buttons.
  assert.deepEqual(
    (await rows(page, "#pending-list")).map((r) => [r.details.split(" · ")[0], r.buttons.length]),
    [
      ["IMG_tall.jpg", 2],
      ["IMG_broken.jpg", 2],
    ],
  );
  const small = await page.$eval("#pending-list .pending-item:nth-child(1) img.preview-small", (img) => ({
    width: img.naturalWidth,
    height: img.naturalHeight,
    src: img.src.slice(0, 24),
  }));
  // Stored landscape with orientation 6: the preview stands upright.
  assert.deepEqual(small, { width: 64, height: 128, src: "data:image/jpeg;base64,/" });
  const missing = await page.textContent("#pending-list .pending-item:nth-child(2) .preview-placeholder");
  assert.equal(missing, "JPG · 0 KB");
  await screenshot(page, "review-previews");

  // The large view, closed by Escape and then by a click.
  for (const close of [() => page.keyboard.press("Escape"), () => page.click("#preview-overlay")]) {
    await page.click("#pending-list .pending-item:nth-child(1) .preview-slot");
    await page.waitForFunction(() => document.querySelector("#preview-overlay img.preview-large")?.naturalWidth > 0);
    const large = await page.$eval("#preview-overlay img.preview-large", (img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(large, [200, 400]);
    assert.equal(await page.textContent("#preview-overlay .preview-caption"), "IMG_tall.jpg");
    await screenshot(page, "review-large-preview");
    await close();
    await page.waitForFunction(() => document.querySelector("#preview-overlay") === null);
  }

  // A photo without a preview opens its placeholder large.
  await page.click("#pending-list .pending-item:nth-child(2) .preview-slot");
  await page.waitForFunction(() => document.querySelector("#preview-overlay .preview-placeholder") !== null);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelector("#preview-overlay") === null);

  await page.click("#pending-list > .pending-item:nth-child(1) >> text=Reject");
  await page.click("#pending-list > .pending-item:nth-child(1) >> text=Reject");
  await waitCount(page, "#pending-list > .pending-item", 0);
  const sent = await sender.done;
  assert.equal(sent.status, 0, sent.err);
  assert.deepEqual(app.pageErrors, []);
});
