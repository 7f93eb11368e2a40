// A photo's encryption: each photo gets a fresh 12-byte nonce, and its key
// is derived from the pairing's secret with that nonce (HKDF-SHA-256, the
// nonce as salt, the sealing's name as info), then AES-256-GCM seals the
// bytes with the same nonce.
//
// Two sealings, agreed per computer at pairing:
//   "glimmerdock-photo-v2": the frame's header (its 4-byte length and its
//     JSON, exactly as they go into the frame) is the GCM associated data,
//     so the computer refuses a frame whose header was changed on its way.
//   "glimmerdock-photo-v1": the photo alone; the header is not
//     authenticated. Computers that did not agree to v2 at pairing, and
//     pairings made before it, get this.

export const sealingV1 = "glimmerdock-photo-v1";
export const sealingV2 = "glimmerdock-photo-v2";

const encoder = new TextEncoder();

// The secret becomes a non-extractable key at once: neither this app's code
// nor IndexedDB ever holds its bytes again.
export function importSecret(secret) {
  return crypto.subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
}

export function freshNonce() {
  return crypto.getRandomValues(new Uint8Array(12));
}

// The sealing a pairing record says to use; a record that names none seals
// v1.
export function sealingOf(pairing) {
  return pairing?.sealing === sealingV2 ? sealingV2 : sealingV1;
}

// The same secret, nonce, bytes (and, under v2, header) always give the same
// ciphertext, which is what lets a retry send exactly the frame that was
// sent before. `header` is the frame's header bytes from encodeHeader; it is
// left out of v1 sealing.
export async function seal(secretKey, nonce, plaintext, { sealing = sealingV1, header } = {}) {
  const v2 = sealing === sealingV2;
  const key = await crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: nonce, info: encoder.encode(v2 ? sealingV2 : sealingV1) },
    secretKey,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt"],
  );
  const params = { name: "AES-GCM", iv: nonce, tagLength: 128 };
  if (v2) params.additionalData = header;
  return new Uint8Array(await crypto.subtle.encrypt(params, key, plaintext));
}

// A photo frame's first part: the header's length (4 bytes, big-endian),
// then the header as JSON. The ciphertext follows it.
export function encodeHeader(header) {
  const json = encoder.encode(
    JSON.stringify({
      deviceName: header.deviceName,
      filename: header.filename,
      timestamp: header.timestamp,
      nonce: header.nonce,
      originalSize: header.originalSize,
      compressed: false,
    }),
  );
  const head = new Uint8Array(4 + json.length);
  new DataView(head.buffer).setUint32(0, json.length, false);
  head.set(json, 4);
  return head;
}

// A photo frame: the header's length, the header as JSON, the ciphertext.
export function encodeFrame(header, ciphertext) {
  const head = encodeHeader(header);
  const frame = new Uint8Array(head.length + ciphertext.length);
  frame.set(head, 0);
  frame.set(ciphertext, head.length);
  return frame;
}

// The frame of one photo for `pairing`, sealed the way that pairing agreed.
export async function sealFrame(pairing, header, nonce, plaintext) {
  const head = encodeHeader(header);
  const ciphertext = await seal(pairing.key, nonce, plaintext, { sealing: sealingOf(pairing), header: head });
  return encodeFrame(header, ciphertext);
}
