// The pairing exchange's reading of what the relay and the computer say,
// over a fake WebSocket: the acknowledgement and its sealing, the relay's
// errors, messages that are no JSON objects, and a connection that ends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeWebSocket, nextSocket, until } from "./fake_websocket.mjs";

const { RelayError, pairWithComputer, relayErrors } = await import("../../../phone-web/src/relay.js");
const { sealingV1, sealingV2 } = await import("../../../phone-web/src/seal.js");

const code = { relayUrl: "wss://relay.test/ws", pairingRoom: "room-1" };

// Pairs over a fresh fake socket that answers with `messages`, then does
// `end` ("close", "error" or nothing); gives the sealing or the error.
async function pairAgainst(messages, end) {
  const before = FakeWebSocket.sockets.length;
  const result = pairWithComputer(code, "Ann's phone", { timeoutMs: 60_000 }).then(
    (sealing) => ({ sealing }),
    (error) => ({ error }),
  );
  const socket = await nextSocket(before);
  socket.accept();
  // The phone speaks first: join, then confirm.
  await until(() => socket.sent.length === 2);
  for (const message of messages) socket.deliver(message);
  if (end === "close") socket.close();
  if (end === "error") socket.onerror?.({});
  return { ...(await result), socket };
}

test("the phone joins the room and confirms with its name, offering v2", async () => {
  const { sealing, socket } = await pairAgainst([{ type: "pairing_ack", sealing: sealingV2 }]);
  assert.equal(sealing, sealingV2);
  assert.deepEqual(socket.texts(), [
    { type: "join_pairing", room: "room-1" },
    { type: "pairing_confirm", phoneName: "Ann's phone", sealing: sealingV2 },
  ]);
  assert.equal(socket.readyState, FakeWebSocket.CLOSED);
});

test("what the phone reads from the relay", async () => {
  const cases = [
    // [what, messages, end, sealing or error text]
    ["ack naming v2", [{ type: "pairing_ack", sealing: sealingV2 }], null, { sealing: sealingV2 }],
    ["ack naming nothing: v1", [{ type: "pairing_ack" }], null, { sealing: sealingV1 }],
    ["ack naming an unknown sealing: v1", [{ type: "pairing_ack", sealing: "v9" }], null, { sealing: sealingV1 }],
    [
      "not JSON, a JSON array, null, a number and a binary message are passed over",
      ["{not json", "[1,2]", "null", "42", new ArrayBuffer(4), { type: "peer_joined" }, { type: "pairing_ack" }],
      null,
      { sealing: sealingV1 },
    ],
    ["room not found", [{ type: "error", code: "room_not_found" }], null, { error: relayErrors.room_not_found }],
    ["room full", [{ type: "error", code: "room_full" }], null, { error: relayErrors.room_full }],
    [
      "an error the phone does not know",
      [{ type: "error", code: "rate_limited" }],
      null,
      { error: "The relay refused the pairing (rate_limited)." },
    ],
    ["an error without a code", [{ type: "error" }], null, { error: "The relay refused the pairing (no reason given)." }],
    [
      "the computer closes first",
      [],
      "close",
      { error: "The computer ended the pairing before confirming it. Start a new pairing there." },
    ],
    ["the connection fails", [], "error", { error: "The connection to the relay was lost during pairing. Try again." }],
  ];
  for (const [what, messages, end, expected] of cases) {
    const outcome = await pairAgainst(messages, end);
    if ("sealing" in expected) {
      assert.equal(outcome.error, undefined, what);
      assert.equal(outcome.sealing, expected.sealing, what);
    } else {
      assert.ok(outcome.error instanceof RelayError, what);
      assert.equal(outcome.error.message, expected.error, what);
    }
  }
});

test("a relay that cannot be reached is a RelayError naming it", async () => {
  const before = FakeWebSocket.sockets.length;
  const result = pairWithComputer(code, "Ann's phone").catch((error) => error);
  (await nextSocket(before)).refuse();
  const error = await result;
  assert.ok(error instanceof RelayError);
  assert.match(error.message, /Could not reach the relay at wss:\/\/relay\.test\/ws/);
});
