// A WebSocket for the app's modules under node, with no network: each one
// made is kept in `sockets`, and a test opens it, hands it messages and
// closes it as a relay would; what the app sends is kept in `sent`.
export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static sockets = [];

  constructor(url) {
    this.url = url;
    this.readyState = FakeWebSocket.CONNECTING;
    this.bufferedAmount = 0;
    this.sent = [];
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    FakeWebSocket.sockets.push(this);
  }

  send(data) {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error("send on a socket that is not open");
    this.sent.push(data);
  }

  close() {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.({ code: 1000 });
  }

  // The relay's side.
  accept() {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.({});
  }

  refuse() {
    this.readyState = FakeWebSocket.CLOSED;
    this.onerror?.({});
    this.onclose?.({ code: 1006 });
  }

  deliver(data) {
    this.onmessage?.({ data: typeof data === "string" || data instanceof ArrayBuffer ? data : JSON.stringify(data) });
  }

  // The text messages the app sent, read as JSON.
  texts() {
    return this.sent.filter((m) => typeof m === "string").map((m) => JSON.parse(m));
  }

  frames() {
    return this.sent.filter((m) => typeof m !== "string");
  }
}

globalThis.WebSocket = FakeWebSocket;

// The newest socket made since `count` sockets existed, once there is one.
export async function nextSocket(count) {
  await until(() => FakeWebSocket.sockets.length > count);
  return FakeWebSocket.sockets[count];
}

// Resolves once check() holds, looking again every 5 ms.
export async function until(check) {
  while (!check()) await new Promise((resolve) => setTimeout(resolve, 5));
}
