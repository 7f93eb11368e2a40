// Plays the phone with the web platform's own crypto (WebCrypto as Node
// ships it): photos the phone web app's own sealing code seals must open with
// our Decrypt, and photos our Encrypt seals must open with WebCrypto.
// Usage: node webcrypto_interop.mjs CRYPTO_CLI
import { spawnSync } from 'node:child_process';
import { randomBytes, webcrypto } from 'node:crypto';

import { freshNonce, importSecret, seal } from '../../phone-web/src/seal.js';

const { subtle } = webcrypto;
const cli = process.argv[2];
const label = new TextEncoder().encode('glimmerdock-photo-v1');
const authFailed = 'cipher: message authentication failed';

// The key a phone derives for one photo: HKDF-SHA-256 over the shared secret,
// salted with the photo's nonce, to an AES-256-GCM key.
async function photoKey(secret, nonce) {
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: nonce, info: label },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['decrypt'],
  );
}

// Exactly what the phone web app does with a photo before it frames it.
async function phoneSeal(secret, photo) {
  const nonce = freshNonce();
  const ciphertext = await seal(await importSecret(secret), nonce, photo);
  return { nonce, ciphertext };
}

async function phoneOpen(secret, nonce, ciphertext) {
  const key = await photoKey(secret, nonce);
  return new Uint8Array(
    await subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, ciphertext),
  );
}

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

for (const [secretName, secret] of Object.entries(secrets)) {
  for (const size of sizes) {
    const photo = new Uint8Array(randomBytes(size));
    const name = `${secretName}, ${size} bytes`;

    const sent = await phoneSeal(secret, photo);
    const opened = run(['decrypt', b64(secret), b64(sent.nonce)], sent.ciphertext);
    check(`phone to desktop, ${name}`, opened.status === 0 && same(opened.stdout, photo), opened.stderr);

    const sealed = run(['encrypt', b64(secret)], photo);
    if (sealed.status !== 0 || sealed.stdout.length !== 12 + size + 16) {
      check(`desktop to phone, ${name}`, false, sealed.stderr || `${sealed.stdout.length} bytes out`);
    } else {
      try {
        const back = await phoneOpen(secret, sealed.stdout.subarray(0, 12), sealed.stdout.subarray(12));
        check(`desktop to phone, ${name}`, same(back, photo));
      } catch (error) {
        check(`desktop to phone, ${name}`, false, String(error));
      }
    }

    const tampered = sent.ciphertext.slice();
    tampered[tampered.length - 1] ^= 1;
    const rejected = run(['decrypt', b64(secret), b64(sent.nonce)], tampered);
    check(`altered tag rejected, ${name}`, rejected.status === 1 && rejected.stderr === authFailed, rejected.stderr);
  }
}

// Each secret opens only its own photos, the empty one included.
const photo = new Uint8Array(randomBytes(1000));
for (const [senderName, sender] of Object.entries(secrets)) {
  for (const [receiverName, receiver] of Object.entries(secrets)) {
    if (sender === receiver) continue;
    const sent = await phoneSeal(sender, photo);
    const result = run(['decrypt', b64(receiver), b64(sent.nonce)], sent.ciphertext);
    check(`sealed with ${senderName}, opened with ${receiverName}`,
      result.status === 1 && result.stderr === authFailed, result.stderr);
  }
}

if (failures.length > 0) {
  console.error(`${failures.length} of ${checks} checks failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log(`all ${checks} checks passed`);
