// The relay protocol's text messages as this app writes and reads them.
// Each is one JSON object in one text WebSocket message, named by its
// "type"; the desktop, the relay and the simulated phone read and write the
// same ones.

// Every message this app sends or looks at, by its "type" text.
export const MessageType = {
  joinPairing: "join_pairing", // phone to relay, with room
  registerSender: "register_sender", // phone to relay, with receiverId
  pairingConfirm: "pairing_confirm", // phone to computer, with phoneName and sealing
  pairingHello: "pairing_hello", // pairing by link: phone to computer, with publicKey and phoneName
  pairingKey: "pairing_key", // pairing by link: computer to phone
  pairingFinish: "pairing_finish", // pairing by link: phone to computer, with mac
  pairingFailed: "pairing_failed", // pairing by link: either side, a message was changed
  pairingAck: "pairing_ack", // computer to phone, with the sealing agreed
  photoAck: "photo_ack", // computer to phone, with nonce and status
  photoHeld: "photo_held", // computer to phone, with nonce: waits for its user
  photoStatus: "photo_status", // phone to computer, with nonce: asks for the final answer
  error: "error", // relay to phone, with code and message
};

// The codes of the relay's "error" messages that this app tells apart.
export const ErrorCode = {
  receiverOffline: "receiver_offline", // a frame or question found no computer
  roomNotFound: "room_not_found",
  roomFull: "room_full",
};

// One incoming message as an object; null for anything that is not a text
// message holding a JSON object (or array).
export function readMessage(data) {
  if (typeof data !== "string") return null;
  try {
    const value = JSON.parse(data);
    return value && typeof value === "object" ? value : null;
  } catch {
    return null;
  }
}

// The nonce of the photo that a "receiver_offline" error is about (the
// relay puts it in the error's message); null for any other message.
export function offlineNonce(message) {
  if (message.type !== MessageType.error || message.code !== ErrorCode.receiverOffline) return null;
  return message.message ?? null;
}

// Outgoing messages, each as the text to send.
function write(message) {
  return JSON.stringify(message);
}

export function joinPairing(room) {
  return write({ type: MessageType.joinPairing, room });
}

export function registerSender(receiverId) {
  return write({ type: MessageType.registerSender, receiverId });
}

export function pairingConfirm(phoneName, sealing) {
  return write({ type: MessageType.pairingConfirm, phoneName, sealing });
}

export function pairingHello(publicKey, phoneName) {
  return write({ type: MessageType.pairingHello, publicKey, phoneName });
}

export function pairingFinish(mac) {
  return write({ type: MessageType.pairingFinish, mac });
}

export function pairingFailed(reason) {
  return write({ type: MessageType.pairingFailed, reason });
}

export function photoStatus(nonce) {
  return write({ type: MessageType.photoStatus, nonce });
}
