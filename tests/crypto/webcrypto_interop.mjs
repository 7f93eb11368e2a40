// Plays the phone with the web platform's own crypto (WebCrypto as Node
// ships it): photos the phone web app's own sealing code seals must open with
// our Decrypt, and photos our Encrypt seals must open with WebCrypto, in
// both sealings: the photo alone ("glimmerdock-photo-v1") and the photo with
// the frame's header as associated data ("glimmerdock-photo-v2").
// Usage: node webcrypto_interop.mjs CRYPTO_CLI
import { spawnSync } from 'node:child_process';
import { randomBytes, webcrypto } from 'node:crypto';

import {
  bytesToBase64,
} from '../../phone-web/src/payload.js';
import {
  encodeHeader, freshNonce, importSecret, sealFrame, sealingV1, sealingV2,
} from '../../phone-web/src/seal.js';

const { subtle } = webcrypto;
const cli = process.argv[2];
const authFailed = 'cipher: message authentication failed';

// The key a phone derives for one photo: HKDF-SHA-256 over the shared secret,
// salted with the photo's nonce, labelled with the sealing's name, to an
// AES-256-GCM key. Written here from the description, not taken from the app.
async function photoKey(secret, nonce, sealing) {
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: nonce, info: new TextEncoder().encode(sealing) },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt'],
  );
}

// Exactly what the phone web app does with a photo for a computer paired
// with `sealing`: the whole frame, which is then split as the desktop does.
async function phoneSeal(secret, photo, sealing) {
  const nonce = freshNonce();
  const header = {
    deviceName: 'Anna’s phone', filename: 'IMG_0001.jpg', timestamp: '2026-03-01T10:00:00+01:00',
    nonce: bytesToBase64(nonce), originalSize: photo.length,
  };
  const pairing = { key: await importSecret(secret), sealing };
  const frame = await sealFrame(pairing, header, nonce, photo);
  const headerLength = 4 + new DataView(frame.buffer, frame.byteOffset).getUint32(0, false);
  return { nonce, head: frame.subarray(0, headerLength), ciphertext: frame.subarray(headerLength) };
}

async function phoneOpen(secret, nonce, ciphertext, sealing, head) {
  const key = await photoKey(secret, nonce, sealing);
  const params = { name: 'AES-GCM', iv: nonce, tagLength: 128 };
  if (sealing === sealingV2) params.additionalData = head;
  return new Uint8Array(await subtle.decrypt(params, key, ciphertext));
}

// The desktop's command line for one sealing: v2 takes the header's bytes.
const headerArgs = (sealing, head) => (sealing === sealingV2 ? [b64(head)] : []);

function run(args, input) {
  const result = spawnSync(cli, args, { input, maxBuffer: 64 << 20 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: new Uint8Array(result.stdout), stderr: result.stderr.toString().trim() };
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

const failures = [];
let checks = 0;
function check(name, ok, detail = '') {
  checks += 1;
  if (!ok) failures.push(`${name}${detail ? `: ${detail}` : ''}`);
}

const secrets = { 'random secret': new Uint8Array(randomBytes(32)), 'empty secret': new Uint8Array(0) };
const sizes = [0, 1, 15, 16, 17, 1 << 20];
const sealings = [sealingV1, sealingV2];

for (const sealing of sealings) {
  for (const [secretName, secret] of Object.entries(secrets)) {
    for (const size of sizes) {
      const photo = new Uint8Array(randomBytes(size));
      const name = `${sealing}, ${secretName}, ${size} bytes`;

      const sent = await phoneSeal(secret, photo, sealing);
      const opened = run(['decrypt', b64(secret), b64(sent.nonce), ...headerArgs(sealing, sent.head)], sent.ciphertext);
      check(`phone to desktop, ${name}`, opened.status === 0 && same(opened.stdout, photo), opened.stderr);

      const head = encodeHeader({ deviceName: 'Desk', filename: 'x.jpg', timestamp: '', nonce: '', originalSize: size });
      const sealed = run(['encrypt', b64(secret), ...headerArgs(sealing, head)], photo);
      if (sealed.status !== 0 || sealed.stdout.length !== 12 + size + 16) {
        check(`desktop to phone, ${name}`, false, sealed.stderr || `${sealed.stdout.length} bytes out`);
      } else {
        try {
          const back = await phoneOpen(secret, sealed.stdout.subarray(0, 12), sealed.stdout.subarray(12), sealing, head);
          check(`desktop to phone, ${name}`, same(back, photo));
        } catch (error) {
          check(`desktop to phone, ${name}`, false, String(error));
        }
      }

      const tampered = sent.ciphertext.slice();
      tampered[tampered.length - 1] ^= 1;
      const rejected = run(['decrypt', b64(secret), b64(sent.nonce), ...headerArgs(sealing, sent.head)], tampered);
      check(`altered tag rejected, ${name}`, rejected.status === 1 && rejected.stderr === authFailed, rejected.stderr);
    }
  }
}

// Each secret opens only its own photos, the empty one included.
const photo = new Uint8Array(randomBytes(1000));
for (const sealing of sealings) {
  for (const [senderName, sender] of Object.entries(secrets)) {
    for (const [receiverName, receiver] of Object.entries(secrets)) {
      if (sender === receiver) continue;
      const sent = await phoneSeal(sender, photo, sealing);
      const result = run(['decrypt', b64(receiver), b64(sent.nonce), ...headerArgs(sealing, sent.head)], sent.ciphertext);
      check(`${sealing}: sealed with ${senderName}, opened with ${receiverName}`,
        result.status === 1 && result.stderr === authFailed, result.stderr);
    }
  }
}

// Under v2 the header is authenticated: one changed byte anywhere in it, its
// length included, and the desktop refuses the photo. Under v1 the same
// changes go unnoticed. Neither sealing opens the other's photos.
{
  const secret = secrets['random secret'];
  for (const sealing of sealings) {
    const sent = await phoneSeal(secret, photo, sealing);
    const json = new TextDecoder().decode(sent.head.subarray(4));
    const changes = {
      deviceName: json.replace('Anna’s phone', 'Attacker'),
      filename: json.replace('IMG_0001.jpg', 'invoice.pdf'),
      timestamp: json.replace('2026-03-01T10:00:00+01:00', '2020-01-01T00:00:00Z'),
    };
    for (const [field, changed] of Object.entries(changes)) {
      const body = new TextEncoder().encode(changed);
      const head = new Uint8Array(4 + body.length);
      new DataView(head.buffer).setUint32(0, body.length, false);
      head.set(body, 4);
      const result = run(['decrypt', b64(secret), b64(sent.nonce), ...headerArgs(sealing, head)], sent.ciphertext);
      if (sealing === sealingV2) {
        check(`${sealing}: changed ${field} refused`, result.status === 1 && result.stderr === authFailed, result.stderr);
      } else {
        check(`${sealing}: changed ${field} unnoticed`, result.status === 0 && same(result.stdout, photo), result.stderr);
      }
    }
    const other = sealing === sealingV2 ? sealingV1 : sealingV2;
    const crossed = run(['decrypt', b64(secret), b64(sent.nonce), ...headerArgs(other, sent.head)], sent.ciphertext);
    check(`${sealing} photo opened as ${other}`, crossed.status === 1 && crossed.stderr === authFailed, crossed.stderr);
  }
}

if (failures.length > 0) {
  console.error(`${failures.length} of ${checks} checks failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log(`all ${checks} checks passed`);
