// A profile whose relay cannot be reached and whose history is already
// written: the connection indicator, every history label and size, the
// pairing failure toast, and cancelling a pairing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, screenshot, until } from "./harness.mjs";
import { waitText, waitCount, isHidden, rows, activeView } from "./helpers.mjs";

// Nothing listens on port 1 of loopback: every dial is refused.
const deadRelay = "ws://127.0.0.1:1/ws";

const entry = (n, deviceName, filename, size, status) => ({
  id: String(n).padStart(16, "0"),
  deviceName,
  filename,
  size,
  receivedAt: "2025-03-01T14:25:30.123+01:00",
  status,
});

const log = [
  entry(1, "Anna's <phone>", "a&b.jpg", 511, "received"),
  entry(2, "Ben", "b.jpg", 512, "rejected"),
  entry(3, "Cleo", "c.jpg", 1536, "error"),
  entry(4, "", "d.jpg", 0, "odd<status>"),
];

let browser;
let app;
let page;

before(async () => {
  browser = await launchBrowser();
  app = await openApp(browser.context, { relayUrl: deadRelay, confirmMode: "auto", log });
  page = app.page;
});

after(async () => {
  const status = app ? await app.close() : 0;
  await browser?.close();
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

test("without a relay the header says which relay it cannot reach, why, and when it tries again", async () => {
  const served = await page.evaluate(() => fetch("/").then((r) => r.text()));
  assert.match(served, /<span id="status-dot" class="status-dot offline"><\/span>/);
  assert.match(served, /<span id="status-text">Connecting…<\/span>/);
  assert.match(served, /^<!doctype html>\s*<html lang="en">\s*<head>\s*<script>/);
  await page.waitForFunction(() => document.querySelector("#status-text").textContent.startsWith("Can't reach"));
  const text = await page.textContent("#status-text");
  assert.match(text, /^Can't reach 127\.0\.0\.1:1: connection refused · retrying (in \d+ s|…)$/);
  assert.equal(await page.getAttribute("#status-text", "title"), deadRelay);
  assert.deepEqual(await page.$eval("#status-dot", (el) => [...el.classList]), ["status-dot", "offline"]);
  await screenshot(page, "relay-unreachable");
  // The link goes where the address can be mended.
  await page.click("#status-settings");
  assert.deepEqual((await activeView(page)).views, ["view-settings"]);
  assert.equal(await page.inputValue("#setting-relay"), deadRelay);
  // Another address is tried at once, and the header follows.
  const otherDeadRelay = "ws://127.0.0.1:2/ws";
  for (const [address, host] of [[otherDeadRelay, "127.0.0.1:2"], [deadRelay, "127.0.0.1:1"]]) {
    await page.fill("#setting-relay", address);
    await page.click("#btn-save-settings");
    await page.waitForFunction(
      (start) => document.querySelector("#status-text").textContent.startsWith(start),
      `Can't reach ${host}: connection refused · retrying`,
    );
  }
  await page.click('.tab-btn[data-view="home"]');
});

test("history entries show their labels, sizes and names as text", async () => {
  await waitCount(page, "#history-list > .device-item", log.length);
  await page.click('.tab-btn[data-view="history"]');
  const byFile = Object.fromEntries((await rows(page, "#history-list")).map((r) => [r.details.split(" · ")[0], r]));
  const expected = [
    ["a&b.jpg", "Anna's <phone>", "0 KB", "Received", "history-status history-status-received"],
    ["b.jpg", "Ben", "1 KB", "Rejected", "history-status history-status-rejected"],
    ["c.jpg", "Cleo", "2 KB", "Failed", "history-status history-status-error"],
    ["d.jpg", "Unknown device", "0 KB", "odd<status>", "history-status history-status-odd<status>"],
  ];
  for (const [file, name, size, label, labelClass] of expected) {
    const row = byFile[file];
    assert.ok(row, file);
    assert.equal(row.name, name, file);
    const [, shownSize, date] = row.details.split(" · ");
    assert.equal(shownSize, size, file);
    // The browser's own local date and time text.
    assert.equal(date, await page.evaluate((v) => new Date(v).toLocaleString(), "2025-03-01T14:25:30.123+01:00"), file);
    assert.equal(row.label, label, file);
    assert.equal(row.labelClass, labelClass, file);
  }
  // Labels are upper case by the style sheet only.
  assert.equal(await page.$eval(".history-status-received", (el) => getComputedStyle(el).textTransform), "uppercase");
  assert.equal(await page.$$eval("#history-list strong *", (els) => els.length), 0);
  await screenshot(page, "history-labels");
});

test("a pairing that cannot start gives a toast with the back end's error", async () => {
  await page.click('.tab-btn[data-view="home"]');
  await page.click("#btn-start-pairing");
  await page.fill("#device-name-input", "Desk");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => document.querySelector("#toast").textContent !== "");
  assert.match(await page.textContent("#toast"), /^Couldn't start pairing: Error: \S/);
  assert.equal(await isHidden(page, "#pairing-idle"), false);
  assert.equal(await isHidden(page, "#pairing-active"), true);
});

test("Cancel returns to the Devices view", async () => {
  await page.click('.tab-btn[data-view="settings"]');
  assert.deepEqual((await activeView(page)).views, ["view-settings"]);
  await page.click('.tab-btn[data-view="home"]');
  await page.click("#btn-start-pairing");
  assert.deepEqual(await activeView(page), { views: ["view-pairing"], tabs: [], shown: ["view-pairing"] });
  // "Cancel" sits in the active part, hidden here since no pairing started;
  // its action does not depend on that.
  await page.evaluate(() => document.querySelector("#btn-cancel-pairing").click());
  await page.waitForFunction(() => document.querySelector("#view-home").classList.contains("active"));
  assert.deepEqual(await activeView(page), { views: ["view-home"], tabs: ["home"], shown: ["view-home"] });
  assert.deepEqual(app.pageErrors, []);
});

test("a repeated pending event replaces its entry; a failed accept keeps it listed", async () => {
  // Events come in through the bridge's own receiving function, as the back
  // end's lines do; these photos are not held by the back end at all.
  const held = (id, filename, originalSize) => ({
    id,
    deviceName: "<i>Pixel</i>",
    filename,
    timestamp: "2025-03-01T14:25:30+01:00",
    originalSize,
  });
  const deliver = (payload) =>
    page.evaluate((p) => window.__glimmerdockReceive({ event: "photo:pending", payload: [p] }), payload);
  await deliver(held("00000000000000a1", "first.jpg", 1536));
  await deliver(held("00000000000000b2", "second.jpg", 511));
  await waitCount(page, "#pending-list > .pending-item", 2);
  await page.evaluate(() => (window.markedRows = new WeakSet(document.querySelectorAll("#pending-list > .pending-item"))));
  await deliver(held("00000000000000a1", "first-again.jpg", 512));
  await page.waitForFunction(() => document.querySelector("#pending-list small").textContent.startsWith("first-again.jpg"));
  // Only the repeated photo's row is made again.
  assert.deepEqual(
    await page.$$eval("#pending-list > .pending-item", (rows) => rows.map((row) => window.markedRows.has(row))),
    [false, true],
  );
  await waitCount(page, "#pending-list > .pending-item", 2);
  assert.deepEqual(
    (await rows(page, "#pending-list")).map((r) => [r.name, r.details]),
    [
      ["<i>Pixel</i>", "first-again.jpg · 1 KB"],
      ["<i>Pixel</i>", "second.jpg · 0 KB"],
    ],
  );
  assert.equal(await page.textContent("#toast"), "New photo from <i>Pixel</i> — review it in Devices");

  // The back end answers "no pending photo with id ..."; the entry stays.
  const noSuchPhoto = 'glimmerdock: no pending photo with id "00000000000000a1"';
  await page.click("#pending-list > .pending-item:nth-child(1) >> text=Accept");
  await until(() => app.fromBackend.some((line) => line.error === noSuchPhoto));
  // One more trip into the page runs after the failed call's handler.
  assert.equal(await page.$$eval("#pending-list > .pending-item", (items) => items.length), 2);
});

test("pairing events change only the status line", async () => {
  for (const [event, payload, text] of [
    ["pairing:peer_joined", [], "Phone connected — confirming pairing…"],
    ["pairing:error", ["room_not_found"], "Pairing failed: room_not_found"],
    [
      "pairing:error",
      ["link_check_failed"],
      "Pairing failed: a message between the phone and this computer was changed on the way, so nothing was paired. Cancel and start a new pairing.",
    ],
    ["pairing:peer_left", [], "Pairing canceled."],
  ]) {
    await page.evaluate(([e, p]) => window.__glimmerdockReceive({ event: e, payload: p }), [event, payload]);
    assert.equal(await page.textContent("#pairing-status"), text, event);
  }
});
