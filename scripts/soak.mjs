// The crash soak behind scripts/soak.sh: a relay, glimmerdock-headless in a
// throw-away home and glimmerdock-phone sending and re-sending photos, with
// the app killed (SIGKILL) at random moments and started again. At the end
// it counts what it finds and exits 1 when any of these fails:
//   - the state file parsed after every kill;
//   - every photo acknowledged "received" is on disk with its exact bytes;
//   - no photo is on disk twice, and nothing is there that was not sent;
//   - after a restart, no temporary file of the app is left.
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const build = process.argv[2] ?? "build/release";
const bin = {
  relay: path.resolve(build, "tools/relay/glimmerdock-relay"),
  headless: path.resolve(build, "tools/headless/glimmerdock-headless"),
  phone: path.resolve(build, "tools/phone/glimmerdock-phone"),
};
const ROUNDS = Number(process.env.ROUNDS ?? 20);
const PHOTOS = Number(process.env.PHOTOS ?? 1000);
const PHOTO_BYTES = Number(process.env.PHOTO_BYTES ?? 20000);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "glimmerdock-soak-"));
const home = path.join(work, "home");
const destination = path.join(home, "Pictures", "Glimmerdock");
const dataDir = path.join(home, ".config", "Glimmerdock");
const photoDir = path.join(work, "photos");
const frameDir = path.join(work, "frames");
const phoneState = path.join(work, "phone.json");
for (const dir of [path.join(work, "bin"), dataDir, photoDir, frameDir]) {
  fs.mkdirSync(dir, { recursive: true });
}
fs.writeFileSync(path.join(work, "bin", "notify-send"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
const appEnv = {
  ...process.env,
  HOME: home,
  PATH: `${path.join(work, "bin")}:${process.env.PATH}`,
};
delete appEnv.XDG_CONFIG_HOME;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// ---- the relay and the app ----

function startRelay() {
  const relay = spawn(bin.relay, ["--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: relay.stdout }).once("line", (url) => resolve({ relay, url }));
    relay.once("exit", () => reject(new Error("glimmerdock-relay ended before printing its URL")));
  });
}

class App {
  constructor() {
    this.proc = spawn(bin.headless, [], { env: appEnv, stdio: ["pipe", "pipe", "pipe"] });
    this.nextId = 1;
    this.replies = new Map();
    this.waiters = [];
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr = (this.stderr + d).slice(-20000)));
    this.proc.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.proc.stdout }).on("line", (line) => this.onLine(line));
  }
  onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.event) {
      for (const waiter of this.waiters.filter((w) => w.match(message))) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(message.payload[0]);
      }
    } else if (this.replies.has(message.id)) {
      this.replies.get(message.id)(message);
      this.replies.delete(message.id);
    }
  }
  call(method, args = []) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.replies.set(id, (m) => (m.error ? reject(new Error(`${method}: ${m.error}`)) : resolve(m.result)));
      this.proc.stdin.write(JSON.stringify({ id, method, args }) + "\n");
    });
  }
  event(name, payloadMatch = () => true, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const waiter = { match: (m) => m.event === name && payloadMatch(m.payload[0]), resolve };
      this.waiters.push(waiter);
      setTimeout(() => reject(new Error(`no ${name} event from glimmerdock-headless\n${this.stderr}`)), timeoutMs).unref();
    });
  }
  registered() {
    return this.event("relay:status", (up) => up === true);
  }
  kill() {
    this.proc.kill("SIGKILL");
    return this.exited;
  }
  async stop() {
    this.proc.stdin.end();
    const { code } = await this.exited;
    if (code !== 0) throw new Error(`glimmerdock-headless ended with ${code}\n${this.stderr}`);
  }
}

async function startApp() {
  const app = new App();
  await app.registered();
  return app;
}

// ---- the phone ----

function runPhone(args) {
  return new Promise((resolve) => {
    const phone = spawn(bin.phone, ["send", "--state", phoneState, ...args], { stdio: ["ignore", "pipe", "pipe"] });
    const lines = [];
    // Each line with when it came, so answers from phones running side by
    // side can be put in the order the app gave them.
    readline.createInterface({ input: phone.stdout }).on("line", (line) => lines.push([performance.now(), line]));
    phone.stderr.resume();
    phone.once("close", (status) => resolve({ status, lines }));
  });
}

// The photo's file name from a kept frame's header.
function frameFilename(file) {
  const bytes = fs.readFileSync(file);
  const length = bytes.readUInt32BE(0);
  return JSON.parse(bytes.subarray(4, 4 + length).toString("utf8")).filename;
}

function chunks(list, size) {
  const out = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// ---- the soak ----

const { relay, url } = await startRelay();
fs.writeFileSync(
  path.join(dataDir, "config.json"),
  JSON.stringify({
    receiverId: crypto.randomBytes(32).toString("hex"),
    devices: [],
    settings: { destinationFolder: destination, confirmMode: "auto", relayAddress: url },
    log: [],
  }),
  { mode: 0o600 },
);

const sent = new Map(); // file name -> sha256 of its bytes
for (let i = 1; i <= PHOTOS; i++) {
  const name = `IMG_${String(i).padStart(4, "0")}.jpg`;
  const bytes = crypto.randomBytes(PHOTO_BYTES);
  fs.writeFileSync(path.join(photoDir, name), bytes);
  sent.set(name, sha256(bytes));
}

let app = await startApp();
const pairing = await app.call("StartPairing", ["Soak Desk"]);
fs.writeFileSync(path.join(work, "qr.png"), Buffer.from(pairing.qrCodePngBase64, "base64"));
const paired = spawnSync(bin.phone, ["pair", "--qr-png", path.join(work, "qr.png"), "--name", "Soak Phone", "--state", phoneState]);
if (paired.status !== 0) throw new Error(`pairing failed: ${paired.stderr}`);

const acked = new Set();
const ackedInRound = new Map(); // file name -> the round its first acknowledgement came in
const ackOrder = []; // file names in the order of their first acknowledgement
const frameOf = new Map(); // file name -> a kept frame of it
const counts = { kills: 0, unreadableStateFiles: 0, ackedOtherThanReceived: 0, resentAfterAck: 0 };

async function sendRound(round, { kill, timeout }) {
  const keep = path.join(frameDir, `round-${round}`);
  fs.mkdirSync(keep);
  const fresh = [...sent.keys()].filter((n) => !acked.has(n) && !frameOf.has(n));
  // What a phone sends again: every photo it has no answer for, and some it
  // was answered for just before (an answer that crossed a restart). The app
  // recognises a copy for as long as its photo is in the history, the newest
  // 500 photos, so only copies of photos among the newest 400 answers are
  // sent: a round can answer more than 500, and the first of those have left
  // the history by its end.
  const newest = new Set(ackOrder.slice(-400));
  const recentlyAnswered = (n) =>
    ackedInRound.get(n) === round - 1 && newest.has(n) && Math.random() < 0.25;
  const again = [...sent.keys()].filter((n) => frameOf.has(n) && (!acked.has(n) || recentlyAnswered(n)));
  counts.resentAfterAck += again.filter((n) => acked.has(n)).length;
  const runs = [];
  for (const [i, part] of chunks(fresh, 250).entries()) {
    // Each phone numbers the frames it keeps from 1, so each gets a folder.
    const folder = path.join(keep, String(i));
    fs.mkdirSync(folder);
    runs.push(runPhone(["--window", "4", "--timeout", String(timeout), "--keep-frames", folder, ...part.map((n) => path.join(photoDir, n))]));
  }
  for (const part of chunks(again, 250)) {
    runs.push(runPhone(["--window", "4", "--timeout", String(timeout), "--resend", ...part.map((n) => frameOf.get(n))]));
  }
  if (kill) {
    await sleep(100 + Math.random() * 2400);
    await app.kill();
    counts.kills++;
    try {
      JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    } catch {
      counts.unreadableStateFiles++;
    }
  }
  const answers = (await Promise.all(runs)).flatMap(({ lines }) => lines).sort((a, b) => a[0] - b[0]);
  for (const [, line] of answers) {
    const [word, status, name] = line.split(" ");
    if (word !== "ack") continue;
    if (status !== "received") {
      counts.ackedOtherThanReceived++;
      continue;
    }
    acked.add(name);
    if (!ackedInRound.has(name)) {
      ackedInRound.set(name, round);
      ackOrder.push(name);
    }
  }
  for (const folder of fs.readdirSync(keep)) {
    for (const file of fs.readdirSync(path.join(keep, folder))) {
      const frame = path.join(keep, folder, file);
      const name = frameFilename(frame);
      if (!frameOf.has(name)) frameOf.set(name, frame);
    }
  }
  if (kill) app = await startApp();
}

for (let round = 1; round <= ROUNDS; round++) {
  await sendRound(round, { kill: true, timeout: 3 });
  process.stdout.write(`round ${round}: ${acked.size} of ${PHOTOS} acknowledged\n`);
}
for (let round = ROUNDS + 1; acked.size < PHOTOS && round <= ROUNDS + 5; round++) {
  await sendRound(round, { kill: false, timeout: 20 });
  process.stdout.write(`final round ${round - ROUNDS}: ${acked.size} of ${PHOTOS} acknowledged\n`);
}

// A restart clears the app's temporary files; then look at everything.
await app.stop();
app = await startApp();
await app.stop();
relay.kill("SIGTERM");

const leftovers = [
  ...fs.readdirSync(destination).filter((n) => n.startsWith(".glimmerdock-")),
  ...fs.readdirSync(dataDir).filter((n) => /^config\.json.*\.tmp$/.test(n)),
];
const onDisk = new Map(); // sha256 -> how many pictures
for (const name of fs.readdirSync(destination).filter((n) => !n.startsWith("."))) {
  const digest = sha256(fs.readFileSync(path.join(destination, name)));
  onDisk.set(digest, (onDisk.get(digest) ?? 0) + 1);
}
const known = new Set(sent.values());
const result = {
  photos: PHOTOS,
  acknowledgedReceived: acked.size,
  picturesOnDisk: [...onDisk.values()].reduce((a, b) => a + b, 0),
  ...counts,
  acknowledgedButMissingOrWrong: [...acked].filter((n) => !onDisk.has(sent.get(n))).length,
  picturesTwice: [...onDisk.values()].filter((n) => n > 1).length,
  picturesNeverSent: [...onDisk.keys()].filter((d) => !known.has(d)).length,
  leftovers: leftovers.length,
};
console.log(JSON.stringify(result, null, 2));
const ok =
  result.unreadableStateFiles === 0 &&
  result.acknowledgedButMissingOrWrong === 0 &&
  result.picturesTwice === 0 &&
  result.picturesNeverSent === 0 &&
  result.leftovers === 0 &&
  result.acknowledgedReceived === PHOTOS;
console.log(ok ? "soak: passed" : "soak: FAILED");
if (ok) fs.rmSync(work, { recursive: true, force: true });
else console.log(`soak: kept ${work}`);
process.exit(ok ? 0 : 1);
