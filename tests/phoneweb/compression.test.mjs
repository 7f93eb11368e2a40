// The relay serves the app compressed: the gzip and Brotli copies made when
// it was built go to clients whose Accept-Encoding takes them (q-values
// weighed, identity when nothing else is acceptable), with Content-Encoding,
// Vary: Accept-Encoding and an entity tag per form. Raw HTTP requests, so
// that nothing between decodes the answers.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { brotliDecompressSync, gunzipSync } from "node:zlib";
import { startRelay, rawRequest } from "./harness.mjs";

let relay;

before(async () => {
  relay = await startRelay();
});

after(async () => {
  await relay?.stop();
});

function get(path, headers = {}, method = "GET") {
  const lines = [`${method} ${path} HTTP/1.1`, "Host: phone.test", "Connection: close"];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  return rawRequest(relay.appUrl, lines.join("\r\n"));
}

function decoded(answer) {
  const coding = answer.headers["content-encoding"];
  if (coding === "br") return brotliDecompressSync(answer.body);
  if (coding === "gzip") return gunzipSync(answer.body);
  assert.equal(coding, undefined);
  return answer.body;
}

// The app's text files: the page, its script and style, the worker, the
// manifest.
async function textFiles() {
  const html = (await get("/")).body.toString();
  const assets = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => "/" + m[1]);
  return ["/", ...assets, "/sw.js", "/share-target.js", "/manifest.webmanifest", "/icon.svg"];
}

test("each text file in the form the client takes best, decoding to the same bytes", async () => {
  const cases = [
    // [Accept-Encoding (null: none sent), coding expected]
    [null, undefined],
    ["", undefined],
    ["gzip", "gzip"],
    ["x-gzip", "gzip"],
    ["br", "br"],
    ["gzip, deflate, br, zstd", "br"],
    ["br;q=0.5, gzip", "gzip"],
    ["GZIP;Q=0.8, identity;q=0.9", undefined],
    ["br;q=0.001, gzip;q=0", undefined],
    ["br;q=0.001, gzip;q=0, identity;q=0", "br"],
    ["br;q=0, gzip;q=0", undefined],
    ["deflate", undefined],
    ["*", "br"],
    ["*;q=0.5, br;q=0", "gzip"],
    ["gzip;q=2, br;q=abc", undefined],
    // Nothing acceptable: the file as it is rather than no file.
    ["identity;q=0, *;q=0", undefined],
  ];
  for (const path of await textFiles()) {
    const identity = await get(path);
    assert.equal(identity.status, 200, path);
    const tags = new Map();
    for (const [acceptEncoding, coding] of cases) {
      const what = `${path} with Accept-Encoding ${JSON.stringify(acceptEncoding)}`;
      const answer = await get(path, acceptEncoding === null ? {} : { "Accept-Encoding": acceptEncoding });
      assert.equal(answer.status, 200, what);
      assert.equal(answer.headers["content-encoding"], coding, what);
      assert.equal(answer.headers.vary, "Accept-Encoding", what);
      assert.equal(Number(answer.headers["content-length"]), answer.body.length, what);
      assert.deepEqual(decoded(answer), identity.body, what);
      const tag = answer.headers.etag;
      assert.match(tag, /^"[0-9a-f]+(-[a-z]+)?"$/, what);
      // One tag per form: the same form always has the same tag.
      const form = coding ?? "identity";
      if (tags.has(form)) assert.equal(tags.get(form), tag, what);
      tags.set(form, tag);
    }
    assert.equal(new Set(tags.values()).size, tags.size, `${path}: ${[...tags]}`);
  }
});

test("the script goes out at less than half its size, and HEAD names the length GET sends", async () => {
  const files = await textFiles();
  const script = files.find((f) => f.endsWith(".js") && f.startsWith("/assets/"));
  const identity = await get(script);
  for (const coding of ["gzip", "br"]) {
    const answer = await get(script, { "Accept-Encoding": coding });
    assert.ok(answer.body.length * 2 < identity.body.length, `${coding}: ${answer.body.length} of ${identity.body.length}`);
    const head = await get(script, { "Accept-Encoding": coding }, "HEAD");
    assert.equal(head.headers["content-encoding"], coding);
    assert.equal(Number(head.headers["content-length"]), answer.body.length);
    assert.equal(head.body.length, 0);
  }
});

test("If-None-Match with the tag of the form that would be sent gives 304", async () => {
  const brotli = await get("/", { "Accept-Encoding": "br" });
  const gzip = await get("/", { "Accept-Encoding": "gzip" });
  const cases = [
    // [Accept-Encoding, If-None-Match, status, coding]
    ["br", brotli.headers.etag, 304, undefined],
    ["br", `W/${brotli.headers.etag}`, 304, undefined],
    ["br", `"other", ${brotli.headers.etag}`, 304, undefined],
    ["br", "*", 304, undefined],
    // Another form's tag does not stand for this one.
    ["gzip", brotli.headers.etag, 200, "gzip"],
    ["br", gzip.headers.etag, 200, "br"],
    ["", brotli.headers.etag, 200, undefined],
  ];
  for (const [acceptEncoding, ifNoneMatch, status, coding] of cases) {
    const what = `${acceptEncoding} / ${ifNoneMatch}`;
    const answer = await get("/", { "Accept-Encoding": acceptEncoding, "If-None-Match": ifNoneMatch });
    assert.equal(answer.status, status, what);
    assert.equal(answer.headers.vary, "Accept-Encoding", what);
    if (status === 304) {
      assert.equal(answer.body.length, 0, what);
      assert.equal(answer.headers.etag, brotli.headers.etag, what);
    } else {
      assert.equal(answer.headers["content-encoding"], coding, what);
    }
  }
});

test("pictures that compress no further go out as they are", async () => {
  for (const acceptEncoding of ["br", "gzip", "*"]) {
    const answer = await get("/icon-192.png", { "Accept-Encoding": acceptEncoding });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers["content-encoding"], undefined, acceptEncoding);
    assert.equal(answer.headers.vary, undefined, acceptEncoding);
    assert.ok(answer.headers.etag, acceptEncoding);
    assert.deepEqual(answer.body.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  }
});
