// Photos shared to the app from Android's share sheet: the manifest names
// the share target, the service worker takes the post, keeps the photos and
// opens the sending view with them and the computer used last; without a
// worker, the relay answers the post with 303 to the app, its body unread.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import {
  startRelay, startComputer, launchPhone, pairByPaste, rawRequest, screenshot, tempDir, until, uploads, waitUploadState,
} from "./harness.mjs";

const run = promisify(execFile);

let relay;
let temp;

before(async () => {
  relay = await startRelay();
  temp = await tempDir("glimmerdock-phoneweb-share-");
});

after(async () => {
  await relay?.stop();
  await temp?.remove();
});

test("the manifest makes the app a share target for photos, HEIC included", async () => {
  const manifest = await (await fetch(relay.appUrl + "manifest.webmanifest")).json();
  assert.deepEqual(manifest.share_target, {
    action: "share",
    method: "POST",
    enctype: "multipart/form-data",
    params: { files: [{ name: "photos", accept: ["image/*", ".heic", ".heif", "image/heic", "image/heif"] }] },
  });
  assert.equal(new URL(manifest.share_target.action, relay.appUrl + "manifest.webmanifest").pathname, "/share");
});

test("a share no worker took is sent on to the app at once, its body unread", async () => {
  const body = Buffer.alloc(256 * 1024, 0x41);
  const cases = [
    // [what, request head, bytes of the body sent (of all it announces)]
    [
      "50 MB announced, 256 KiB sent",
      "POST /share HTTP/1.1\r\nHost: phone.test\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 52428800",
      256 * 1024,
    ],
    ["announced and not sent at all", "POST /share HTTP/1.1\r\nHost: phone.test\r\nContent-Length: 1000000", 0],
    ["chunked, one chunk and no end", "POST /share HTTP/1.1\r\nHost: phone.test\r\nTransfer-Encoding: chunked", 1000],
    ["with a query, body whole", "POST /share?from=gallery HTTP/1.1\r\nHost: phone.test\r\nContent-Length: 2000", 2000],
    ["no body", "POST /share HTTP/1.1\r\nHost: phone.test\r\nContent-Length: 0", 0],
  ];
  for (const [what, head, send] of cases) {
    // Answered and closed by the relay, though the request never ends.
    const answer = await rawRequest(relay.appUrl, head, { body, send });
    assert.equal(answer.status, 303, what);
    assert.equal(answer.headers.location, "./?share=missed", what);
    assert.equal(new URL(answer.headers.location, relay.appUrl + "share").href, relay.appUrl + "?share=missed", what);
    assert.equal(answer.headers.connection, "close", what);
    assert.equal(answer.headers["cache-control"], "no-store", what);
  }
  // Only the share target: a body elsewhere is still refused, and the
  // share target is no page.
  for (const length of [1000, 52428800]) {
    const head = `POST /upload HTTP/1.1\r\nHost: phone.test\r\nContent-Length: ${length}`;
    assert.equal((await rawRequest(relay.appUrl, head, { body, send: 1000 })).status, 405, head);
  }
  const get = await rawRequest(relay.appUrl, "GET /share HTTP/1.1\r\nHost: phone.test\r\nConnection: close");
  assert.equal(get.status, 404);
  // The relay is still well.
  assert.equal((await fetch(relay.appUrl + "healthz")).status, 200);
});

test("the app opened after a lost share says so", async () => {
  const phone = await launchPhone();
  try {
    const { page, errors } = await phone.open(relay.appUrl + "?share=missed");
    await page.waitForSelector("#notice:not([hidden])");
    assert.match(await page.textContent("#notice"), /did not reach Glimmerdock/);
    assert.equal(new URL(page.url()).search, "");
    assert.deepEqual(errors, []);
  } finally {
    await phone.close();
  }
});

// Two real photos: a JPEG and a PNG made with ImageMagick.
async function photos() {
  const made = [];
  for (const [name, args] of [
    ["IMG_0001.jpg", ["-size", "640x480", "gradient:orange-purple", "-quality", "90"]],
    ["Screenshot 2.png", ["-size", "300x600", "pattern:checkerboard"]],
  ]) {
    const file = path.join(temp.dir, name);
    await run("convert", [...args, file]);
    made.push({ name, bytes: await readFile(file) });
  }
  return made;
}

test("photos shared to the worker open the sending view, the computer used last chosen, and arrive", async () => {
  const first = await startComputer(relay.url, { receiverId: "a1".repeat(32) });
  const last = await startComputer(relay.url, { receiverId: "b2".repeat(32) });
  const phone = await launchPhone({ serviceWorkers: "allow" });
  try {
    const { page, errors } = await phone.open(relay.appUrl);
    await pairByPaste(page, first, "Sharing phone");
    await pairByPaste(page, last, "Sharing phone");
    // Once the worker runs and controls the page, it takes the page's
    // requests; the post goes out as Android's share sheet would send it.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await until(() => page.evaluate(() => navigator.serviceWorker.controller !== null));
    const shared = await photos();
    const landed = await page.evaluate(async (files) => {
      const form = new FormData();
      for (const f of files) {
        const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
        form.append("photos", new File([bytes], f.name, { type: f.type }));
      }
      const response = await fetch("share", { method: "POST", body: form });
      return { url: response.url, redirected: response.redirected };
    }, shared.map((p) => ({ name: p.name, type: p.name.endsWith(".png") ? "image/png" : "image/jpeg", base64: p.bytes.toString("base64") })));
    assert.equal(landed.redirected, true);
    assert.match(landed.url, /\/\?share=[a-z0-9]+$/);

    await page.goto(landed.url);
    await page.waitForSelector("#share-view:not([hidden])");
    assert.equal(await page.textContent("#share-title"), "Send 2 photos");
    await page.waitForFunction(() => document.querySelectorAll("#share-photos .thumb[data-preview=shown] img").length === 2);
    // Both pairings are offered; the one used last (paired last) is chosen.
    assert.deepEqual(await page.$$eval("#share-target option", (o) => o.length), 2);
    assert.equal(await page.$eval("#share-target", (s) => s.selectedIndex), 1);
    // The address no longer names the share, and the worker gave it up.
    assert.equal(new URL(page.url()).search, "");
    assert.equal(await page.evaluate(async () => (await (await caches.open("glimmerdock-share")).keys()).length), 0);
    await screenshot(page, "30-shared-to-app");

    await page.click("#share-send");
    await page.waitForSelector("#home-view:not([hidden])");
    for (const p of shared) await waitUploadState(page, p.name, "Received");
    assert.deepEqual((await uploads(page)).map((u) => u.name).sort(), shared.map((p) => p.name).sort());
    const saved = await last.savedFiles();
    assert.deepEqual(saved.map((f) => f.bytes.toString("base64")).sort(), shared.map((p) => p.bytes.toString("base64")).sort());
    assert.deepEqual(await first.savedFiles(), []);
    await screenshot(page, "31-shared-photos-sent");
    assert.deepEqual(errors, []);
  } finally {
    await phone.close();
    assert.equal(await first.close(), 0);
    assert.equal(await last.close(), 0);
  }
});
