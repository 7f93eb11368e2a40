// Renders docs/screenshots/main-window.png, the screenshot in the AppStream
// metainfo: the real page against a real back end, relay and two simulated
// phones (the page tests' pieces), two phones paired and three photos held
// for review, at the window's size.
//
//   cmake --build build/release --target glimmerdock-headless glimmerdock-relay glimmerdock-phone
//   GLIMMERDOCK_BUILD_DIR=build/release node scripts/screenshot.mjs

import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startRelay, openApp, pairFromPage, phoneInBackground, until } from "../tests/page/harness.mjs";
import { waitCount, isHidden } from "../tests/page/helpers.mjs";

const output = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../docs/screenshots/main-window.png");

const browser = await launchBrowser();
const relay = await startRelay();
const app = await openApp(browser.context, { relayUrl: relay.url, confirmMode: "manual" });
const { page } = app;
try {
  const phones = [];
  for (const name of ["Anna's Pixel 8", "Ben's iPhone"]) {
    await page.click("#btn-start-pairing");
    await page.waitForFunction(() => document.querySelector("#device-name-input").value !== "");
    await page.fill("#device-name-input", "Studio desk");
    await page.click("#btn-generate-qr");
    await page.waitForFunction(() => document.querySelector("#pairing-qr").naturalWidth > 0);
    const paired = await pairFromPage(page, app.profile, name);
    if (paired.status !== 0) throw new Error(`pairing ${name}: ${paired.err}`);
    phones.push(paired.statePath);
    await waitCount(page, "#device-list > .device-item", phones.length);
  }
  // The senders wait for the review, which never comes; they end with the relay.
  phoneInBackground(["send", "--state", phones[0], "--generate", "2400000", "--count", "2", "--window", "2"]);
  await waitCount(page, "#pending-list > .pending-item", 2);
  phoneInBackground(["send", "--state", phones[1], "--generate", "3100000", "--count", "1"]);
  await waitCount(page, "#pending-list > .pending-item", 3);
  await until(() => isHidden(page, "#toast"));
  await page.screenshot({ path: output });
  console.log("screenshot: " + output);
} finally {
  await app.close();
  await relay.stop();
  await browser.close();
}
