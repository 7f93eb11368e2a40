// A full history (the back end keeps the newest 500 entries) and a phone that
// sends more: each photo adds one row at the top, the entry the back end let
// go leaves the bottom, and every other row stays the very element it was.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startRelay, openApp, phone, pairFromPage } from "./harness.mjs";
import { waitCount } from "./helpers.mjs";

const kept = 500;

// Oldest first, as the state file holds them; the page lists newest first.
const log = Array.from({ length: kept }, (_, n) => ({
  id: String(n + 1).padStart(16, "0"),
  deviceName: "Old phone",
  filename: `OLD_${String(n + 1).padStart(4, "0")}.jpg`,
  size: 2048,
  receivedAt: "2025-03-01T14:25:30.123+01:00",
  status: "received",
}));

let browser;
let relay;
let app;
let page;
let phoneState;

before(async () => {
  browser = await launchBrowser();
  relay = await startRelay();
  app = await openApp(browser.context, { relayUrl: relay.url, confirmMode: "auto", log });
  page = app.page;
});

after(async () => {
  const status = app ? await app.close() : 0;
  await relay?.stop();
  await browser?.close();
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

const files = () => page.$$eval("#history-list > .device-item small", (els) => els.map((e) => e.textContent.split(" · ")[0]));

// Remembers the rows now listed, to ask later which are still the same.
const markRows = () => page.evaluate(() => (window.markedRows = new WeakSet(document.querySelectorAll("#history-list > .device-item"))));
const marked = () => page.$$eval("#history-list > .device-item", (rows) => rows.map((row) => window.markedRows.has(row)));

test("a phone pairs with a profile whose history is full", async () => {
  await waitCount(page, "#history-list > .device-item", kept);
  assert.deepEqual((await files()).slice(0, 2), ["OLD_0500.jpg", "OLD_0499.jpg"]);
  await page.click("#btn-start-pairing");
  await page.waitForFunction(() => document.querySelector("#device-name-input").value !== "");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => document.querySelector("#pairing-qr").naturalWidth > 0);
  const paired = await pairFromPage(page, app.profile, "Pixel");
  assert.equal(paired.status, 0, paired.err);
  phoneState = paired.statePath;
  await waitCount(page, "#device-list > .device-item", 1);
});

test("each photo adds one row and drops the oldest; the other rows stay as they were", async () => {
  for (const round of [1, 2]) {
    await markRows();
    const before = await files();
    const sent = await phone(["send", "--state", phoneState, "--generate", "1000", "--count", "3"]);
    assert.equal(sent.status, 0, sent.err);
    // The three oldest rows have gone once the page has the back end's
    // history after the last photo.
    await page.waitForFunction(
      (expected) => document.querySelector("#history-list > .device-item:last-child small").textContent.startsWith(expected),
      before[kept - 4],
    );
    const after = await files();
    assert.equal(after.length, kept, `round ${round}`);
    assert.deepEqual(after.slice(0, 3), ["IMG_0003.jpg", "IMG_0002.jpg", "IMG_0001.jpg"], `round ${round}`);
    assert.deepEqual(after.slice(3), before.slice(0, kept - 3), `round ${round}`);
    assert.deepEqual(await marked(), [false, false, false, ...Array(kept - 3).fill(true)], `round ${round}`);
  }
  const state = await app.profile.readState();
  assert.equal(state.log.length, kept);
  assert.deepEqual(app.pageErrors, []);
});
