// Renders docs/screenshots/main-window.png, the screenshot in the AppStream
// metainfo: the real page against a real back end, relay and two simulated
// phones (the page tests' pieces), two phones paired and three photos held
// for review, at the window's size.
//
//   cmake --build build/release --target glimmerdock-headless glimmerdock-relay glimmerdock-phone
//   GLIMMERDOCK_BUILD_DIR=build/release node scripts/screenshot.mjs

import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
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
  // Real pictures, so that the queue shows their previews. The senders wait
  // for the review, which never comes; they end with the relay.
  const pictures = await mkdtemp(path.join(tmpdir(), "glimmerdock-shots-"));
  const picture = (name, drawing) => {
    const file = path.join(pictures, name);
    execFileSync("convert", ["-size", "1600x1200", ...drawing, "-quality", "90", file]);
    return file;
  };
  const sunset = picture("IMG_2041.jpg", ["gradient:#ffb347-#6a3093"]);
  const sea = picture("IMG_2042.jpg", ["gradient:#a1c4fd-#0b3d91"]);
  const leaves = picture("PXL_0713.jpg", ["plasma:green-yellow", "-blur", "0x2"]);
  phoneInBackground(["send", "--state", phones[0], sunset, sea]);
  await waitCount(page, "#pending-list > .pending-item", 2);
  phoneInBackground(["send", "--state", phones[1], leaves]);
  await waitCount(page, "#pending-list > .pending-item", 3);
  await page.waitForFunction(() => [...document.querySelectorAll("#pending-list img")].filter((i) => i.complete && i.naturalWidth > 0).length === 3);
  await until(() => isHidden(page, "#toast"));
  await rm(pictures, { recursive: true, force: true });
  await page.screenshot({ path: output });
  console.log("screenshot: " + output);
} finally {
  await app.close();
  await relay.stop();
  await browser.close();
}
