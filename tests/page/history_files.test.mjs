// The history knows its files: an entry shows the name its photo was saved
// under beside the phone's, and opens it or shows it in its folder through
// the back end (a fake xdg-open stands in for the desktop); a file that has
// gone says so in a toast, and entries without a saved name have neither.
// An entry whose file is there shows its preview, and a click shows it large.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, openApp, screenshot, until } from "./harness.mjs";
import { waitCount, rows } from "./helpers.mjs";

const deadRelay = "ws://127.0.0.1:1/ws";
const kept = "Pixel_20251217_180323_6adb74d9.png";
const gone = "Pixel_20251217_180324_0a1b2c3d.heic";

const entry = (n, filename, savedName) => ({
  id: String(n).padStart(16, "0"),
  deviceName: "Pixel",
  filename,
  size: 2048,
  receivedAt: "2025-12-17T18:03:23+01:00",
  status: "received",
  ...(savedName ? { savedName } : {}),
});

const log = [entry(1, "OLD.jpg"), entry(2, "PXL_1.png", kept), entry(3, "PXL_2.heic", gone)];

let browser;
let app;
let page;
let record;

before(async () => {
  browser = await launchBrowser();
  app = await openApp(browser.context, { relayUrl: deadRelay, confirmMode: "auto", log });
  page = app.page;
  await mkdir(app.profile.destination, { recursive: true });
  await promisify(execFile)("convert", ["-size", "300x150", "gradient:green-yellow",
    path.join(app.profile.destination, kept)]);
  record = path.join(app.profile.home, "xdg-open.txt");
  const xdgOpen = path.join(app.profile.home, "bin/xdg-open");
  await writeFile(xdgOpen, `#!/bin/sh\nprintf '%s\\n' "$#:$1" >> "${record}"\n`);
  await chmod(xdgOpen, 0o755);
});

after(async () => {
  const status = app ? await app.close() : 0;
  await browser?.close();
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

const recorded = () => readFile(record, "utf8").catch(() => "");

test("an entry shows its saved name beside the phone's, and offers its file", async () => {
  await waitCount(page, "#history-list > .device-item", log.length);
  await page.click('.tab-btn[data-view="history"]');
  const byFile = Object.fromEntries((await rows(page, "#history-list")).map((r) => [r.details.split(" · ")[0], r]));
  const saved = (file) => page.$$eval("#history-list > .device-item", (items, f) => {
    const item = items.find((i) => i.querySelector("small").textContent.startsWith(f + " · "));
    return item.querySelector(".history-saved")?.textContent ?? null;
  }, file);
  assert.equal(await saved("PXL_1.png"), "Saved as " + kept);
  assert.equal(await saved("PXL_2.heic"), "Saved as " + gone);
  assert.equal(await saved("OLD.jpg"), null);
  const actions = ["Open|btn small secondary", "Show in folder|btn small secondary"];
  assert.deepEqual(byFile["PXL_1.png"].buttons, actions);
  assert.deepEqual(byFile["OLD.jpg"].buttons, []);
});

test("Open and Show in folder hand the saved file to the desktop", async () => {
  const row = page.locator("#history-list > .device-item", { hasText: "PXL_1.png" });
  await row.getByRole("button", { name: "Open" }).click();
  const file = path.join(app.profile.destination, kept);
  await until(async () => (await recorded()) === `1:${file}\n`);
  await row.getByRole("button", { name: "Show in folder" }).click();
  await until(async () => (await recorded()) === `1:${file}\n1:${app.profile.destination}\n`);
});

test("a file that has gone says so", async () => {
  const row = page.locator("#history-list > .device-item", { hasText: "PXL_2.heic" });
  await row.getByRole("button", { name: "Open" }).click();
  await page.waitForFunction(() => document.querySelector("#toast").textContent !== "");
  assert.equal(await page.textContent("#toast"), `${gone} is no longer in ${app.profile.destination}`);
  assert.equal((await recorded()).split("\n").length, 3);
});

test("an entry whose file is there shows its preview, and a click shows it large", async () => {
  const slot = (file) => page.locator("#history-list > .device-item", { hasText: file }).locator(".preview-slot");
  await page.waitForFunction(() => document.querySelector("#history-list img.preview-small")?.naturalWidth > 0);
  const small = await slot("PXL_1.png").locator("img.preview-small").evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(small, [128, 64]);
  // The gone file shows its type and size; the entry without a saved name
  // has no preview at all.
  await page.waitForFunction(() => document.querySelectorAll("#history-list .preview-missing").length === 1);
  assert.equal(await slot("PXL_2.heic").textContent(), "HEIC · 2 KB");
  assert.equal(await slot("OLD.jpg").count(), 0);
  await screenshot(page, "history-previews");

  await slot("PXL_1.png").click();
  await page.waitForFunction(() => document.querySelector("#preview-overlay img.preview-large")?.naturalWidth > 0);
  const large = await page.$eval("#preview-overlay img.preview-large", (img) => [img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(large, [300, 150]);
  assert.equal(await page.textContent("#preview-overlay .preview-caption"), kept);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelector("#preview-overlay") === null);
  assert.deepEqual(app.pageErrors, []);
});
