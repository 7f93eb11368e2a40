// Pairing by link. The computer shows a QR code of a link to this app:
//   https://HOST[:PORT]/#k=KEY&p=PATH
// KEY is a one-time pairing key (32 bytes, Base64url) and PATH the relay's
// WebSocket path on the same host. The link never carries the secret that
// photos are sealed under: the phone and the computer agree it through the
// pairing room, whose name is derived from KEY.
//   1. phone:    {"type":"pairing_hello","publicKey":P,"phoneName":N}
//   2. computer: {"type":"pairing_key","publicKey":D,"computerName":C,"receiverId":R,"mac":M}
//   3. phone:    {"type":"pairing_finish","mac":M}
//   then {"type":"pairing_ack",...}, or {"type":"pairing_failed"} from the
//   side that found a message changed.
// P and D are ECDH P-256 public keys (raw, uncompressed) in Base64; each MAC
// is HMAC-SHA-256 under KEY over the transcript with the sender's role. The
// device's secret is HKDF-SHA-256 of the shared point, with KEY as salt.
import { base64ToBytes, bytesToBase64 } from "./payload.js";
import { RelayError, openSocket, pairingTimeoutMs, relayErrors } from "./relay.js";
import { ErrorCode, MessageType, joinPairing, pairingFailed, pairingFinish, pairingHello, readMessage } from "./relay_messages.js";
import { sealingV2 } from "./seal.js";

const encoder = new TextEncoder();
const keySize = 32;

export class PairingLinkError extends Error {}

function fromBase64url(text) {
  if (!/^[A-Za-z0-9_-]+$/.test(text)) throw new PairingLinkError("bad key");
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4);
  return base64ToBytes(padded);
}

function hex(bytes) {
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The link's parts, or null when `text` is no pairing link. `text` may be
// the whole link (read from a QR code) or `location` of this page.
export function readPairingLink(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  const params = new URLSearchParams(url.hash.slice(1));
  const k = params.get("k");
  if (k === null) return null;
  let key;
  try {
    key = fromBase64url(k);
  } catch {
    throw new PairingLinkError("This pairing link is damaged. Start a new pairing on the computer and scan its code again.");
  }
  if (key.length !== keySize) {
    throw new PairingLinkError("This pairing link is damaged. Start a new pairing on the computer and scan its code again.");
  }
  const path = params.get("p") || "/";
  const relayUrl = `${url.protocol === "https:" ? "wss:" : "ws:"}//${url.host}${path.startsWith("/") ? path : "/" + path}`;
  return { key, relayUrl };
}

// True when this page was opened from a pairing link.
export function hasPairingLink(location) {
  return new URLSearchParams(location.hash.slice(1)).has("k");
}

async function hkdf(ikm, salt, info, length) {
  const key = await crypto.subtle.importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info: encoder.encode(info) }, key, length * 8);
  return new Uint8Array(bits);
}

// The device's secret from the shared point: HKDF-SHA-256, the one-time key
// as salt. The caller zeroes it once it is imported as a key.
export function deviceSecret(point, key) {
  return hkdf(point, key, "glimmerdock-device-secret", 32);
}

export async function roomForKey(key) {
  return hex(await hkdf(key, new Uint8Array(0), "glimmerdock-pairing-room", 16));
}

// Each field as a 4-byte big-endian length and its bytes.
export function transcript(role, t) {
  const fields = [
    encoder.encode("glimmerdock-pairing-link-v1"),
    encoder.encode(role),
    encoder.encode(t.room),
    t.phoneKey,
    t.computerKey,
    encoder.encode(t.phoneName),
    encoder.encode(t.computerName),
    encoder.encode(t.receiverId),
    encoder.encode(sealingV2),
  ];
  const out = new Uint8Array(fields.reduce((n, f) => n + 4 + f.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const field of fields) {
    view.setUint32(at, field.length, false);
    out.set(field, at + 4);
    at += 4 + field.length;
  }
  return out;
}

async function macKey(key) {
  return crypto.subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign", "verify"]);
}

const usedUp =
  "This pairing link has been used, or its pairing has ended on the computer. A link works once: start a new pairing there and scan the new code.";
const changed =
  "The pairing failed its security check: a message between this phone and the computer was changed on the way. Start a new pairing on the computer and try again.";

// Runs the exchange for `link` under `phoneName`. Resolves with what the app
// keeps of the pairing: the computer's name and receiver, the relay, and the
// secret as a non-extractable HKDF key. Rejects with a RelayError meant for
// the user, whose `linkSpent` says that the link can no longer pair.
export async function pairByLink(link, phoneName, { timeoutMs = pairingTimeoutMs } = {}) {
  const room = await roomForKey(link.key);
  const mac = await macKey(link.key);
  const ecdh = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const phoneKey = new Uint8Array(await crypto.subtle.exportKey("raw", ecdh.publicKey));
  const ws = await openSocket(link.relayUrl);
  return new Promise((resolve, reject) => {
    let agreed = null;
    let done = false;
    const finish = (error, result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      ws.onmessage = ws.onclose = ws.onerror = null;
      ws.close();
      if (!error) return resolve(result);
      const failure = new RelayError(error);
      // The computer has ended this pairing: trying the link again is
      // pointless.
      failure.linkSpent = error === changed || error === usedUp;
      reject(failure);
    };
    const timer = setTimeout(
      () => finish("No answer from the computer. Check that Glimmerdock is still showing the code there, then try again."),
      timeoutMs,
    );
    const refuse = () => {
      ws.send(pairingFailed("link_check_failed"));
      finish(changed);
    };
    const onKey = async (message) => {
      let computerKey;
      let theirMac;
      try {
        computerKey = base64ToBytes(String(message.publicKey));
        theirMac = base64ToBytes(String(message.mac));
      } catch {
        return refuse();
      }
      const t = {
        room,
        phoneKey,
        computerKey,
        phoneName,
        computerName: String(message.computerName ?? ""),
        receiverId: String(message.receiverId ?? ""),
      };
      const valid = await crypto.subtle.verify("HMAC", mac, theirMac, transcript("computer", t));
      if (!valid || !/^[0-9a-f]{64}$/.test(t.receiverId)) return refuse();
      let point;
      try {
        const peer = await crypto.subtle.importKey("raw", computerKey, { name: "ECDH", namedCurve: "P-256" }, false, []);
        point = new Uint8Array(await crypto.subtle.deriveBits({ name: "ECDH", public: peer }, ecdh.privateKey, 256));
      } catch {
        return refuse();
      }
      const bits = await deviceSecret(point, link.key);
      point.fill(0);
      const key = await crypto.subtle.importKey("raw", bits, "HKDF", false, ["deriveKey"]);
      bits.fill(0);
      agreed = { computerName: t.computerName.trim() || "Computer", receiverId: t.receiverId, relayUrl: link.relayUrl, key, sealing: sealingV2 };
      const ours = new Uint8Array(await crypto.subtle.sign("HMAC", mac, transcript("phone", t)));
      ws.send(pairingFinish(bytesToBase64(ours)));
    };
    // Messages are handled one at a time, in order, though checking one
    // takes a few awaits.
    let queue = Promise.resolve();
    ws.onmessage = (event) => {
      const message = readMessage(event.data);
      if (!message) return;
      queue = queue.then(async () => {
        if (done) return;
        if (message.type === MessageType.pairingKey && !agreed) await onKey(message);
        else if (message.type === MessageType.pairingAck && agreed) finish(null, agreed);
        else if (message.type === MessageType.pairingFailed) finish(changed);
        else if (message.type === MessageType.error) {
          finish((message.code === ErrorCode.roomNotFound ? usedUp : relayErrors[message.code]) ?? `The relay refused the pairing (${String(message.code ?? "no reason given")}).`);
        }
      });
    };
    // After the messages already in: a computer that refuses says why
    // before it closes.
    const later = (error) => () => {
      queue = queue.then(() => finish(error));
    };
    ws.onclose = later(usedUp);
    ws.onerror = later("The connection to the relay was lost during pairing. Try again.");
    ws.send(joinPairing(room));
    ws.send(pairingHello(bytesToBase64(phoneKey), phoneName));
  });
}
