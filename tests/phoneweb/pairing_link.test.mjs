// Pairing by the link that the computer shows as its default code: the phone
// app opened from the link (as a phone's own camera app opens it) pairs in
// one step with a real computer (glimmerdock-headless) through the real
// relay, behind a proxy that records, and in some cases changes, what passes.
// The link carries a one-time key, never the device's secret; the secret is
// agreed through the pairing room and appears in nothing the relay sees.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes, webcrypto } from "node:crypto";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import {
  startRelay, startComputer, launchPhone, fakeCameraFile, screenshot, tempDir, until, waitUploadState,
} from "./harness.mjs";
import { startRecordingProxy } from "./recording_proxy.mjs";

const run = promisify(execFile);

let relay;
let relayPort;
let phone;
let temp;
// The first test's computer, still running, and the link it paired by.
let first = null;
let usedLink = null;

before(async () => {
  relay = await startRelay();
  relayPort = Number(new URL(relay.url).port);
  phone = await launchPhone();
  temp = await tempDir("glimmerdock-phoneweb-link-");
});

after(async () => {
  await first?.close();
  await phone?.close();
  await relay?.stop();
  await temp?.remove();
});

async function readQr(pngBase64) {
  const png = path.join(temp.dir, `qr-${Math.random().toString(16).slice(2)}.png`);
  await writeFile(png, Buffer.from(pngBase64, "base64"));
  const { stdout } = await run("zbarimg", ["--raw", "-q", png]);
  return stdout.replace(/\n$/, "");
}

// A computer whose relay address goes through a fresh proxy.
async function proxiedComputer(receiverId, options = {}) {
  const proxy = await startRecordingProxy(relayPort, options);
  const desk = await startComputer(`ws://127.0.0.1:${proxy.port}/ws`, { receiverId });
  return {
    proxy,
    desk,
    async close() {
      const status = await desk.close();
      await proxy.close();
      assert.equal(status, 0, "glimmerdock-headless ended badly");
    },
  };
}

async function pairedNames(desk) {
  return (await desk.call("ListDevices")).map((d) => d.name);
}

function pairingErrors(desk) {
  return desk.events.filter((e) => e.event === "pairing:error").map((e) => e.payload?.[0]);
}

// Opens `link` as the camera app would and pairs under `phoneName`; gives
// the page once the pairing has either succeeded or shown its error.
async function pairFromLink(link, phoneName) {
  const { page, errors } = await phone.open(link);
  await page.waitForSelector("#confirm-view:not([hidden])");
  await page.fill("#phone-name", phoneName);
  await page.click("#pair-button");
  await page.waitForSelector("#paired-view:not([hidden]), #confirm-error:not([hidden])", { timeout: 30_000 });
  return { page, errors };
}

function forms(bytes) {
  const buffer = Buffer.from(bytes);
  return {
    raw: buffer,
    base64: Buffer.from(buffer.toString("base64")),
    base64url: Buffer.from(buffer.toString("base64url")),
    hex: Buffer.from(buffer.toString("hex")),
    "hex upper": Buffer.from(buffer.toString("hex").toUpperCase()),
  };
}

test("opened from the link, the phone pairs in one step and sends a photo; the secret is in neither the link nor anything the relay saw", async () => {
  first = await proxiedComputer("12".repeat(32));
  const { proxy, desk } = first;
  {
    const info = await desk.call("StartPairing", "Link Desk");
    assert.equal(info.appUrl, `http://127.0.0.1:${proxy.port}/`);
    const link = await readQr(info.linkQrCodePngBase64);
    assert.match(link, new RegExp(`^${info.appUrl.replace(/[.]/g, "\\.")}#k=[A-Za-z0-9_-]{43}&p=/ws$`));
    // The JSON code is there too, for other phone apps.
    const code = JSON.parse(await readQr(info.qrCodePngBase64));
    assert.deepEqual(Object.keys(code), ["relayUrl", "receiverId", "pairingRoom", "sharedSecret", "deviceName"]);
    usedLink = link;

    const { page, errors } = await phone.open(link);
    await page.waitForSelector("#confirm-view:not([hidden])");
    // The fragment is gone from the address as soon as the app has read it.
    assert.equal(await page.evaluate(() => location.href), info.appUrl);
    assert.equal(await page.textContent("#computer-name"), "your computer");
    assert.equal(await page.textContent("#confirm-view label span"), "This phone's name");
    await screenshot(page, "20-link-confirm");
    await page.fill("#phone-name", "Link phone");
    await page.click("#pair-button");
    await page.waitForSelector("#paired-view:not([hidden])");
    assert.equal(await page.textContent("#paired-message"), "Paired with Link Desk");
    await screenshot(page, "21-link-paired");
    await page.click("#paired-done");

    const [device] = (await desk.profile.readState()).devices;
    assert.equal(device.name, "Link phone");
    assert.equal(device.sealing, "glimmerdock-photo-v2");
    await until(() => desk.events.some((e) => e.event === "pairing:paired"));

    const photo = randomBytes(150_000);
    const file = path.join(temp.dir, "by-link.jpg");
    await writeFile(file, photo);
    await page.setInputFiles("#photo-input", file);
    await waitUploadState(page, "by-link.jpg", "Received");
    const saved = await desk.savedFiles();
    assert.equal(saved.length, 1);
    assert.ok(saved[0].bytes.equals(photo));

    // The phone keeps the secret only as a key that cannot be exported.
    const key = await page.evaluate(async () => {
      const db = await new Promise((r) => (indexedDB.open("glimmerdock").onsuccess = (e) => r(e.target.result)));
      const records = await new Promise((r) => (db.transaction("pairings").objectStore("pairings").get("pairings").onsuccess = (e) => r(e.target.result)));
      const record = records.find((p) => p.computerName === "Link Desk");
      return { extractable: record.key.extractable, usages: record.key.usages, sealing: record.sealing };
    });
    assert.deepEqual(key, { extractable: false, usages: ["deriveKey"], sealing: "glimmerdock-photo-v2" });

    // Every way of writing the stored secret, and the link's one-time key
    // (which stays in the fragment, never sent), in everything that passed.
    const secret = Buffer.from(device.sharedSecret, "base64");
    assert.equal(secret.length, 32);
    const oneTimeKey = Buffer.from(new URLSearchParams(new URL(link).hash.slice(1)).get("k"), "base64url");
    const seen = [proxy.rawBytes(), ...proxy.recording.messages.map((m) => m.payload)];
    for (const [what, bytes] of [["secret", secret], ["one-time key", oneTimeKey]]) {
      for (const [form, needle] of Object.entries(forms(bytes))) {
        if (what === "secret") assert.ok(!Buffer.from(link).includes(needle), `${what} (${form}) in the link`);
        assert.ok(!seen.some((b) => b.includes(needle)), `${what} (${form}) passed through the relay`);
      }
    }
    // The recording holds the exchange, unmasked, so the search above looked
    // at what the relay read.
    const types = proxy.texts().map((t) => JSON.parse(t).type);
    for (const type of ["join_pairing", "pairing_hello", "pairing_key", "pairing_finish", "pairing_ack"]) {
      assert.ok(types.includes(type), type);
    }
    assert.ok(proxy.texts().some((t) => t.includes('"phoneName":"Link phone"')));
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test("a link is worthless once used, or once its pairing has ended", async () => {
  assert.ok(usedLink, "the first test's link");
  const { desk } = first;
  {
    const info = await desk.call("StartPairing", "Ended Desk");
    const endedLink = await readQr(info.linkQrCodePngBase64);
    await desk.call("CancelPairing");
    for (const [name, link, shot] of [
      ["used", usedLink, "23-link-used"],
      ["cancelled", endedLink, null],
    ]) {
      const { page } = await pairFromLink(link, "Second try");
      assert.match(await page.textContent("#confirm-error"), /has been used, or its pairing has ended/, name);
      // Only a new code can pair: the button that would try again is gone.
      assert.equal(await page.isVisible("#pair-button"), false, name);
      assert.equal(await page.textContent("#confirm-back"), "Back");
      if (shot) await screenshot(page, shot);
      await page.close();
    }
    // Nothing more was paired with the running computer.
    assert.deepEqual(await pairedNames(desk), ["Link phone"]);
    assert.equal(desk.events.filter((e) => e.event === "pairing:paired").length, 1);
  }
});

// The app's own ways of reading a code take the link as well.
const insideTheApp = [
  {
    name: "Scan QR code",
    async read(png, link) {
      const cameraPhone = await launchPhone({
        args: ["--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${await fakeCameraFile(png, temp.dir)}`],
        permissions: ["camera"],
      });
      const { page } = await cameraPhone.open(new URL(link).origin + "/");
      await page.click("#pair-start");
      await page.click("#scan");
      return { page, close: () => cameraPhone.close() };
    },
  },
  {
    name: "Choose QR image",
    async read(png, link) {
      const { page } = await phone.open(new URL(link).origin + "/");
      await page.click("#pair-start");
      await page.setInputFiles("#qr-file", png);
      return { page, close: () => page.close() };
    },
  },
  {
    name: "Paste pairing code",
    async read(png, link) {
      const { page } = await phone.open(new URL(link).origin + "/");
      await page.click("#pair-start");
      await page.click("#paste-toggle");
      await page.fill("#paste-text", link);
      await page.click("#paste-use");
      return { page, close: () => page.close() };
    },
  },
];

test("inside the app, each way of reading a code reads the link too", async () => {
  const { desk } = first;
  for (const way of insideTheApp) {
    const info = await desk.call("StartPairing", `Desk for ${way.name}`);
    const png = path.join(temp.dir, `link-${way.name.replace(/ /g, "-")}.png`);
    await writeFile(png, Buffer.from(info.linkQrCodePngBase64, "base64"));
    const { page, close } = await way.read(png, await readQr(info.linkQrCodePngBase64));
    try {
      await page.waitForSelector("#confirm-view:not([hidden])", { timeout: 30_000 });
      assert.equal(await page.textContent("#computer-name"), "your computer", way.name);
      await page.fill("#phone-name", `Phone by ${way.name}`);
      await page.click("#pair-button");
      await page.waitForSelector("#paired-view:not([hidden])", { timeout: 30_000 });
      assert.equal(await page.textContent("#paired-message"), `Paired with Desk for ${way.name}`);
      await until(async () => (await pairedNames(desk)).includes(`Phone by ${way.name}`));
    } finally {
      await close();
    }
  }
});

async function freshPublicKey() {
  const pair = await webcrypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  return Buffer.from(await webcrypto.subtle.exportKey("raw", pair.publicKey)).toString("base64");
}

const flipped = (text) => (text[5] === "A" ? "B" : "A") + text.slice(1, 5) + text.slice(6);

// A relay that changes one message of the exchange on its way to the other
// side. `change` gets the message and a P-256 public key the relay made.
const alterations = [
  { name: "its own key in place of the phone's", type: "pairing_hello", change: (m, key) => ({ ...m, publicKey: key }) },
  { name: "the phone's name", type: "pairing_hello", change: (m) => ({ ...m, phoneName: "Mallory" }) },
  { name: "its own key in place of the computer's", type: "pairing_key", change: (m, key) => ({ ...m, publicKey: key }) },
  { name: "the computer's name", type: "pairing_key", change: (m) => ({ ...m, computerName: "Mallory's Desk" }) },
  { name: "the phone's MAC", type: "pairing_finish", change: (m) => ({ ...m, mac: flipped(m.mac) }) },
];

for (const [i, alteration] of alterations.entries()) {
  test(`a relay that changes one exchange message fails the pairing on both sides: ${alteration.name}`, async () => {
    const relayKey = await freshPublicKey();
    let changed = 0;
    const { desk, close } = await proxiedComputer(String(60 + i).repeat(32), {
      alter: (direction, text) => {
        const message = JSON.parse(text);
        if (message.type !== alteration.type) return null;
        changed++;
        return JSON.stringify(alteration.change(message, relayKey));
      },
    });
    try {
      const info = await desk.call("StartPairing", "Meddled Desk");
      const { page, errors } = await pairFromLink(await readQr(info.linkQrCodePngBase64), "Honest phone");
      assert.equal(changed, 1);
      assert.match(await page.textContent("#confirm-error"), /failed its security check: a message between this phone and the computer was changed on the way/);
      assert.equal(await page.isVisible("#pair-button"), false);
      if (i === 0) await screenshot(page, "22-link-check-failed");
      await until(() => pairingErrors(desk).length > 0);
      assert.deepEqual(pairingErrors(desk), ["link_check_failed"]);
      assert.deepEqual(await pairedNames(desk), []);
      assert.equal(desk.events.some((e) => e.event === "pairing:paired"), false);
      // Nor does the phone keep anything of it.
      await page.click("#confirm-back");
      const names = await page.$$eval("#pairings strong", (els) => els.map((e) => e.textContent));
      assert.ok(!names.includes("Meddled Desk") && !names.includes("Mallory's Desk"), names.join());
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await close();
    }
  });
}
