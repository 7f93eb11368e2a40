// What the relay serves over plain HTTP next to its WebSocket endpoint: the
// built app's files with their headers, 404 and 405, WebSocket upgrades on
// any path, and the app shell offline once its service worker has it.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startRelay, launchPhone, screenshot, WebSocket } from "./harness.mjs";

let relay;

before(async () => {
  relay = await startRelay();
});

after(async () => {
  await relay?.stop();
});

const securityHeaders = (response) => ({
  csp: response.headers.get("content-security-policy"),
  nosniff: response.headers.get("x-content-type-options"),
});

function assertSecure(response, what) {
  const { csp, nosniff } = securityHeaders(response);
  assert.equal(nosniff, "nosniff", what);
  const directives = Object.fromEntries(csp.split(";").map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives["default-src"], ["'self'"], what);
  // A plain loopback relay lets the app speak ws: to itself; wss: always.
  assert.deepEqual(directives["connect-src"], ["'self'", "wss:", "ws:"], what);
  assert.equal(directives["script-src"], undefined, what);
  assert.deepEqual(directives["object-src"], ["'none'"], what);
  assert.deepEqual(directives["frame-ancestors"], ["'none'"], what);
}

test("the page, its assets, manifest and worker, with their types and caching", async () => {
  const page = await fetch(relay.appUrl);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(page.headers.get("cache-control"), "no-cache");
  assertSecure(page, "/");
  const html = await page.text();
  const same = await (await fetch(relay.appUrl + "index.html")).text();
  assert.equal(same, html);

  const assets = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.ok(assets.some((a) => a.endsWith(".js")) && assets.some((a) => a.endsWith(".css")), assets.join());
  for (const asset of assets) {
    const response = await fetch(relay.appUrl + asset + "?v=1");
    assert.equal(response.status, 200, asset);
    assert.match(response.headers.get("content-type"), asset.endsWith(".js") ? /^text\/javascript/ : /^text\/css/, asset);
    // Hashed names never change content: kept for a year.
    assert.equal(response.headers.get("cache-control"), "public, max-age=31536000, immutable", asset);
    assertSecure(response, asset);
  }
  const table = [
    ["manifest.webmanifest", "application/manifest+json"],
    ["sw.js", "text/javascript; charset=utf-8"],
    ["icon-192.png", "image/png"],
    ["icon.svg", "image/svg+xml"],
  ];
  for (const [name, type] of table) {
    const response = await fetch(relay.appUrl + name);
    assert.equal(response.status, 200, name);
    assert.equal(response.headers.get("content-type"), type, name);
    assert.equal(response.headers.get("cache-control"), "no-cache", name);
  }
  const manifest = await (await fetch(relay.appUrl + "manifest.webmanifest")).json();
  assert.equal(manifest.display, "standalone");
  assert.ok(manifest.icons.some((i) => i.sizes === "512x512"));
});

test("HEAD gives GET's headers without a body", async () => {
  // The page as it is: fetch would decode a compressed one (whose HEAD
  // compression.test.mjs looks at).
  const headers = { "Accept-Encoding": "identity" };
  const get = await fetch(relay.appUrl, { headers });
  const body = await get.arrayBuffer();
  const head = await fetch(relay.appUrl, { method: "HEAD", headers });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get("content-length"), String(body.byteLength));
  assert.equal((await head.arrayBuffer()).byteLength, 0);
  assertSecure(head, "HEAD /");
});

test("unknown paths are 404 and other methods 405", async () => {
  const missing = ["nothing.html", "assets/", "assets/../index.html", "%2e%2e/etc/passwd", "..%2findex.html", "/index.html", "index.html/"];
  for (const name of missing) {
    const response = await fetch(relay.appUrl + name);
    // fetch itself folds plain dot segments, so only escaped ones reach the
    // relay as written; either way nothing outside the table is served.
    if (name === "assets/../index.html") {
      assert.equal(response.status, 200, name);
      continue;
    }
    assert.equal(response.status, 404, name);
    assert.equal(response.headers.get("content-type"), "text/plain; charset=utf-8", name);
    assertSecure(response, name);
  }
  for (const method of ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]) {
    const response = await fetch(relay.appUrl, { method, body: method === "POST" || method === "PUT" ? "x" : undefined });
    assert.equal(response.status, 405, method);
    assert.equal(response.headers.get("allow"), "GET, HEAD", method);
    assertSecure(response, method);
  }
});

test("a raw request outside the table is refused, dots and all", async () => {
  const { connect } = await import("node:net");
  const port = Number(new URL(relay.appUrl).port);
  for (const target of ["/../../../../etc/passwd", "/./index.html", "http://elsewhere/index.html", "//index.html"]) {
    const reply = await new Promise((resolve, reject) => {
      const socket = connect(port, "127.0.0.1", () => socket.end(`GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`));
      let text = "";
      socket.on("data", (d) => (text += d));
      socket.on("end", () => resolve(text));
      socket.on("error", reject);
    });
    assert.match(reply, /^HTTP\/1\.1 404 /, target);
  }
});

test("WebSocket upgrades are accepted on any path", async () => {
  for (const pathName of ["/ws", "/", "/index.html", "/anything"]) {
    const ws = new WebSocket(relay.url.replace(/\/ws$/, pathName));
    await new Promise((resolve, reject) => {
      ws.on("open", resolve);
      ws.on("error", reject);
    });
    // An unknown room is answered, so this is the relay's protocol.
    ws.send(JSON.stringify({ type: "join_pairing", room: "0".repeat(32) }));
    const [reply] = await new Promise((resolve) => ws.once("message", (...a) => resolve(a)));
    assert.deepEqual(JSON.parse(reply.toString()), { type: "error", code: "room_not_found" }, pathName);
    ws.close();
  }
});

test("installed, the app shell opens offline", async () => {
  const { chromium } = await import("./harness.mjs");
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    await page.goto(relay.appUrl);
    await page.waitForSelector("body[data-ready=true]");
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.waitForFunction(async () => (await caches.keys()).length > 0 && (await (await caches.open((await caches.keys())[0])).keys()).length > 3);
    await context.setOffline(true);
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    assert.equal(await page.isVisible("#pair-start"), true);
    await context.setOffline(false);
  } finally {
    await browser.close();
  }
});

test("touch targets are at least 44 px and nothing is wider than a 360 px screen", async () => {
  const phone = await launchPhone();
  try {
    const context = await phone.browser.newContext({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    await page.goto(relay.appUrl);
    await page.waitForSelector("body[data-ready=true]");
    for (const view of ["home", "pair"]) {
      if (view === "pair") {
        await page.click("#pair-start");
        await page.click("#paste-toggle");
      }
      const small = await page.$$eval("button, .button, input, select, textarea", (els) =>
        els.filter((e) => e.getClientRects().length > 0)
          .map((e) => ({ id: e.id || e.textContent.trim(), ...e.getBoundingClientRect().toJSON() }))
          .filter((r) => r.width < 44 || r.height < 44));
      assert.deepEqual(small, [], view);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360, view);
    }
    await screenshot(page, "09-pair-360px");
  } finally {
    await phone.close();
  }
});
