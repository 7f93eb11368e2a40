// The relay messages as the phone app writes them (the exact text the relay
// and the desktop read) and what it takes from the text it gets.
import { test } from "node:test";
import assert from "node:assert/strict";

const messages = await import("../../../phone-web/src/relay_messages.js");

test("each outgoing message is one compact JSON object, type first", () => {
  const cases = [
    // [written, text]
    [messages.joinPairing("room-1"), '{"type":"join_pairing","room":"room-1"}'],
    [messages.registerSender("ab".repeat(32)), `{"type":"register_sender","receiverId":"${"ab".repeat(32)}"}`],
    [messages.pairingConfirm("Ann's \"phone\"", "v2"), '{"type":"pairing_confirm","phoneName":"Ann\'s \\"phone\\"","sealing":"v2"}'],
    [messages.pairingHello("UEs=", "Ann"), '{"type":"pairing_hello","publicKey":"UEs=","phoneName":"Ann"}'],
    [messages.pairingFinish("TUFD"), '{"type":"pairing_finish","mac":"TUFD"}'],
    [messages.pairingFailed("link_check_failed"), '{"type":"pairing_failed","reason":"link_check_failed"}'],
    [messages.photoStatus("bm9uY2U="), '{"type":"photo_status","nonce":"bm9uY2U="}'],
  ];
  for (const [written, text] of cases) assert.equal(written, text);
});

test("what is read from incoming data", () => {
  const cases = [
    // [data, message, offline nonce]
    ['{"type":"photo_ack","nonce":"n1","status":"received"}', { type: "photo_ack", nonce: "n1", status: "received" }, null],
    ['{"type":"error","code":"receiver_offline","message":"n2"}', { type: "error", code: "receiver_offline", message: "n2" }, "n2"],
    ['{"type":"error","code":"receiver_offline"}', { type: "error", code: "receiver_offline" }, null],
    ['{"type":"error","code":"room_full","message":"n3"}', { type: "error", code: "room_full", message: "n3" }, null],
    ['{"type":"photo_held","message":"n4"}', { type: "photo_held", message: "n4" }, null],
    ["[1,2]", [1, 2], null],
    ["{not json", null, undefined],
    ["null", null, undefined],
    ["42", null, undefined],
    ['"text"', null, undefined],
    [new ArrayBuffer(4), null, undefined],
  ];
  for (const [data, message, offline] of cases) {
    const read = messages.readMessage(data);
    assert.deepEqual(read, message, String(data));
    if (read) assert.equal(messages.offlineNonce(read), offline, String(data));
  }
});
