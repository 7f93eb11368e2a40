// The outbox over a fake WebSocket: what goes out for a photo, at most a
// few uploads at a time, how the computer's answers move a photo's state,
// what a lost connection does, and that a photo's File is let go once the
// computer has received or rejected it.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { FakeWebSocket, nextSocket, until } from "./fake_websocket.mjs";

const { Outbox, State, maxUploads } = await import("../../../phone-web/src/outbox.js");
const { importSecret, sealingV2 } = await import("../../../phone-web/src/seal.js");

let outboxes = [];
afterEach(() => {
  // Ends every connection and timer, so the process can end.
  for (const outbox of outboxes) {
    for (const item of outbox.items) clearTimeout(item.approvalTimer);
    for (const link of outbox.links.values()) {
      clearTimeout(link.reconnectTimer);
      clearTimeout(link.awayTimer);
      // Closed without the outbox hearing of it: it would connect again.
      if (link.ws) link.ws.onclose = null;
      link.ws?.close();
    }
    clearInterval(outbox.ticker);
  }
  outboxes = [];
});

async function pairing(id = "p1") {
  return {
    id,
    computerName: "Studio PC",
    phoneName: "Ann's phone",
    relayUrl: `wss://relay.test/ws?${id}`,
    receiverId: "ab".repeat(32),
    key: await importSecret(randomBytes(32)),
    sealing: sealingV2,
  };
}

// An outbox whose changes are recorded as [name, state] pairs.
function outbox() {
  const changes = [];
  const box = new Outbox((item) => changes.push([item.name, item.state]));
  box.changes = changes;
  outboxes.push(box);
  return box;
}

function photo(name, size = 1000) {
  return new File([randomBytes(size)], name, { type: "image/jpeg", lastModified: Date.UTC(2026, 0, 2, 3, 4, 5) });
}

// The header of a frame the outbox sent.
function headerOf(frame) {
  const bytes = new Uint8Array(frame.buffer ?? frame, frame.byteOffset ?? 0, frame.byteLength);
  const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0, false);
  return JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
}

// Sends `names` through a fresh outbox and connection; resolves once every
// frame is out.
async function sent(names) {
  const box = outbox();
  const before = FakeWebSocket.sockets.length;
  const items = box.add(names.map((n) => photo(n)), await pairing());
  const socket = await nextSocket(before);
  socket.accept();
  await until(() => socket.frames().length === names.length);
  return { box, items, socket };
}

test("a photo goes out as one frame after the sender registers, and is received", async () => {
  const { box, items, socket } = await sent(["beach.jpg"]);
  const [item] = items;
  assert.deepEqual(socket.texts(), [{ type: "register_sender", receiverId: "ab".repeat(32) }]);
  const header = headerOf(socket.frames()[0]);
  assert.equal(header.filename, "beach.jpg");
  assert.equal(header.deviceName, "Ann's phone");
  assert.equal(header.originalSize, 1000);
  assert.equal(header.nonce, item.header.nonce);
  // The whole frame has left the page (nothing buffered): sent.
  await until(() => item.state === State.sent);
  socket.deliver({ type: "photo_ack", nonce: header.nonce, status: "received" });
  assert.equal(item.state, State.received);
  assert.deepEqual(
    box.changes.map(([, state]) => state),
    [State.queued, State.sending, State.sent, State.received],
  );
});

test("the computer's answers, and what the photo keeps after them", async () => {
  const cases = [
    // [answer, state after it, File kept]
    [{ type: "photo_ack", status: "received" }, State.received, false],
    [{ type: "photo_ack", status: "rejected" }, State.rejected, false],
    [{ type: "photo_ack", status: "error" }, State.failed, true],
    [{ type: "photo_held" }, State.waiting, true],
    [{ type: "error", code: "receiver_offline" }, State.offline, true],
  ];
  for (const [answer, state, keepsFile] of cases) {
    const what = JSON.stringify(answer);
    const { items, socket } = await sent(["one.jpg"]);
    const [item] = items;
    const nonce = item.header.nonce;
    const message = answer.type === "error" ? { ...answer, message: nonce } : { ...answer, nonce };
    socket.deliver(message);
    assert.equal(item.state, state, what);
    assert.equal(item.file !== null, keepsFile, what);
  }
});

test("messages that are not answers about a photo of this phone change nothing", async () => {
  const { items, socket } = await sent(["one.jpg"]);
  const [item] = items;
  await until(() => item.state === State.sent);
  const noise = [
    "{broken",
    "null",
    "[]",
    "17",
    new ArrayBuffer(8),
    { type: "photo_ack", nonce: "c29tZW9uZSBlbHNl", status: "received" },
    { type: "photo_held", nonce: "bm90IG1pbmU=" },
    { type: "error", code: "receiver_offline", message: "bm90IG1pbmU=" },
    { type: "error", code: "rate_limited", message: item.header.nonce },
    { type: "hello" },
  ];
  for (const message of noise) socket.deliver(message);
  assert.equal(item.state, State.sent);
  assert.ok(item.file instanceof File);
});

test(`at most ${maxUploads} photos are on their way at once`, async () => {
  const box = outbox();
  const before = FakeWebSocket.sockets.length;
  const items = box.add(["1", "2", "3", "4", "5"].map((n) => photo(n + ".jpg")), await pairing());
  const socket = await nextSocket(before);
  // Nothing leaves the page: every upload stays in progress.
  socket.bufferedAmount = Number.MAX_SAFE_INTEGER;
  socket.accept();
  await until(() => socket.frames().length === maxUploads);
  // The ticker has looked at the socket several times meanwhile.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(socket.frames().length, maxUploads);
  assert.deepEqual(
    items.map((i) => i.state),
    [State.sending, State.sending, State.sending, State.queued, State.queued],
  );
  socket.bufferedAmount = 0;
  await until(() => socket.frames().length === 5);
  await until(() => items.every((i) => i.state === State.sent));
});

test("a photo without an answer is sent again, the very same frame, on a new connection", async () => {
  const { items, socket } = await sent(["again.jpg"]);
  const [item] = items;
  await until(() => item.state === State.sent);
  const first = socket.frames()[0];
  const before = FakeWebSocket.sockets.length;
  socket.close();
  const second = await nextSocket(before);
  second.accept();
  await until(() => second.frames().length === 1);
  assert.deepEqual(Buffer.from(second.frames()[0]), Buffer.from(first));
  second.deliver({ type: "photo_ack", nonce: item.header.nonce, status: "received" });
  assert.equal(item.state, State.received);
  assert.equal(item.file, null);
});

test("a relay that cannot be reached fails the photo, and Retry sends it", async () => {
  const box = outbox();
  const before = FakeWebSocket.sockets.length;
  const [item] = box.add([photo("later.jpg")], await pairing());
  (await nextSocket(before)).refuse();
  await until(() => item.state === State.failed);
  assert.match(item.error, /Could not reach the relay/);
  box.retry(item);
  const socket = await nextSocket(before + 1);
  socket.accept();
  await until(() => socket.frames().length === 1);
  socket.deliver({ type: "photo_ack", nonce: item.header.nonce, status: "received" });
  assert.equal(item.state, State.received);
});
