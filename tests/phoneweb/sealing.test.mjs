// The sealing the phone web app agrees on at pairing: it offers to seal with
// the frame's header authenticated ("glimmerdock-photo-v2"), and does so for
// a computer only once that computer's pairing_ack names it back. A computer
// that names none (one that does not know v2) gets photos sealed with v1.
// Against the real computer (glimmerdock-headless), and against a computer
// played here over the real relay, which opens the frames it gets with
// Node's WebCrypto.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes, webcrypto } from "node:crypto";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import {
  WebSocket, startRelay, startComputer, launchPhone, pairByPaste, tempDir, waitUploadState,
} from "./harness.mjs";

const v1 = "glimmerdock-photo-v1";
const v2 = "glimmerdock-photo-v2";

let relay;
let phone;
let temp;

before(async () => {
  relay = await startRelay();
  phone = await launchPhone();
  temp = await tempDir("glimmerdock-phoneweb-seal-");
});

after(async () => {
  await phone?.close();
  await relay?.stop();
  await temp?.remove();
});

async function photoFile(name, bytes) {
  const file = path.join(temp.dir, name);
  await writeFile(file, bytes);
  return { file, name, bytes };
}

// What the app keeps for each paired computer, read from IndexedDB.
function storedPairings(page) {
  return page.evaluate(async () => {
    const db = await new Promise((r) => (indexedDB.open("glimmerdock").onsuccess = (e) => r(e.target.result)));
    const records = await new Promise((r) => (db.transaction("pairings").objectStore("pairings").get("pairings").onsuccess = (e) => r(e.target.result)));
    return records.map((p) => ({ computerName: p.computerName, sealing: p.sealing }));
  });
}

test("a computer that agrees stores the sealing, and the photos sealed with it arrive", async () => {
  const desk = await startComputer(relay.url);
  try {
    const { page, errors } = await phone.open(relay.appUrl);
    await pairByPaste(page, desk, "Sealing phone");
    const state = await desk.profile.readState();
    assert.deepEqual(state.devices.map((d) => [d.name, d.sealing]), [["Sealing phone", v2]]);
    assert.deepEqual(await storedPairings(page), [{ computerName: "Studio PC", sealing: v2 }]);

    const photo = await photoFile("sealed.jpg", randomBytes(200_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await waitUploadState(page, photo.name, "Received");
    const saved = await desk.savedFiles();
    assert.equal(saved.length, 1);
    assert.ok(saved[0].bytes.equals(photo.bytes));
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
  }
});

// A computer played over the real relay: it opens a pairing room, answers
// the phone's pairing_confirm with an ack naming `ackSealing` (or none),
// then takes the photo frame, answers it, and hands it to the test.
async function playedComputer({ receiverId, ackSealing, name }) {
  const secret = new Uint8Array(randomBytes(32));
  const room = randomBytes(16).toString("hex");
  const pairingSocket = await openSocket();
  pairingSocket.send(JSON.stringify({ type: "register_pairing", room }));
  const receiverSocket = await openSocket();
  receiverSocket.send(JSON.stringify({ type: "register_receiver", receiverId }));
  const confirmed = new Promise((resolve) => {
    pairingSocket.on("message", (data, binary) => {
      if (binary) return;
      const message = JSON.parse(data.toString());
      if (message.type !== "pairing_confirm") return;
      const ack = { type: "pairing_ack" };
      if (ackSealing) ack.sealing = ackSealing;
      pairingSocket.send(JSON.stringify(ack));
      resolve(message);
    });
  });
  const frame = new Promise((resolve) => {
    receiverSocket.on("message", (data, binary) => {
      if (!binary) return;
      const bytes = new Uint8Array(data);
      const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0, false);
      const header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
      receiverSocket.send(JSON.stringify({ type: "photo_ack", nonce: header.nonce, status: "received" }));
      resolve({ head: bytes.slice(0, 4 + length), header, ciphertext: bytes.slice(4 + length) });
    });
  });
  const code = JSON.stringify({
    relayUrl: relay.url, receiverId, pairingRoom: room,
    sharedSecret: Buffer.from(secret).toString("base64"), deviceName: name,
  });
  return {
    secret, code, confirmed, frame,
    close() {
      pairingSocket.close();
      receiverSocket.close();
    },
  };
}

function openSocket() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(relay.url);
    ws.once("open", () => resolve(ws));
    ws.once("error", reject);
  });
}

// Opens a frame the way a computer does for a sealing; the photo, or null
// when the tag does not verify.
async function openAs(sealing, secret, { head, header, ciphertext }) {
  const { subtle } = webcrypto;
  const nonce = Buffer.from(header.nonce, "base64");
  const ikm = await subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
  const key = await subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: nonce, info: new TextEncoder().encode(sealing) },
    ikm, { name: "AES-GCM", length: 256 }, false, ["decrypt"],
  );
  const params = { name: "AES-GCM", iv: nonce, tagLength: 128 };
  if (sealing === v2) params.additionalData = head;
  try {
    return Buffer.from(await subtle.decrypt(params, key, ciphertext));
  } catch {
    return null;
  }
}

const cases = [
  { name: "an ack that names v2 back", ackSealing: v2, sealsAs: v2 },
  { name: "an ack that names no sealing (a computer from before)", ackSealing: null, sealsAs: v1 },
  { name: "an ack that names a sealing the app does not know", ackSealing: "glimmerdock-photo-v9", sealsAs: v1 },
  // A pairing record that names no sealing seals v1, whatever the ack says.
  { name: "an ack that names v2, with the record from before", ackSealing: v2, recordFromBefore: true, sealsAs: v1 },
];

// Takes the sealing out of every stored pairing record, as records made
// before there were sealings look, and starts the app again.
async function makeRecordsOld(page) {
  await page.evaluate(async () => {
    const db = await new Promise((r) => (indexedDB.open("glimmerdock").onsuccess = (e) => r(e.target.result)));
    const store = () => db.transaction("pairings", "readwrite").objectStore("pairings");
    const records = await new Promise((r) => (store().get("pairings").onsuccess = (e) => r(e.target.result)));
    for (const record of records) delete record.sealing;
    await new Promise((r) => (store().put(records, "pairings").onsuccess = r));
  });
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
}

for (const [index, c] of cases.entries()) {
  test(`the app offers v2, and after ${c.name} seals ${c.sealsAs}`, async () => {
    const computerName = `Played ${index + 1}`;
    const played = await playedComputer({ receiverId: `${index + 1}`.repeat(64), ackSealing: c.ackSealing, name: computerName });
    const { page, errors } = await phone.open(relay.appUrl);
    try {
      await page.click("#pair-start");
      await page.click("#paste-toggle");
      await page.fill("#paste-text", played.code);
      await page.click("#paste-use");
      await page.fill("#phone-name", "Offering phone");
      await page.click("#pair-button");
      const confirm = await played.confirmed;
      assert.equal(confirm.sealing, v2);
      assert.equal(confirm.phoneName, "Offering phone");
      await page.waitForSelector("#paired-view:not([hidden])");
      await page.click("#paired-done");
      const stored = () => storedPairings(page).then((all) => all.find((p) => p.computerName === computerName));
      if (c.recordFromBefore) {
        await makeRecordsOld(page);
        assert.equal((await stored()).sealing, undefined);
      } else {
        assert.equal((await stored()).sealing, c.sealsAs);
      }

      const photo = await photoFile(`photo-${index}.jpg`, randomBytes(50_000));
      await page.setInputFiles("#photo-input", [photo.file]);
      const frame = await played.frame;
      await waitUploadState(page, photo.name, "Received");
      assert.equal(frame.header.filename, photo.name);
      assert.equal(frame.header.deviceName, "Offering phone");
      const other = c.sealsAs === v2 ? v1 : v2;
      const opened = await openAs(c.sealsAs, played.secret, frame);
      assert.ok(opened && opened.equals(photo.bytes), `opens as ${c.sealsAs}`);
      assert.equal(await openAs(other, played.secret, frame), null, `does not open as ${other}`);
      if (c.sealsAs === v2) {
        // The header is bound: one changed byte in it, and the photo does not open.
        const changed = frame.head.slice();
        changed[changed.length - 3] ^= 1;
        assert.equal(await openAs(v2, played.secret, { ...frame, head: changed }), null);
      }
      assert.deepEqual(errors, []);
    } finally {
      played.close();
      await page.close();
    }
  });
}
