// Pairing the phone web app with a real computer (glimmerdock-headless)
// through the real relay: by camera, by a picture of the code and by the
// pasted code; the failures a user can meet; and what the phone keeps.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startRelay, startComputer, startPairing, fakeCameraFile, launchPhone, screenshot, tempDir, until,
} from "./harness.mjs";

let relay;
let desk;
let phone;
let temp;

before(async () => {
  relay = await startRelay();
  desk = await startComputer(relay.url);
  phone = await launchPhone();
  temp = await tempDir("glimmerdock-phoneweb-");
});

after(async () => {
  await phone?.close();
  const status = await desk?.close();
  await relay?.stop();
  await temp?.remove();
  assert.equal(status, 0, "glimmerdock-headless ended badly");
});

async function pairedDevices() {
  return (await desk.call("ListDevices")).map((d) => d.name).sort();
}

test("the relay says where the app is", async () => {
  await until(() => relay.log().includes("phone web app at "));
  assert.match(relay.log(), new RegExp(`phone web app at ${relay.appUrl.replace(/[.]/g, "\\.")}\\n`));
});

test("pairing by camera: the live preview reads the code the computer shows", async () => {
  const { png } = await startPairing(desk, "Camera Desk");
  const camera = await fakeCameraFile(png, temp.dir);
  const cameraPhone = await launchPhone({
    args: ["--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${camera}`],
    permissions: ["camera"],
  });
  try {
    const { page, errors } = await cameraPhone.open(relay.appUrl);
    await page.click("#pair-start");
    await screenshot(page, "02-pair-choose");
    await page.click("#scan");
    await page.waitForSelector("#confirm-view:not([hidden])", { timeout: 30_000 });
    assert.equal(await page.textContent("#computer-name"), "Camera Desk");
    // A guess from what the browser says about the phone.
    assert.equal(await page.inputValue("#phone-name"), "Pixel 8");
    // The camera is off again once the code is read.
    assert.equal(await page.$eval("#camera", (v) => v.srcObject), null);
    await screenshot(page, "03-pair-confirm");
    await page.fill("#phone-name", "Camera phone");
    await page.click("#pair-button");
    await page.waitForSelector("#paired-view:not([hidden])");
    assert.equal(await page.textContent("#paired-message"), "Paired with Camera Desk");
    await screenshot(page, "04-paired");
    assert.ok((await pairedDevices()).includes("Camera phone"));
    assert.deepEqual(errors, []);
  } finally {
    await cameraPhone.close();
  }
});

test("pairing by a picture of the code, then by the pasted code; both stay after a reload", async () => {
  const other = await startComputer(relay.url, { receiverId: "cd".repeat(32) });
  try {
    await pairTwo(other);
  } finally {
    assert.equal(await other.close(), 0);
  }
});

async function pairTwo(other) {
  const { page, errors } = await phone.open(relay.appUrl);
  await screenshot(page, "01-home-empty");

  const byImage = await startPairing(desk, "Image Desk");
  await page.click("#pair-start");
  await page.setInputFiles("#qr-file", byImage.png);
  await page.waitForSelector("#confirm-view:not([hidden])");
  assert.equal(await page.textContent("#computer-name"), "Image Desk");
  await page.fill("#phone-name", "Image phone");
  await page.click("#pair-button");
  await page.waitForSelector("#paired-view:not([hidden])");
  assert.equal(await page.textContent("#paired-message"), "Paired with Image Desk");
  await page.click("#paired-done");

  const byPaste = await startPairing(other, "Paste Desk <&>");
  await page.click("#pair-start");
  await page.click("#paste-toggle");
  await page.fill("#paste-text", byPaste.text);
  await screenshot(page, "05-pair-paste");
  await page.click("#paste-use");
  assert.equal(await page.textContent("#computer-name"), "Paste Desk <&>");
  // The name given last time is offered again.
  assert.equal(await page.inputValue("#phone-name"), "Image phone");
  await page.fill("#phone-name", "Paste phone");
  await page.click("#pair-button");
  await page.waitForSelector("#paired-view:not([hidden])");
  assert.equal(await page.textContent("#paired-message"), "Paired with Paste Desk <&>");
  await page.click("#paired-done");

  assert.ok((await desk.call("ListDevices")).some((d) => d.name === "Image phone"));
  assert.ok((await other.call("ListDevices")).some((d) => d.name === "Paste phone"));

  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  const listed = await page.$$eval("#pairings strong", (els) => els.map((e) => e.textContent));
  assert.deepEqual(listed, ["Image Desk", "Paste Desk <&>"]);
  // With two computers the user picks one; the last paired is preselected.
  assert.equal(await page.isVisible("#target"), true);
  assert.equal(await page.$eval("#target", (s) => s.selectedOptions[0].textContent), "Paste Desk <&>");
  await screenshot(page, "06-home-two-computers");
  assert.deepEqual(errors, []);

  // What IndexedDB holds: a non-extractable key, never the secret itself.
  const secret = JSON.parse(byPaste.text).sharedSecret;
  const stored = await page.evaluate(async (secretText) => {
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open("glimmerdock");
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const records = await new Promise((resolve) => {
      const get = db.transaction("pairings").objectStore("pairings").get("pairings");
      get.onsuccess = () => resolve(get.result);
    });
    const secretBytes = Uint8Array.from(atob(secretText), (c) => c.charCodeAt(0));
    const leaks = [];
    const look = (value, where) => {
      if (typeof value === "string" && (value.includes(secretText) || value.includes(secretText.slice(0, 20)))) leaks.push(where);
      else if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
        const bytes = new Uint8Array(value.buffer ?? value, value.byteOffset ?? 0, value.byteLength);
        if (bytes.length >= 16) leaks.push(`${where} holds ${bytes.length} raw bytes`);
        if (bytes.length === 32 && bytes.every((b, i) => b === secretBytes[i])) leaks.push(where + " is the secret");
      } else if (value && typeof value === "object" && !(value instanceof CryptoKey)) {
        for (const [k, v] of Object.entries(value)) look(v, `${where}.${k}`);
      }
    };
    look(records, "pairings");
    return {
      leaks,
      keys: records.map((r) => ({
        isKey: r.key instanceof CryptoKey,
        extractable: r.key.extractable,
        algorithm: r.key.algorithm.name,
        usages: r.key.usages,
      })),
      fields: records.map((r) => Object.keys(r).sort()),
    };
  }, secret);
  assert.deepEqual(stored.leaks, []);
  for (const key of stored.keys) {
    assert.deepEqual(key, { isKey: true, extractable: false, algorithm: "HKDF", usages: ["deriveKey"] });
  }
  assert.deepEqual(stored.fields[0], ["computerName", "id", "key", "pairedAt", "phoneName", "receiverId", "relayUrl", "sealing"]);
  // Exporting the key is refused.
  const exported = await page.evaluate(async () => {
    const db = await new Promise((r) => (indexedDB.open("glimmerdock").onsuccess = (e) => r(e.target.result)));
    const records = await new Promise((r) => (db.transaction("pairings").objectStore("pairings").get("pairings").onsuccess = (e) => r(e.target.result)));
    return crypto.subtle.exportKey("raw", records[0].key).then(() => "exported", (e) => e.name);
  });
  assert.notEqual(exported, "exported");

  // Forgetting one leaves the other.
  page.once("dialog", (dialog) => dialog.accept());
  await page.click("#pairings li:first-child .forget");
  await page.waitForFunction(() => document.querySelectorAll("#pairings li").length === 1);
  assert.equal(await page.textContent("#pairings strong"), "Paste Desk <&>");
  assert.equal(await page.isVisible("#target"), false);
  await page.close();
}

// Each failure gives its own message, and none of them waits in silence.
const failures = [
  {
    name: "a pasted text that is no pairing code",
    code: () => "hello {not json",
    where: "#pair-error",
    message: /not a Glimmerdock pairing code/,
  },
  {
    name: "a code with a short secret",
    code: (good) => JSON.stringify({ ...JSON.parse(good), sharedSecret: "c2hvcnQ=" }),
    where: "#pair-error",
    message: /not a Glimmerdock pairing code/,
  },
  {
    name: "a room the computer does not hold",
    code: (good) => JSON.stringify({ ...JSON.parse(good), pairingRoom: "0".repeat(32) }),
    where: "#confirm-error",
    message: /no longer open on the computer/,
  },
  {
    name: "a relay that is not there",
    code: (good) => JSON.stringify({ ...JSON.parse(good), relayUrl: "ws://127.0.0.1:1/ws" }),
    where: "#confirm-error",
    message: /Could not reach the relay at ws:\/\/127\.0\.0\.1:1\/ws/,
  },
];

test("pairing failures each say what went wrong", async () => {
  const { page } = await phone.open(relay.appUrl);
  const { text: good } = await startPairing(desk, "Error Desk");
  for (const failure of failures) {
    await page.click("#pair-start");
    await page.click("#paste-toggle");
    await page.fill("#paste-text", failure.code(good));
    await page.click("#paste-use");
    if (failure.where === "#confirm-error") {
      await page.click("#pair-button");
    }
    await page.waitForSelector(`${failure.where}:not([hidden])`, { timeout: 15_000 });
    assert.match(await page.textContent(failure.where), failure.message, failure.name);
    await screenshot(page, `07-error-${failures.indexOf(failure) + 1}`);
    await page.click(failure.where === "#confirm-error" ? "#confirm-back" : "#pair-back");
  }
  await page.close();
});

test("without camera access the picture and paste ways remain", async () => {
  // A browser that refuses the camera, as when the user says no.
  const { page } = await phone.open(relay.appUrl);
  await page.click("#pair-start");
  await page.click("#scan");
  await page.waitForSelector("#pair-error:not([hidden])");
  assert.match(await page.textContent("#pair-error"), /Choose a picture of the QR code or paste the pairing code instead/);
  assert.equal(await page.isVisible("#scan"), false);
  assert.equal(await page.isVisible("#choose-qr"), true);
  assert.equal(await page.isVisible("#paste-toggle"), true);
  await screenshot(page, "08-no-camera");
  await page.close();
});
