// Sending photos from the phone web app to a real computer through the real
// relay: bytes on disk and history, manual review, and a computer that is
// offline until a retry.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import {
  startRelay, startComputer, launchPhone, pairByPaste, screenshot, tempDir, until, uploads, uploadState, waitUploadState,
  computer, relayMetric, WebSocketServer,
} from "./harness.mjs";

let relay;
let phone;
let temp;

before(async () => {
  relay = await startRelay();
  phone = await launchPhone();
  temp = await tempDir("glimmerdock-phoneweb-send-");
});

after(async () => {
  await phone?.close();
  await relay?.stop();
  await temp?.remove();
});

// A JPEG with an EXIF block holding DateTimeOriginal and OffsetTimeOriginal,
// then random bytes.
function jpegWithExif(dateTime, offset, bodySize) {
  const entries = [
    [0x9003, dateTime + "\0"],
    [0x9011, offset + "\0"],
  ];
  // TIFF (big-endian): header, IFD0 with one entry pointing to the EXIF IFD.
  const ifd0 = 8;
  const exifIfd = ifd0 + 2 + 12 + 4;
  const dataStart = exifIfd + 2 + entries.length * 12 + 4;
  const tiff = Buffer.alloc(dataStart + entries.reduce((n, [, v]) => n + v.length, 0));
  tiff.write("MM", 0, "latin1");
  tiff.writeUInt16BE(42, 2);
  tiff.writeUInt32BE(ifd0, 4);
  tiff.writeUInt16BE(1, ifd0);
  tiff.writeUInt16BE(0x8769, ifd0 + 2);
  tiff.writeUInt16BE(4, ifd0 + 4);
  tiff.writeUInt32BE(1, ifd0 + 6);
  tiff.writeUInt32BE(exifIfd, ifd0 + 10);
  tiff.writeUInt32BE(0, ifd0 + 14);
  tiff.writeUInt16BE(entries.length, exifIfd);
  let data = dataStart;
  entries.forEach(([tag, value], i) => {
    const at = exifIfd + 2 + i * 12;
    tiff.writeUInt16BE(tag, at);
    tiff.writeUInt16BE(2, at + 2);
    tiff.writeUInt32BE(value.length, at + 4);
    tiff.writeUInt32BE(data, at + 8);
    tiff.write(value, data, "latin1");
    data += value.length;
  });
  const app1 = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const segment = Buffer.alloc(4);
  segment.writeUInt16BE(0xffe1, 0);
  segment.writeUInt16BE(app1.length + 2, 2);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), segment, app1, randomBytes(bodySize), Buffer.from([0xff, 0xd9])]);
}

async function photoFile(name, bytes) {
  const file = path.join(temp.dir, name);
  await writeFile(file, bytes);
  return { file, name, bytes };
}

function sameBytes(saved, photos) {
  const key = (b) => b.toString("base64");
  assert.deepEqual(saved.map((f) => key(f.bytes)).sort(), photos.map((p) => key(p.bytes)).sort());
}

test("three photos arrive unchanged and are in the computer's history", async () => {
  const desk = await startComputer(relay.url);
  try {
    const { page, errors } = await phone.open(relay.appUrl);
    await pairByPaste(page, desk, "Pixel of Ann");
    const photos = [
      await photoFile("beach.jpg", jpegWithExif("2024:05:01 13:45:10", "+02:00", 300_000)),
      await photoFile("Straße & <co>.jpg", randomBytes(1_500_000)),
      await photoFile("tiny.png", randomBytes(10)),
    ];
    await page.setInputFiles("#photo-input", photos.map((p) => p.file));
    for (const p of photos) await waitUploadState(page, p.name, "Received");
    await screenshot(page, "10-sent");
    sameBytes(await desk.savedFiles(), photos);
    const history = await desk.call("ListTransferLog");
    assert.deepEqual(
      history.map((h) => [h.deviceName, h.filename, h.size, h.status]).sort(),
      photos.map((p) => ["Pixel of Ann", p.name, p.bytes.length, "received"]).sort(),
    );
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
  }
});

test("in manual mode a photo waits for approval, then is received or rejected", async () => {
  const desk = await startComputer(relay.url, { confirmMode: "manual" });
  try {
    const { page } = await phone.open(relay.appUrl);
    await pairByPaste(page, desk, "Review phone");
    const keep = await photoFile("keep.jpg", jpegWithExif("2023:12:24 18:00:05", "-05:00", 50_000));
    const drop = await photoFile("drop.jpg", randomBytes(40_000));
    await page.setInputFiles("#photo-input", [keep.file, drop.file]);
    await waitUploadState(page, "keep.jpg", "Waiting for approval");
    await waitUploadState(page, "drop.jpg", "Waiting for approval");
    await screenshot(page, "11-waiting-for-approval");

    let pending = [];
    await until(async () => (pending = await desk.call("ListPendingPhotos")).length === 2);
    const byName = Object.fromEntries(pending.map((p) => [p.filename, p]));
    // The capture time from EXIF, in the zone it was taken in.
    assert.equal(byName["keep.jpg"].timestamp, "2023-12-24T18:00:05-05:00");
    assert.equal(byName["keep.jpg"].deviceName, "Review phone");
    assert.equal(byName["keep.jpg"].originalSize, keep.bytes.length);
    // Without EXIF: the file's modification time, as RFC 3339.
    assert.match(byName["drop.jpg"].timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d)$/);

    await desk.call("AcceptPendingPhoto", byName["keep.jpg"].id);
    await waitUploadState(page, "keep.jpg", "Received");
    await desk.call("RejectPendingPhoto", byName["drop.jpg"].id);
    await waitUploadState(page, "drop.jpg", "Rejected");
    await screenshot(page, "12-received-and-rejected");
    sameBytes(await desk.savedFiles(), [keep]);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
  }
});

test("a computer that is offline, then back: a retry is received once", async () => {
  const desk = await startComputer(relay.url);
  const { page } = await phone.open(relay.appUrl);
  await pairByPaste(page, desk, "Offline phone");
  assert.equal(await desk.stop(), 0);

  const photo = await photoFile("later.jpg", randomBytes(200_000));
  await page.setInputFiles("#photo-input", [photo.file]);
  await waitUploadState(page, "later.jpg", "Computer offline");
  assert.equal(await page.isVisible("#uploads li .retry"), true);
  await screenshot(page, "13-computer-offline");

  // The same home folder again: the same computer comes back.
  const back = computer(desk.profile);
  try {
    await until(async () => (await back.call("GetConnectionStatus")) === true);
    await page.click("#uploads li .retry");
    await waitUploadState(page, "later.jpg", "Received");
    // A second retry is not offered, and one file is there.
    assert.equal(await page.isVisible("#uploads li .retry"), false);
    sameBytes(await desk.savedFiles(), [photo]);
    assert.deepEqual((await uploads(page)).map((u) => u.state), ["Received"]);
  } finally {
    assert.equal(await back.stop(), 0);
    await desk.profile.remove();
  }
  await page.close();
});

const sendersSeries = 'glimmerdock_relay_connections{role="sender"}';
const receiversSeries = "glimmerdock_relay_receivers";
const framesSeries = "glimmerdock_relay_frames_relayed_total";
const questionsSeries = 'glimmerdock_relay_photo_status_total{outcome="forwarded"}';
const unanswerableSeries = 'glimmerdock_relay_photo_status_total{outcome="unanswerable"}';

// A photo the computer holds is not sent again when the connection comes
// back; it is asked about, and the decision reaches the phone on its new
// connection.
test("after the relay restarts, a photo waiting for approval is not sent again and still gets its answer", async () => {
  const own = await startRelay();
  const listen = new URL(own.appUrl).host;
  const desk = await startComputer(own.url, { confirmMode: "manual" });
  let again;
  try {
    const { page, errors } = await phone.open(own.appUrl);
    await pairByPaste(page, desk, "Resend phone");
    const photo = await photoFile("again.jpg", randomBytes(100_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await waitUploadState(page, "again.jpg", "Waiting for approval");
    await until(async () => (await desk.call("ListPendingPhotos")).length === 1);

    // The acknowledgement's way back is gone; a new relay takes the port.
    await own.stop();
    again = await startRelay(listen);
    await until(async () => (await relayMetric(again, sendersSeries)) === 1);
    await until(async () => (await desk.call("GetConnectionStatus")) === true);
    const pending = await desk.call("ListPendingPhotos");
    assert.equal(pending.length, 1, "the photo is held once");
    await desk.call("AcceptPendingPhoto", pending[0].id);
    await waitUploadState(page, "again.jpg", "Received");
    sameBytes(await desk.savedFiles(), [photo]);
    assert.equal(await relayMetric(again, framesSeries), 0, "the photo was uploaded again");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
    await again?.stop();
  }
});

// The user decides while the phone is offline, so the answer finds nobody;
// once the phone is back, it asks, and the photo becomes final without a
// second upload.
test("a photo waiting for approval becomes final after reconnecting, without a second upload", async () => {
  const own = await startRelay();
  const listen = new URL(own.appUrl).host;
  const desk = await startComputer(own.url, { confirmMode: "manual" });
  let again;
  const { page, errors } = await phone.open(own.appUrl);
  try {
    await pairByPaste(page, desk, "Away phone");
    const photo = await photoFile("away.jpg", randomBytes(80_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await waitUploadState(page, "away.jpg", "Waiting for approval");
    let pending = [];
    await until(async () => (pending = await desk.call("ListPendingPhotos")).length === 1);

    await phone.context.setOffline(true);
    await own.stop();
    again = await startRelay(listen);
    await until(async () => (await relayMetric(again, receiversSeries)) === 1);
    await desk.call("AcceptPendingPhoto", pending[0].id);
    assert.equal(await relayMetric(again, sendersSeries), 0, "the phone was back too early");
    assert.equal(await uploadState(page, "away.jpg"), "waiting");

    await phone.context.setOffline(false);
    await waitUploadState(page, "away.jpg", "Received");
    assert.equal(await relayMetric(again, framesSeries), 0, "the photo was uploaded again");
    assert.ok((await relayMetric(again, questionsSeries)) >= 1);
    sameBytes(await desk.savedFiles(), [photo]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await phone.context.setOffline(false);
    assert.equal(await desk.close(), 0);
    await again?.stop();
  }
});

// The computer is closed while a photo waits for its user. A question then
// finds nobody; the phone keeps the photo waiting and asks again soon, so
// once the computer is back (the photo still waiting there, kept on disk)
// and its user decides, the phone learns it within seconds, with no second
// upload.
test("a photo waiting while the computer is closed gets its answer soon after the computer is back", async () => {
  const own = await startRelay();
  const desk = await startComputer(own.url, { confirmMode: "manual" });
  const { page, errors } = await phone.open(own.appUrl);
  let back;
  try {
    await pairByPaste(page, desk, "Patient phone");
    const photo = await photoFile("patient.jpg", randomBytes(70_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await waitUploadState(page, "patient.jpg", "Waiting for approval");
    await until(async () => (await desk.call("ListPendingPhotos")).length === 1);
    assert.equal(await desk.stop(), 0);
    await until(async () => (await relayMetric(own, receiversSeries)) === 0);

    // Back in the foreground, the phone asks; nobody is there to answer.
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await until(async () => (await relayMetric(own, unanswerableSeries)) >= 1);
    assert.equal(await uploadState(page, "patient.jpg"), "waiting");

    back = computer(desk.profile);
    let pending = [];
    await until(async () => (pending = await back.call("ListPendingPhotos")).length === 1);
    await until(async () => (await back.call("GetConnectionStatus")) === true);
    await back.call("AcceptPendingPhoto", pending[0].id);
    await waitUploadState(page, "patient.jpg", "Received");
    assert.equal(await relayMetric(own, framesSeries), 1, "the photo was uploaded again");
    sameBytes(await desk.savedFiles(), [photo]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    if (back) assert.equal(await back.stop(), 0);
    await desk.profile.remove();
    await own.stop();
  }
});

// The page's clock is stopped (Playwright's fake timers), so that its 5 s
// guess cannot fire: "Waiting for approval" can come only from the
// computer's photo_held, and no page time passes before it shows.
test("a photo the computer holds shows Waiting for approval at once, with no time passing", async () => {
  const desk = await startComputer(relay.url, { confirmMode: "manual" });
  try {
    const { page, errors } = await phone.open(relay.appUrl);
    await pairByPaste(page, desk, "Held phone");
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1_000);
    const stoppedAt = await page.evaluate(() => Date.now());

    const photo = await photoFile("held.jpg", randomBytes(60_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await waitUploadState(page, "held.jpg", "Waiting for approval");
    assert.equal(await page.evaluate(() => Date.now()), stoppedAt);

    let pending = [];
    await until(async () => (pending = await desk.call("ListPendingPhotos")).length === 1);
    await desk.call("AcceptPendingPhoto", pending[0].id);
    await waitUploadState(page, "held.jpg", "Received");
    sameBytes(await desk.savedFiles(), [photo]);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
  }
});

test("through a relay that does not pass photo_held on, a photo with no answer for 5 s shows Waiting for approval", async () => {
  const own = await startRelay();
  const { hostname, port } = new URL(own.appUrl);
  const desk = await startComputer(own.url, { confirmMode: "manual" });
  let quiet;
  try {
    const { page, errors } = await phone.open(own.appUrl);
    await pairByPaste(page, desk, "Quiet relay phone");
    // In the relay's place, one that takes the photo and never answers, as
    // a relay does that drops the computer's photo_held.
    await own.stop();
    quiet = new WebSocketServer({ host: hostname, port: Number(port), path: "/ws" });
    await new Promise((resolve) => quiet.once("listening", resolve));
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1_000);

    const photo = await photoFile("quiet.jpg", randomBytes(60_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    // The upload ends once the page's clock lets its progress check run.
    await until(async () => {
      await page.clock.runFor(100);
      return (await uploadState(page, "quiet.jpg")) === "sent";
    });
    await page.clock.runFor(4_800);
    assert.equal(await uploadState(page, "quiet.jpg"), "sent");
    await page.clock.runFor(300);
    assert.equal(await uploadState(page, "quiet.jpg"), "waiting");
    await waitUploadState(page, "quiet.jpg", "Waiting for approval");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
    for (const client of quiet?.clients ?? []) client.terminate();
    await new Promise((resolve) => (quiet ? quiet.close(resolve) : resolve()));
  }
});

// Through a relay that never answers a question, a photo waiting for
// approval is asked about every few minutes and when the app comes back to
// the foreground, and its frame, unchanged, goes again only once an hour
// has passed since its upload. The page's clock runs from its start, so
// that the app's every timer is the test's to move.
test("a waiting photo is asked about every few minutes and on return to the foreground, and sent again after an hour", async () => {
  const own = await startRelay();
  const { hostname, port } = new URL(own.appUrl);
  const desk = await startComputer(own.url, { confirmMode: "manual" });
  const page = await phone.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  let quiet;
  try {
    await page.clock.install();
    await page.goto(own.appUrl);
    await page.waitForSelector("body[data-ready=true]");
    await pairByPaste(page, desk, "Asking phone");
    await own.stop();
    quiet = new WebSocketServer({ host: hostname, port: Number(port), path: "/ws" });
    await new Promise((resolve) => quiet.once("listening", resolve));
    const frames = [];
    const questions = [];
    quiet.on("connection", (ws) =>
      ws.on("message", (data, binary) => {
        if (binary) frames.push(Buffer.from(data));
        else if (JSON.parse(String(data)).type === "photo_status") questions.push(JSON.parse(String(data)).nonce);
      }),
    );
    await page.clock.pauseAt(Date.now() + 1_000);

    const photo = await photoFile("asked.jpg", randomBytes(30_000));
    await page.setInputFiles("#photo-input", [photo.file]);
    await until(async () => {
      await page.clock.runFor(100);
      return (await uploadState(page, "asked.jpg")) === "sent";
    });
    const uploadedAt = await page.evaluate(() => Date.now());
    await page.clock.runFor(5_000);
    assert.equal(await uploadState(page, "asked.jpg"), "waiting");
    await until(() => frames.length === 1);
    assert.deepEqual(questions, []);

    // Every few minutes.
    await until(async () => {
      await page.clock.runFor(30_000);
      return questions.length === 1;
    });
    assert.ok((await page.evaluate(() => Date.now())) - uploadedAt <= 3 * 60_000 + 5_000 + 30_000);
    // Back in the foreground.
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await until(() => questions.length === 2);

    // Asked again and again, but sent again only an hour after the upload.
    while (frames.length === 1) {
      await page.clock.runFor(60_000);
      await new Promise((resolve) => setTimeout(resolve, 50));
      const elapsed = (await page.evaluate(() => Date.now())) - uploadedAt;
      if (elapsed < 60 * 60_000) assert.equal(frames.length, 1, `sent again after ${elapsed} ms`);
      assert.ok(elapsed < 63 * 60_000 + 60_000, "never sent again");
    }
    await until(async () => {
      await page.clock.runFor(100);
      return frames.length === 2;
    });
    assert.ok(frames[1].equals(frames[0]), "the frame changed");
    assert.ok(questions.length >= 18, `${questions.length} questions`);
    const nonce = JSON.parse(frames[0].subarray(4, 4 + frames[0].readUInt32BE(0)).toString()).nonce;
    assert.ok(questions.every((q) => q === nonce));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    assert.equal(await desk.close(), 0);
    for (const client of quiet?.clients ?? []) client.terminate();
    await new Promise((resolve) => (quiet ? quiet.close(resolve) : resolve()));
  }
});
