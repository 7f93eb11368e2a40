// A photo's encryption: each photo gets a fresh 12-byte nonce, and its key
// is derived from the pairing's secret with that nonce (HKDF-SHA-256, the
// nonce as salt), then AES-256-GCM seals the bytes with the same nonce.

const label = new TextEncoder().encode("glimmerdock-photo-v1");

// The secret becomes a non-extractable key at once: neither this app's code
// nor IndexedDB ever holds its bytes again.
export function importSecret(secret) {
  return crypto.subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
}

export function freshNonce() {
  return crypto.getRandomValues(new Uint8Array(12));
}

// The same secret, nonce and bytes always give the same ciphertext, which is
// what lets a retry send exactly the frame that was sent before.
export async function seal(secretKey, nonce, plaintext) {
  const key = await crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: nonce, info: label },
    secretKey,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt"],
  );
  return new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, tagLength: 128 }, key, plaintext));
}

// A photo frame: the header's length (4 bytes, big-endian), the header as
// JSON, then the ciphertext.
export function encodeFrame(header, ciphertext) {
  const json = new TextEncoder().encode(
    JSON.stringify({
      deviceName: header.deviceName,
      filename: header.filename,
      timestamp: header.timestamp,
      nonce: header.nonce,
      originalSize: header.originalSize,
      compressed: false,
    }),
  );
  const frame = new Uint8Array(4 + json.length + ciphertext.length);
  new DataView(frame.buffer).setUint32(0, json.length, false);
  frame.set(json, 4);
  frame.set(ciphertext, 4 + json.length);
  return frame;
}
