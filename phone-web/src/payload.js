// The pairing code a computer shows as a QR code: one JSON object naming the
// relay, the computer's receiver, the pairing room, the shared secret and the
// computer's name.

export class PairingCodeError extends Error {}

const notACode = "This is not a Glimmerdock pairing code. Start a pairing on the computer and use the code it shows.";

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
  return btoa(binary);
}

// Checks every member, so that a wrong or damaged code is refused here and
// not after a wait at the relay.
export function readPairingCode(text) {
  let value;
  try {
    value = JSON.parse(String(text).trim());
  } catch {
    throw new PairingCodeError(notACode);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new PairingCodeError(notACode);
  const { relayUrl, receiverId, pairingRoom, sharedSecret, deviceName } = value;
  for (const member of [relayUrl, receiverId, pairingRoom, sharedSecret, deviceName]) {
    if (typeof member !== "string") throw new PairingCodeError(notACode);
  }
  let url;
  try {
    url = new URL(relayUrl);
  } catch {
    throw new PairingCodeError("The pairing code names no relay this phone can use.");
  }
  if (url.protocol !== "wss:" && url.protocol !== "ws:") {
    throw new PairingCodeError("The pairing code names no relay this phone can use.");
  }
  if (!/^[0-9a-f]{64}$/.test(receiverId) || !/^[0-9a-f]{32}$/.test(pairingRoom)) {
    throw new PairingCodeError(notACode);
  }
  let secret;
  try {
    secret = base64ToBytes(sharedSecret);
  } catch {
    throw new PairingCodeError(notACode);
  }
  if (secret.length !== 32) throw new PairingCodeError(notACode);
  return { relayUrl, receiverId, pairingRoom, secret, computerName: deviceName.trim() || "Computer" };
}
