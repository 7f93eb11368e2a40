// The page's one way to the back end, put at the top of index.html's head by
// whoever serves the page (the desktop window, or the test server).
//
//   glimmerdock.call(method, ...args) -> Promise of the method's JSON result;
//       rejected with an Error whose message is the back end's error text.
//   glimmerdock.on(event, listener)   -> listener(payload) for every event of
//       that name from now on (no argument when the event carries none).
//   glimmerdock.previewUrl(id, size)  -> where the window serves the preview
//       of photo `id`, or null where there is no such address (the page asks
//       GetPhotoPreview for it then).
//
// Messages are the JSON lines of glimmerdock-headless:
//   to the back end:   {"id":N,"method":"GetSettings","args":[]}
//   from the back end: {"id":N,"result":VALUE} | {"id":N,"error":"TEXT"}
//                      {"event":"relay:status","payload":[true]}
// In the window they travel through WebKit's script message handler
// "glimmerdock" and window.__glimmerdockReceive; elsewhere through a WebSocket
// to /__bridge on the page's own host.
(function () {
  "use strict";
  if (window.glimmerdock) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function receive(message) {
    if (typeof message === "string") message = JSON.parse(message);
    if (message && typeof message.event === "string") {
      const payload = Array.isArray(message.payload) ? message.payload : [];
      for (const listener of listeners.get(message.event) || []) {
        try {
          listener(...payload);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (typeof message.error === "string") call.reject(new Error(message.error));
    else call.resolve(message.result === undefined ? null : message.result);
  }

  let send;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.glimmerdock;
  if (handler) {
    send = (text) => handler.postMessage(text);
  } else {
    const queued = [];
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(scheme + "//" + location.host + "/__bridge");
    socket.addEventListener("open", () => {
      for (const text of queued.splice(0)) socket.send(text);
    });
    socket.addEventListener("message", (e) => receive(e.data));
    send = (text) => (socket.readyState === WebSocket.OPEN ? socket.send(text) : queued.push(text));
  }

  Object.defineProperty(window, "__glimmerdockReceive", { value: receive });
  Object.defineProperty(window, "glimmerdock", {
    value: Object.freeze({
      call(method, ...args) {
        return new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject });
          send(JSON.stringify({ id, method, args }));
        });
      },
      on(event, listener) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(listener);
      },
      previewUrl(id, size) {
        if (!handler) return null;
        return "glimmerdock-preview://photo/" + encodeURIComponent(id) + "?size=" + size;
      },
    }),
  });
})();
