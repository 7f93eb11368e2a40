// Each photo in the phone app's list shows a small preview, made from the
// chosen file and turned upright by its EXIF orientation, kept once the
// photo is sent, and small; a file the browser cannot show gets a tile with
// its ending. Real pictures made with ImageMagick, cwebp and heif-enc.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { startRelay, startComputer, launchPhone, pairByPaste, screenshot, tempDir, waitUploadState } from "./harness.mjs";

const run = promisify(execFile);

let relay;
let phone;
let temp;

before(async () => {
  relay = await startRelay();
  phone = await launchPhone();
  temp = await tempDir("glimmerdock-phoneweb-previews-");
});

after(async () => {
  await phone?.close();
  await relay?.stop();
  await temp?.remove();
});

// `jpeg` with an EXIF block that says "rotate 90° clockwise to show"
// (orientation 6) right after its start marker.
function withOrientation6(jpeg) {
  const tiff = Buffer.alloc(8 + 2 + 12 + 4);
  tiff.write("II", 0, "latin1");
  tiff.writeUInt16LE(42, 2);
  tiff.writeUInt32LE(8, 4);
  tiff.writeUInt16LE(1, 8);
  tiff.writeUInt16LE(0x0112, 10); // Orientation
  tiff.writeUInt16LE(3, 12); // SHORT
  tiff.writeUInt32LE(1, 14);
  tiff.writeUInt16LE(6, 18);
  const app1 = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const marker = Buffer.alloc(4);
  marker.writeUInt16BE(0xffe1, 0);
  marker.writeUInt16BE(app1.length + 2, 2);
  return Buffer.concat([jpeg.subarray(0, 2), marker, app1, jpeg.subarray(2)]);
}

async function made(name, make) {
  const file = path.join(temp.dir, name);
  await make(file);
  return file;
}

test("the list shows a preview of each photo, upright, small, and still there once sent", async () => {
  const files = {
    // Stored landscape (600×400), shown portrait.
    "rotated.jpg": await made("rotated.jpg", async (file) => {
      await run("convert", ["-size", "400x600", "gradient:navy-gold", "-rotate", "-90", "-quality", "90", file + ".plain.jpg"]);
      await writeFile(file, withOrientation6(await readFile(file + ".plain.jpg")));
    }),
    "wide.png": await made("wide.png", (file) => run("convert", ["-size", "800x200", "plasma:fractal", "-seed", "7", file])),
    "leaf.webp": await made("leaf.webp", async (file) => {
      await run("convert", ["-size", "320x320", "radial-gradient:lime-darkgreen", file + ".png"]);
      await run("cwebp", ["-quiet", "-q", "80", file + ".png", "-o", file]);
    }),
    "moving.gif": await made("moving.gif", (file) =>
      run("convert", ["-size", "200x150", "xc:crimson", "xc:teal", "-loop", "0", file])),
    // What Chromium cannot show: a HEIC photo, and bytes that are no picture.
    "iphone.heic": await made("iphone.heic", async (file) => {
      await run("convert", ["-size", "256x192", "gradient:white-black", file + ".png"]);
      await run("heif-enc", ["-q", "50", "-o", file, file + ".png"]);
    }),
    "broken.jpg": await made("broken.jpg", (file) => writeFile(file, randomBytes(5000))),
  };
  const desk = await startComputer(relay.url);
  try {
    const { page, errors } = await phone.open(relay.appUrl);
    await pairByPaste(page, desk, "Preview phone");
    await page.setInputFiles("#photo-input", Object.values(files));
    for (const name of Object.keys(files)) await waitUploadState(page, name, "Received");
    await page.waitForFunction(() => [...document.querySelectorAll("#uploads .thumb")].every((t) => t.dataset.preview !== "pending"));
    await screenshot(page, "14-previews");

    const tiles = await page.$$eval("#uploads > li", (items) =>
      items.map((li) => {
        const tile = li.querySelector(".thumb");
        const img = tile.querySelector("img");
        return {
          name: li.querySelector(".upload-name").textContent,
          preview: tile.dataset.preview,
          text: tile.textContent,
          src: img?.src ?? null,
          width: img?.naturalWidth ?? 0,
          height: img?.naturalHeight ?? 0,
        };
      }),
    );
    const byName = Object.fromEntries(tiles.map((t) => [t.name, t]));
    const expected = [
      // [name, shown, width : height (0: none), ending on the tile]
      ["rotated.jpg", true, 2 / 3, ""],
      ["wide.png", true, 4, ""],
      ["leaf.webp", true, 1, ""],
      ["moving.gif", true, 4 / 3, ""],
      ["iphone.heic", false, 0, "HEIC"],
      ["broken.jpg", false, 0, "JPG"],
    ];
    for (const [name, shown, aspect, text] of expected) {
      const tile = byName[name];
      assert.equal(tile.preview, shown ? "shown" : "none", name);
      assert.equal(tile.text, text, name);
      if (!shown) continue;
      // A small picture of its own, not the photo (every one is larger).
      assert.match(tile.src, /^blob:/, name);
      assert.ok(Math.max(tile.width, tile.height) <= 144, `${name}: ${tile.width}×${tile.height}`);
      assert.ok(Math.abs(tile.width / tile.height - aspect) < 0.05, `${name}: ${tile.width}×${tile.height}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await desk.close(), 0);
  }
});
