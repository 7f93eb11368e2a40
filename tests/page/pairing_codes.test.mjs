// The pairing view's two codes: by default a link to the phone app on the
// relay (which a phone's own camera opens) with the app's address written
// beneath it and this computer's name above it; on request the JSON code for
// other phone apps. Only one of them shows at a time.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, startRelay, openApp, screenshot } from "./harness.mjs";
import { isHidden } from "./helpers.mjs";

const run = promisify(execFile);

let browser;
let relay;
let app;
let page;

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

// The text of the QR code an <img> on the page shows.
async function shownCode(selector) {
  const src = await page.getAttribute(selector, "src");
  const png = path.join(app.profile.home, `shown-${Math.random().toString(16).slice(2)}.png`);
  await writeFile(png, Buffer.from(src.replace(/^data:image\/png;base64,/, ""), "base64"));
  const { stdout } = await run("zbarimg", ["--raw", "-q", png]);
  return stdout.replace(/\n$/, "");
}

// Which of the two codes can be seen.
const visibleCodes = () =>
  page.$$eval("#pairing-active img.qr", (imgs) => imgs.filter((img) => getComputedStyle(img).display !== "none").map((img) => img.id));

test("the link code shows first, with the app's address and the computer's name; the other code is one click away", async () => {
  const appUrl = relay.url.replace(/^ws:/, "http:").replace(/\/ws$/, "/");
  await page.click("#btn-start-pairing");
  await page.waitForFunction(() => document.querySelector("#device-name-input").value !== "");
  await page.fill("#device-name-input", "Studio PC");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => !document.querySelector("#pairing-active").classList.contains("hidden"));
  await page.waitForFunction(() => document.querySelector("#pairing-link-qr").naturalWidth > 0);

  assert.deepEqual(await visibleCodes(), ["pairing-link-qr"]);
  assert.equal(await page.textContent(".pairing-computer"), "This computer: Studio PC");
  assert.equal(await page.textContent("#pairing-address"), `or open ${appUrl} on the phone`);
  assert.equal(
    await page.textContent("#pairing-status"),
    "Point your phone's camera at this code. It opens the Glimmerdock phone app, which pairs in one step.",
  );
  assert.equal(await page.textContent("#btn-switch-code"), "Code for another phone app");
  const link = await shownCode("#pairing-link-qr");
  assert.ok(link.startsWith(appUrl + "#k="), link);
  assert.equal(await isHidden(page, "#pairing-address"), false);
  await screenshot(page, "pairing-link-code");

  await page.click("#btn-switch-code");
  assert.deepEqual(await visibleCodes(), ["pairing-qr"]);
  assert.equal(await page.textContent("#btn-switch-code"), "Back to the camera code");
  assert.match(await page.textContent("#pairing-status"), /^Scan this from inside a phone app that pairs with Glimmerdock\./);
  const code = JSON.parse(await shownCode("#pairing-qr"));
  assert.equal(code.relayUrl, relay.url);
  assert.equal(code.deviceName, "Studio PC");
  // One pairing, one room, whichever code the phone reads.
  assert.equal(await page.textContent("#pairing-address"), `or open ${appUrl} on the phone`);
  await screenshot(page, "pairing-json-code");

  await page.click("#btn-switch-code");
  assert.deepEqual(await visibleCodes(), ["pairing-link-qr"]);
  assert.equal(await page.textContent("#btn-switch-code"), "Code for another phone app");

  // A relay that changed a message: the status line says so, in words.
  await page.evaluate(() => window.__glimmerdockReceive({ event: "pairing:error", payload: ["link_check_failed"] }));
  assert.match(await page.textContent("#pairing-status"), /^Pairing failed: a message between the phone and this computer was changed on the way/);
  await screenshot(page, "pairing-link-check-failed");

  // A new pairing starts on the link code again, with its hint.
  await page.click("#btn-switch-code");
  await page.click("#btn-cancel-pairing");
  await page.click("#btn-start-pairing");
  await page.click("#btn-generate-qr");
  await page.waitForFunction(() => !document.querySelector("#pairing-active").classList.contains("hidden"));
  assert.deepEqual(await visibleCodes(), ["pairing-link-qr"]);
  assert.match(await page.textContent("#pairing-status"), /^Point your phone's camera at this code\./);
  assert.notEqual(await shownCode("#pairing-link-qr"), link);
  assert.deepEqual(app.pageErrors, []);
});
