// Photos on their way to paired computers. Each photo is read, sealed and
// framed only when its upload starts, at most `maxUploads` at a time, and
// its frame is dropped once the socket has taken it: a batch of hundreds of
// large photos holds only a few frames in memory. What a photo keeps is its
// File, nonce and header, from which the very same frame can be made again
// for a retry or a re-send after a reconnect, so the computer saves it once;
// the File only until the computer has received or rejected the photo.
import { RelayError, openSocket } from "./relay.js";
import { MessageType, offlineNonce, photoStatus, readMessage, registerSender } from "./relay_messages.js";
import { captureTime } from "./capture_time.js";
import { freshNonce, sealFrame } from "./seal.js";
import { bytesToBase64 } from "./payload.js";

export const maxUploads = 3;
// The computer says "photo_held" when it keeps a photo for its user to
// decide. Through a relay that does not pass that on, a photo with no
// acknowledgement this long after its upload is most likely waiting too.
export const approvalDelayMs = 5_000;
const progressTickMs = 100;
const reconnectDelaysMs = [1_000, 2_000, 5_000, 10_000, 30_000];
// A photo waiting for approval is asked about again ("photo_status", no
// second upload) when its connection is back, when the app comes back to
// the foreground, and this often while it is open: the answer may have been
// sent while this phone was away.
export const askAgainMs = 3 * 60_000;
// A relay that does not know "photo_status" drops the question without a
// word, which sounds just like a computer whose user has not decided yet; so
// a waiting photo's frame is also sent again, at most this often. The
// computer answers a copy of a decided photo with its final status.
export const resendWaitingMs = 60 * 60_000;
// The relay lets one connection ask this many questions at once, then one
// more a second; beyond that it drops them.
const questionBurst = 64;
// A question the relay could not pass on, for the computer was away, is
// asked again after these delays in turn: soon at first, for a computer that
// is back within moments (after a relay restart, say), then less often.
const awayAskDelaysMs = [2_000, 5_000, 10_000, 30_000, 60_000];
const questionIntervalMs = 1_000;

// Photo states, as the list shows them.
export const State = {
  queued: "queued",
  sending: "sending",
  sent: "sent", // fully sent, acknowledgement not yet due
  waiting: "waiting",
  received: "received",
  rejected: "rejected",
  failed: "failed",
  offline: "offline",
};

let nextId = 1;

// One sender connection per paired computer.
class Link {
  constructor(outbox, pairing) {
    this.outbox = outbox;
    this.pairing = pairing;
    this.ws = null;
    this.opening = null;
    this.enqueued = 0; // bytes ever handed to this socket
    this.byNonce = new Map();
    this.reconnectTimer = null;
    this.attempt = 0;
    // Questions this connection may still ask, as the relay counts them.
    this.questions = questionBurst;
    this.questionsAt = 0;
    // Asking again while the computer is away (Outbox.computerAway).
    this.awayTimer = null;
    this.awayAttempt = 0;
  }

  // Resolves with an open, registered socket.
  open() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return Promise.resolve(this.ws);
    if (!this.opening) {
      this.opening = openSocket(this.pairing.relayUrl).then(
        (ws) => {
          this.opening = null;
          this.ws = ws;
          this.enqueued = 0;
          this.attempt = 0;
          this.questions = questionBurst;
          this.questionsAt = Date.now();
          ws.onmessage = (event) => this.onMessage(event.data);
          ws.onclose = () => this.onClose(ws);
          ws.send(registerSender(this.pairing.receiverId));
          this.outbox.onReconnected(this);
          return ws;
        },
        (error) => {
          this.opening = null;
          throw error;
        },
      );
    }
    return this.opening;
  }

  // Queues a frame; gives where it ends in this socket's byte stream.
  send(frame) {
    this.ws.send(frame);
    this.enqueued += frame.byteLength;
    return this.enqueued;
  }

  // Asks the computer again about the photo of `nonce`; false when the
  // relay's rate limit would drop the question, or there is no connection.
  ask(nonce) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    const now = Date.now();
    const earned = Math.floor((now - this.questionsAt) / questionIntervalMs);
    if (earned > 0) {
      this.questions = Math.min(questionBurst, this.questions + earned);
      this.questionsAt = this.questions === questionBurst ? now : this.questionsAt + earned * questionIntervalMs;
    }
    if (this.questions < 1) return false;
    this.questions -= 1;
    this.ws.send(photoStatus(nonce));
    return true;
  }

  // Bytes of this socket's stream that have left the page.
  sentBytes() {
    return this.ws ? this.enqueued - this.ws.bufferedAmount : 0;
  }

  onMessage(data) {
    const message = readMessage(data);
    if (!message) return;
    const offline = offlineNonce(message);
    if (message.type === MessageType.photoAck || message.type === MessageType.photoHeld) this.awayAttempt = 0;
    if (message.type === MessageType.photoAck) {
      const item = this.byNonce.get(message.nonce);
      if (item) this.outbox.acknowledged(item, String(message.status));
    } else if (message.type === MessageType.photoHeld) {
      const item = this.byNonce.get(message.nonce);
      if (item) this.outbox.held(item);
    } else if (offline !== null) {
      const item = this.byNonce.get(offline);
      if (!item) return;
      // A photo that waits at the computer still waits there: only the
      // question found nobody.
      if (item.state === State.waiting) this.outbox.computerAway(this);
      else this.outbox.offline(item);
    }
  }

  onClose(ws) {
    if (this.ws !== ws) return;
    this.ws = null;
    this.outbox.linkLost(this);
  }

  scheduleReconnect() {
    if (this.reconnectTimer) return;
    const delay = reconnectDelaysMs[Math.min(this.attempt, reconnectDelaysMs.length - 1)];
    this.attempt += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.open().catch(() => this.scheduleReconnect());
    }, delay);
  }

  reconnectNow() {
    if (this.ws || this.opening) return;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.open().catch(() => this.scheduleReconnect());
  }
}

export class Outbox {
  constructor(onChange) {
    this.onChange = onChange; // called with the item that changed
    this.items = [];
    this.links = new Map(); // pairing id -> Link
    this.active = 0;
    this.ticker = null;
  }

  link(pairing) {
    let link = this.links.get(pairing.id);
    if (!link) {
      link = new Link(this, pairing);
      this.links.set(pairing.id, link);
    }
    return link;
  }

  add(files, pairing) {
    const added = [];
    for (const file of files) {
      const item = {
        id: nextId++,
        file,
        pairing,
        name: file.name || "photo",
        state: State.queued,
        progress: 0,
        header: null,
        nonce: null,
        frameEnd: 0,
        uploading: false,
        approvalTimer: null,
        resend: false,
        held: false, // the computer said it keeps the photo for its user
        sentAt: 0, // when its frame last went to the socket
        askedAt: 0, // when it was last asked about
      };
      this.items.push(item);
      added.push(item);
      this.onChange(item);
    }
    this.pump();
    return added;
  }

  retry(item) {
    if (item.state !== State.failed && item.state !== State.offline) return;
    this.setState(item, State.queued);
    this.pump();
  }

  setState(item, state, progress = item.progress) {
    if (item.state === state && item.progress === progress) return;
    item.state = state;
    item.progress = progress;
    this.onChange(item);
  }

  pump() {
    while (this.active < maxUploads) {
      // Re-sends after a reconnect go first: they were sent before.
      const item = this.items.find((i) => i.state === State.queued && i.resend) ??
        this.items.find((i) => i.state === State.queued);
      if (!item) return;
      this.active += 1;
      item.uploading = true;
      item.resend = false;
      this.setState(item, State.sending, 0);
      this.upload(item).catch((error) => this.uploadFailed(item, error));
    }
  }

  async upload(item) {
    const link = this.link(item.pairing);
    await link.open();
    if (!item.header) {
      item.nonce = freshNonce();
      item.header = {
        deviceName: item.pairing.phoneName,
        filename: item.name,
        timestamp: await captureTime(item.file),
        nonce: bytesToBase64(item.nonce),
        originalSize: item.file.size,
      };
    }
    // The photo's bytes, unchanged, are what gets sealed.
    const plaintext = new Uint8Array(await item.file.arrayBuffer());
    const frame = await sealFrame(item.pairing, item.header, item.nonce, plaintext);
    if (!link.ws || link.ws.readyState !== WebSocket.OPEN) throw new Error("connection lost");
    link.byNonce.set(item.header.nonce, item);
    item.link = link;
    item.frameStart = link.enqueued;
    item.frameEnd = link.send(frame);
    item.sentAt = Date.now();
    this.startTicker();
  }

  uploadFailed(item, error) {
    if (!item.uploading) return;
    item.uploading = false;
    this.active -= 1;
    item.error = String(error?.message ?? error);
    this.setState(item, State.failed);
    // An unreachable relay fails the photos queued behind this one too,
    // rather than each of them trying in turn.
    if (error instanceof RelayError) {
      for (const other of this.items) {
        if (other.state === State.queued && other.pairing.id === item.pairing.id) {
          other.error = item.error;
          this.setState(other, State.failed);
        }
      }
    }
    this.pump();
  }

  // The socket has taken the whole frame: the slot goes to the next photo.
  uploadDone(item) {
    if (!item.uploading) return;
    item.uploading = false;
    this.active -= 1;
    if (item.state === State.sending) {
      this.setState(item, State.sent, 1);
      clearTimeout(item.approvalTimer);
      item.approvalTimer = setTimeout(() => {
        if (item.state === State.sent) this.setState(item, State.waiting);
      }, approvalDelayMs);
    }
    this.pump();
  }

  startTicker() {
    if (this.ticker) return;
    this.ticker = setInterval(() => this.tick(), progressTickMs);
  }

  tick() {
    let busy = false;
    for (const item of this.items) {
      if (!item.uploading || !item.link || item.frameEnd === 0) continue;
      const sent = item.link.sentBytes();
      const size = item.frameEnd - item.frameStart;
      if (sent >= item.frameEnd) {
        this.uploadDone(item);
      } else {
        busy = true;
        const progress = Math.max(0, Math.min(1, (sent - item.frameStart) / size));
        if (Math.abs(progress - item.progress) >= 0.01) this.setState(item, State.sending, progress);
      }
    }
    if (!busy && !this.items.some((i) => i.uploading)) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
  }

  acknowledged(item, status) {
    this.uploadDone(item);
    clearTimeout(item.approvalTimer);
    const state = status === "received" ? State.received : status === "rejected" ? State.rejected : State.failed;
    if (state === State.failed) item.error = "The computer could not save this photo.";
    // Saved or turned down, the photo is never sent again: letting go of
    // its File frees whatever the browser holds for it (a shared photo's
    // bytes, say). The list keeps only its small preview.
    else item.file = null;
    this.setState(item, state, 1);
  }

  // The computer holds the photo for its user: it has the whole frame, and
  // the answer comes once the user has decided.
  held(item) {
    if (item.state !== State.sending && item.state !== State.sent && item.state !== State.waiting) return;
    this.uploadDone(item);
    clearTimeout(item.approvalTimer);
    item.held = true;
    this.setState(item, State.waiting, 1);
  }

  // The computer was away when a waiting photo was asked about: ask again
  // soon, then less often, until it answers.
  computerAway(link) {
    if (link.awayTimer) return;
    const delay = awayAskDelaysMs[Math.min(link.awayAttempt, awayAskDelaysMs.length - 1)];
    link.awayAttempt += 1;
    link.awayTimer = setTimeout(() => {
      link.awayTimer = null;
      if (link.ws && link.ws.readyState === WebSocket.OPEN) this.askAbout(link);
    }, delay);
  }

  offline(item) {
    this.uploadDone(item);
    clearTimeout(item.approvalTimer);
    this.setState(item, State.offline);
  }

  // Photos that were on the lost connection and have no answer yet are sent
  // again, unchanged, once it is back; until then they keep their state. A
  // photo the computer said it holds is not: it is asked about instead.
  linkLost(link) {
    let pending = false;
    for (const item of this.items) {
      if (item.link !== link) continue;
      if (item.uploading) {
        this.uploadFailed(item, "connection lost");
        item.resend = true;
        pending = true;
      } else if (item.state === State.waiting && item.held) {
        pending = true;
      } else if (item.state === State.sent || item.state === State.waiting) {
        item.resend = true;
        pending = true;
      }
    }
    if (pending) link.scheduleReconnect();
  }

  onReconnected(link) {
    let any = false;
    for (const item of this.items) {
      if (item.link === link && item.resend && !item.uploading) {
        clearTimeout(item.approvalTimer);
        this.setState(item, State.queued);
        any = true;
      }
    }
    this.askAbout(link);
    if (any) queueMicrotask(() => this.pump());
  }

  // Photos on `link` that wait for the computer's user.
  waitingOn(link) {
    return this.items.filter((i) => i.link === link && i.state === State.waiting);
  }

  // Asks again about every photo waiting for approval: over the open
  // connection, or once a closed one is back.
  askAgain() {
    for (const link of this.links.values()) {
      if (this.waitingOn(link).length === 0) continue;
      if (link.ws && link.ws.readyState === WebSocket.OPEN) this.askAbout(link);
      else link.reconnectNow();
    }
  }

  // The photos asked about longest ago go first, as many as the relay lets
  // through now (the rest are asked next time); one whose frame last went
  // an hour ago is sent again instead.
  askAbout(link) {
    const now = Date.now();
    const waiting = this.waitingOn(link).sort((a, b) => a.askedAt - b.askedAt);
    let resend = false;
    for (const item of waiting) {
      if (now - item.sentAt >= resendWaitingMs) {
        clearTimeout(item.approvalTimer);
        item.resend = true;
        this.setState(item, State.queued);
        resend = true;
      } else if (link.ask(item.header.nonce)) {
        item.askedAt = now;
      }
    }
    if (resend) queueMicrotask(() => this.pump());
  }

  // The network is back: photos waiting for a re-send, or to be asked about,
  // need not wait out the back-off.
  networkBack() {
    for (const link of this.links.values()) {
      if (this.items.some((i) => i.link === link && (i.resend || i.state === State.waiting))) link.reconnectNow();
    }
  }

  forget(pairingId) {
    const link = this.links.get(pairingId);
    if (link?.ws) link.ws.close();
    this.links.delete(pairingId);
  }
}
