// Plays the phone of pairing by link with the web platform's own crypto
// (WebCrypto as Node ships it) and the phone web app's own link code,
// against this computer's side (OpenSSL) through pairing_cli: both read the
// same link and room, each accepts the other's MAC, both end with the same
// secret, and a MAC under any other key is refused.
// Usage: node link_interop.mjs PAIRING_CLI
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { once } from 'node:events';
import { randomBytes, webcrypto } from 'node:crypto';
import assert from 'node:assert/strict';

import { readPairingLink, roomForKey, transcript, deviceSecret } from '../../phone-web/src/link.js';

const { subtle } = webcrypto;
const cli = process.argv[2];
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// The link and the room, for relay addresses of several shapes.
for (const relay of ['wss://relay.glimmerdock.app/ws', 'ws://127.0.0.1:8080/ws', 'wss://relay.example:8443/a&b=c']) {
  const key = randomBytes(32);
  const result = spawnSync(cli, ['link', relay, b64(key)], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const [link, room] = result.stdout.trim().split('\n');
  const read = readPairingLink(link);
  assert.deepEqual(Buffer.from(read.key), key, link);
  assert.equal(read.relayUrl, relay, link);
  assert.equal(await roomForKey(new Uint8Array(key)), room, link);
}

async function hmac(key, data) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, data));
}

// One exchange. `finishKey` is the key the phone's own MAC is made under.
async function exchange({ finishKey } = {}) {
  const key = new Uint8Array(randomBytes(32));
  const receiverId = randomBytes(32).toString('hex');
  const computer = spawn(cli, ['computer', b64(key), 'Ünïcødé Desk', receiverId], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: computer.stdout })[Symbol.asyncIterator]();
  const phone = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const phoneKey = new Uint8Array(await subtle.exportKey('raw', phone.publicKey));
  const phoneName = 'Anna’s phone';
  computer.stdin.write(JSON.stringify({ type: 'pairing_hello', publicKey: b64(phoneKey), phoneName }) + '\n');
  const answer = JSON.parse((await lines.next()).value);
  assert.equal(answer.type, 'pairing_key');
  assert.equal(answer.computerName, 'Ünïcødé Desk');
  assert.equal(answer.receiverId, receiverId);
  const t = {
    room: await roomForKey(key), phoneKey, computerKey: new Uint8Array(Buffer.from(answer.publicKey, 'base64')),
    phoneName, computerName: answer.computerName, receiverId,
  };
  assert.equal(answer.mac, b64(await hmac(key, transcript('computer', t))), "the computer's MAC");
  const peer = await subtle.importKey('raw', t.computerKey, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const point = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: peer }, phone.privateKey, 256));
  const secret = await deviceSecret(point, key);
  const mac = await hmac(finishKey ?? key, transcript('phone', t));
  computer.stdin.end(JSON.stringify({ type: 'pairing_finish', mac: b64(mac) }) + '\n');
  const result = (await lines.next()).value;
  await once(computer, 'exit');
  return { result, secret, status: computer.exitCode };
}

const agreed = await exchange();
assert.equal(agreed.status, 0);
assert.equal(agreed.result, `secret ${b64(agreed.secret)}`);
assert.equal(agreed.secret.length, 32);

const refused = await exchange({ finishKey: new Uint8Array(randomBytes(32)) });
assert.equal(refused.result, 'failed: link_check_failed');
assert.equal(refused.status, 1);
console.log('pairing by link: WebCrypto and OpenSSL agree');
