// One app, driven only through its page: empty lists, tabs, pairing a phone by
// the QR code on screen, photos saved at once and then held for review, the
// settings form, and unpairing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { launchBrowser, startRelay, openApp, screenshot, phone, phoneInBackground, pairFromPage } from "./harness.mjs";
import { waitText, waitCount, isHidden, rows, activeView } from "./helpers.mjs";

const markupName = `<b>Pixel</b> & "Co"`;

let browser;
let relay;
let app;
let page;
let phoneState;

before(async () => {
  browser = await launchBrowser();
  relay = await startRelay();
  app = await openApp(browser.context, { relayUrl: relay.url, confirmMode: "auto" });
  page = app.page;
});

after(async () => {
  const status = app ? await app.close() : 0;
  await relay?.stop();
  await browser?.close();
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

test("the page connects and shows empty lists with their hints", async () => {
  await waitText(page, "#status-text", "Connected to " + new URL(relay.url).host);
  assert.equal(await page.isVisible("#status-settings"), false);
  assert.deepEqual(await page.$eval("#status-dot", (el) => [...el.classList]), ["status-dot", "online"]);
  assert.equal(await page.title(), "Glimmerdock");

  for (const [list, hint, text] of [
    ["#device-list", "#device-list-empty", "No devices paired yet."],
    ["#pending-list", "#pending-list-empty", "Nothing waiting for review."],
    ["#history-list", "#history-list-empty", "No transfers yet."],
  ]) {
    assert.equal(await page.$eval(list, (el) => el.childElementCount), 0, list);
    assert.equal(await page.$eval(hint, (el) => el.textContent), text);
    assert.equal(await isHidden(page, hint), false, hint);
  }
  assert.deepEqual(await activeView(page), { views: ["view-home"], tabs: ["home"], shown: ["view-home"] });
});

test("tabs switch between the three views", async () => {
  for (const name of ["history", "settings", "home"]) {
    await page.click(`.tab-btn[data-view="${name}"]`);
    assert.deepEqual(await activeView(page), { views: [`view-${name}`], tabs: [name], shown: [`view-${name}`] });
  }
});

test("the settings view shows the stored settings and receiver ID", async () => {
  await page.click('.tab-btn[data-view="settings"]');
  assert.equal(await page.inputValue("#setting-folder"), app.profile.destination);
  assert.equal(await page.inputValue("#setting-confirm-mode"), "auto");
  assert.equal(await page.inputValue("#setting-relay"), relay.url);
  assert.equal(await page.inputValue("#setting-receiver-id"), app.profile.receiverId);
  assert.equal(await isHidden(page, "#settings-saved-hint"), true);
  await page.click('.tab-btn[data-view="home"]');
});

test("a phone pairs by the QR code on the page; its markup name shows as text", async () => {
  await page.click("#btn-start-pairing");
  assert.deepEqual(await activeView(page), { views: ["view-pairing"], tabs: [], shown: ["view-pairing"] });
  await page.waitForFunction(() => document.querySelector("#device-name-input").value !== "");
  assert.equal(await isHidden(page, "#pairing-idle"), false);
  assert.equal(await isHidden(page, "#pairing-active"), true);

  // A blank name field pairs under "My Computer".
  await page.fill("#device-name-input", "   ");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => !document.querySelector("#pairing-active").classList.contains("hidden"));
  assert.equal(await isHidden(page, "#pairing-idle"), true);
  assert.equal(
    await page.textContent("#pairing-status"),
    "Point your phone's camera at this code. It opens the Glimmerdock phone app, which pairs in one step.",
  );
  await page.waitForFunction(() => document.querySelector("#pairing-qr").naturalWidth > 0);
  await screenshot(page, "pairing");

  const paired = await pairFromPage(page, app.profile, markupName);
  assert.equal(paired.status, 0, paired.err);
  assert.equal(paired.out, "paired with My Computer\n");
  phoneState = paired.statePath;

  await waitText(page, "#toast", "Paired with " + markupName);
  assert.equal(await isHidden(page, "#toast"), false);
  await waitCount(page, "#device-list > .device-item", 1);
  assert.deepEqual((await activeView(page)).views, ["view-home"]);

  const [device] = await rows(page, "#device-list");
  assert.equal(device.name, markupName);
  assert.match(device.details, /^paired .+/);
  assert.doesNotMatch(device.details, /Invalid Date/);
  assert.deepEqual(device.buttons, ["Unpair|btn small danger"]);
  // Nothing of the name became an element.
  assert.equal(await page.$eval("#device-list strong", (el) => el.childElementCount), 0);
  assert.equal(await isHidden(page, "#device-list-empty"), true);
});

test("photos saved at once appear in the history with their sizes in KB", async () => {
  for (const [bytes, count] of [
    [511, 1],
    [512, 1],
    [1536, 1],
  ]) {
    const sent = await phone(["send", "--state", phoneState, "--generate", String(bytes), "--count", String(count)]);
    assert.equal(sent.status, 0, sent.err);
  }
  await waitCount(page, "#history-list > .device-item", 3);
  await page.waitForFunction(() => document.querySelector("#toast").textContent.startsWith("Saved "));

  await page.click('.tab-btn[data-view="history"]');
  const entries = await rows(page, "#history-list");
  // Newest first.
  assert.deepEqual(
    entries.map((e) => [e.name, e.details.split(" · ").slice(0, 2).join(" · "), e.label, e.labelClass]),
    [
      [markupName, "IMG_0001.jpg · 2 KB", "Received", "history-status history-status-received"],
      [markupName, "IMG_0001.jpg · 1 KB", "Received", "history-status history-status-received"],
      [markupName, "IMG_0001.jpg · 0 KB", "Received", "history-status history-status-received"],
    ],
  );
  assert.equal(await isHidden(page, "#history-list-empty"), true);
  await screenshot(page, "history");
});

test("settings save, and a folder that cannot be made gives a toast", async () => {
  await page.click('.tab-btn[data-view="settings"]');
  await page.selectOption("#setting-confirm-mode", "manual");
  await page.click("#btn-save-settings");
  await page.waitForFunction(() => !document.querySelector("#settings-saved-hint").classList.contains("hidden"));
  assert.equal(await page.textContent("#settings-saved-hint"), "Saved.");
  assert.equal((await app.profile.readState()).settings.confirmMode, "manual");
  await page.waitForFunction(() => document.querySelector("#settings-saved-hint").classList.contains("hidden"));

  const blocker = path.join(app.profile.home, "blocker");
  await writeFile(blocker, "a file, not a folder");
  await page.$eval("#setting-folder", (el, value) => (el.value = value), path.join(blocker, "photos"));
  await page.click("#btn-save-settings");
  await page.waitForFunction(() => document.querySelector("#toast").textContent.startsWith("Couldn't save settings: "));
  const text = await page.textContent("#toast");
  assert.match(text, /^Couldn't save settings: Error: .*blocker/);
  assert.equal(await isHidden(page, "#settings-saved-hint"), true);
  assert.equal((await app.profile.readState()).settings.destinationFolder, app.profile.destination);
  await screenshot(page, "settings");

  await page.$eval("#setting-folder", (el, value) => (el.value = value), app.profile.destination);
});

test("held photos are listed for review and leave the list when accepted or rejected", async () => {
  await page.click('.tab-btn[data-view="home"]');
  const sender = phoneInBackground(["send", "--state", phoneState, "--generate", "1536", "--count", "2", "--window", "2"]);
  await waitCount(page, "#pending-list > .pending-item", 2);
  await waitText(page, "#toast", `New photo from ${markupName} — review it in Devices`);
  const held = await rows(page, "#pending-list");
  assert.deepEqual(
    held.map((r) => [r.name, r.details, r.buttons]),
    [
      [markupName, "IMG_0001.jpg · 2 KB", ["Accept|btn small primary", "Reject|btn small secondary"]],
      [markupName, "IMG_0002.jpg · 2 KB", ["Accept|btn small primary", "Reject|btn small secondary"]],
    ],
  );
  assert.equal(await isHidden(page, "#pending-list-empty"), true);
  await screenshot(page, "home");

  await page.click("#pending-list > .pending-item:nth-child(1) >> text=Accept");
  await waitCount(page, "#pending-list > .pending-item", 1);
  assert.equal((await rows(page, "#pending-list"))[0].details, "IMG_0002.jpg · 2 KB");
  await page.click("#pending-list > .pending-item:nth-child(1) >> text=Reject");
  await waitCount(page, "#pending-list > .pending-item", 0);
  assert.equal(await isHidden(page, "#pending-list-empty"), false);

  const sent = await sender.done;
  assert.equal(sent.status, 0, sent.err);
  assert.match(sent.out, /ack received IMG_0001\.jpg/);
  assert.match(sent.out, /ack rejected IMG_0002\.jpg/);

  await waitCount(page, "#history-list > .device-item", 5);
  const entries = await rows(page, "#history-list");
  assert.deepEqual(
    entries.slice(0, 2).map((e) => [e.details.split(" · ")[0], e.label]),
    [
      ["IMG_0002.jpg", "Rejected"],
      ["IMG_0001.jpg", "Received"],
    ],
  );
});

test("unpairing warns of the photos waiting for review, and empties both lists", async () => {
  const sender = phoneInBackground(["send", "--state", phoneState, "--generate", "1536", "--timeout", "5"]);
  await waitCount(page, "#pending-list > .pending-item", 1);
  const warnings = [];
  const answer = (accept) => (dialog) => {
    warnings.push(dialog.message());
    return accept ? dialog.accept() : dialog.dismiss();
  };
  page.once("dialog", answer(false));
  await page.click("#device-list >> text=Unpair");
  while (warnings.length < 1) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal((await app.profile.readState()).devices.length, 1);
  assert.equal(await page.locator("#pending-list > .pending-item").count(), 1);

  page.once("dialog", answer(true));
  await page.click("#device-list >> text=Unpair");
  await waitCount(page, "#device-list > .device-item", 0);
  await waitCount(page, "#pending-list > .pending-item", 0);
  const warning = `${markupName} has 1 photo waiting for review. Removing it also discards the photo.`;
  assert.deepEqual(warnings, [warning, warning]);
  assert.equal(await isHidden(page, "#pending-list-empty"), false);
  await sender.done;
  assert.equal(await isHidden(page, "#device-list-empty"), false);
  assert.equal((await app.profile.readState()).devices.length, 0);
  assert.deepEqual(app.pageErrors, []);
});
