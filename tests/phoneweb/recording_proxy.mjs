// A TCP proxy on loopback in front of a plain-ws relay that records every
// byte both ways and reads the WebSocket frames in them, unmasking what
// clients send, so that a test can look for a secret in everything the
// relay ever saw. `alter(direction, text)` may give a changed text for a
// text message the relay sends to a client ("toClient"); the proxy then
// forwards that instead, as a relay that meddles would.

import net from "node:net";
import { once } from "node:events";

const headEnd = Buffer.from("\r\n\r\n");

// One direction of one connection: the HTTP head first, then (after an
// upgrade) WebSocket frames.
class Direction {
  constructor(name, recording, alter) {
    this.name = name;
    this.recording = recording;
    this.alter = alter;
    this.mode = "head";
    this.pending = Buffer.alloc(0);
  }

  // Bytes in, bytes to forward out.
  take(chunk, upgraded) {
    this.recording.raw[this.name].push(chunk);
    if (this.mode === "raw") return chunk;
    this.pending = Buffer.concat([this.pending, chunk]);
    const out = [];
    if (this.mode === "head") {
      const end = this.pending.indexOf(headEnd);
      if (end < 0) return Buffer.alloc(0);
      const head = this.pending.subarray(0, end + 4);
      out.push(head);
      this.pending = this.pending.subarray(end + 4);
      this.mode = upgraded(head.toString("latin1")) ? "frames" : "raw";
      if (this.mode === "raw") {
        out.push(this.pending);
        this.pending = Buffer.alloc(0);
        return Buffer.concat(out);
      }
    }
    for (let frame; (frame = this.nextFrame()); ) out.push(frame);
    return Buffer.concat(out);
  }

  nextFrame() {
    const b = this.pending;
    if (b.length < 2) return null;
    const masked = (b[1] & 0x80) !== 0;
    let length = b[1] & 0x7f;
    let at = 2;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      at = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      length = Number(b.readBigUInt64BE(2));
      at = 10;
    }
    const mask = masked ? b.subarray(at, at + 4) : null;
    if (masked) at += 4;
    if (b.length < at + length) return null;
    const payload = Buffer.from(b.subarray(at, at + length));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    const original = b.subarray(0, at + length);
    this.pending = b.subarray(at + length);
    const opcode = b[0] & 0x0f;
    this.recording.messages.push({ direction: this.name, opcode, payload });
    if (opcode !== 1 || !this.alter) return Buffer.from(original);
    const changed = this.alter(this.name, payload.toString("utf8"));
    if (changed === undefined || changed === null) return Buffer.from(original);
    return encodeFrame(b[0], Buffer.from(changed, "utf8"), mask);
  }
}

function encodeFrame(first, payload, mask) {
  const length = payload.length;
  const head = [first];
  const maskBit = mask ? 0x80 : 0;
  if (length < 126) head.push(maskBit | length);
  else if (length < 65536) head.push(maskBit | 126, length >> 8, length & 0xff);
  else throw new Error("proxy: altered message too long");
  const body = Buffer.from(payload);
  if (mask) for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
  return Buffer.concat([Buffer.from(head), mask ? Buffer.from(mask) : Buffer.alloc(0), body]);
}

export async function startRecordingProxy(upstreamPort, { alter } = {}) {
  const recording = { raw: { toRelay: [], toClient: [] }, messages: [] };
  const sockets = new Set();
  const server = net.createServer((client) => {
    const relay = net.connect(upstreamPort, "127.0.0.1");
    sockets.add(client);
    sockets.add(relay);
    const toRelay = new Direction("toRelay", recording, null);
    const toClient = new Direction("toClient", recording, alter);
    client.on("data", (chunk) => relay.write(toRelay.take(chunk, (head) => /\r\nupgrade:\s*websocket/i.test(head))));
    relay.on("data", (chunk) => client.write(toClient.take(chunk, (head) => /^HTTP\/1\.1 101/.test(head))));
    const end = () => {
      client.destroy();
      relay.destroy();
      sockets.delete(client);
      sockets.delete(relay);
    };
    client.on("close", end);
    relay.on("close", end);
    client.on("error", end);
    relay.on("error", end);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    recording,
    // Everything both ways, as sent (before any change).
    rawBytes: () => Buffer.concat([...recording.raw.toRelay, ...recording.raw.toClient]),
    // The WebSocket messages' payloads, unmasked.
    texts: () => recording.messages.filter((m) => m.opcode === 1).map((m) => m.payload.toString("utf8")),
    async close() {
      for (const socket of sockets) socket.destroy();
      server.close();
      await once(server, "close");
    },
  };
}
