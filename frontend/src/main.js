// The whole page: views, lists, pairing, review, history and settings. The
// back end is reached only through window.glimmerdock (the bridge script).
// Everything that came from a phone or the back end is put on screen as text
// nodes, never parsed as HTML.

import { RelayStateView } from "./relay_state.js";
import { previewSlot } from "./previews.js";

const bridge = window.glimmerdock;
const call = (method, ...args) => bridge.call(method, ...args);

const $ = (id) => document.getElementById(id);

// The rows of photos waiting for review, keyed by pending ID in arrival
// order. Filled from "photo:pending" events, and at start from the queue the
// back end kept from its last run.
const pendingRows = new Map();

let toastTimer = null;

// ---- shared steps ----

function showView(name) {
  for (const el of document.querySelectorAll(".view, .tab-btn")) el.classList.remove("active");
  const view = $("view-" + name);
  if (view) view.classList.add("active");
  const tab = document.querySelector(`.tab-btn[data-view="${name}"]`);
  if (tab) tab.classList.add("active");
}

function toast(text, duration = 3000) {
  const el = $("toast");
  el.textContent = text;
  el.classList.remove("hidden");
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.classList.add("hidden");
    toastTimer = null;
  }, duration);
}

// One formatter for every date on the page, with the fields and locale that
// Date's toLocaleString uses. That method makes a new formatter on each call,
// whose memory lives outside the script heap where the collector does not
// count it: a history of hundreds of dates drawn again for every photo grew
// the page by megabytes per photo.
const dateFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

function dateText(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(date) : dateFormat.format(date);
}

const sizeKB = (bytes) => Math.round(bytes / 1024);

const statusLabels = { received: "Received", rejected: "Rejected", error: "Failed" };
const statusLabel = (status) => (Object.hasOwn(statusLabels, status) ? statusLabels[status] : status);

let relayStateView = null;
// An event that came before GetRelayState's answer is newer than it.
let relayStateHeard = false;

function setShown(el, shown) {
  el.classList.toggle("hidden", !shown);
}

// Builds an element with classes and children; strings become text nodes.
function el(tag, classes, ...children) {
  const node = document.createElement(tag);
  if (classes) node.className = classes;
  for (const child of children) node.append(child);
  return node;
}

// The left-hand block of a row: the name in bold, a line break, then details
// in small type.
function nameBlock(name, details) {
  return el("div", "item-text", el("strong", null, name), el("br"), el("small", null, details));
}

function button(label, classes, onClick) {
  const b = el("button", classes, label);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

// ---- loading and drawing ----

async function loadDevices() {
  const devices = await call("ListDevices");
  const list = $("device-list");
  list.replaceChildren();
  setShown($("device-list-empty"), !(devices && devices.length));
  for (const device of devices || []) {
    const unpair = button("Unpair", "btn small danger", async () => {
      try {
        // Its photos waiting for review go with it: no secret would open them.
        const waiting = ((await call("ListPendingPhotos")) || []).filter((p) => p.deviceId === device.id).length;
        const photos = waiting === 1 ? "1 photo" : waiting + " photos";
        const them = waiting === 1 ? "the photo" : "them";
        const warning = device.name + " has " + photos + " waiting for review. Removing it also discards " + them + ".";
        if (waiting > 0 && !window.confirm(warning)) {
          return;
        }
        await call("RemoveDevice", device.id);
      } catch {
        return;
      }
      await loadDevices().catch(() => {});
    });
    list.append(el("div", "device-item", nameBlock(device.name, "paired " + dateText(device.pairedAt)), unpair));
  }
}

function pendingRow(photo) {
  const decide = (method) => async () => {
    try {
      await call(method, photo.id);
    } catch {
      return;
    }
    forgetPending(photo.id);
  };
  const buttons = el(
    "div",
    "item-actions",
    button("Accept", "btn small primary", decide("AcceptPendingPhoto")),
    button("Reject", "btn small secondary", decide("RejectPendingPhoto")),
  );
  const details = photo.filename + " · " + sizeKB(photo.originalSize) + " KB";
  const preview = previewSlot(call, photo.id, { filename: photo.filename, size: photo.originalSize });
  return el("div", "pending-item", preview, nameBlock(photo.deviceName, details), buttons);
}

// The photos that waited for review when the app last ended.
async function loadPending() {
  for (const photo of (await call("ListPendingPhotos")) || []) showPending(photo);
}

// Lists a photo for review; one listed already under its ID is shown anew in
// its place. The other rows stay as they are.
function showPending(photo) {
  const row = pendingRow(photo);
  const old = pendingRows.get(photo.id);
  if (old) old.replaceWith(row);
  else $("pending-list").append(row);
  pendingRows.set(photo.id, row);
  setShown($("pending-list-empty"), false);
}

function forgetPending(id) {
  pendingRows.get(id)?.remove();
  pendingRows.delete(id);
  setShown($("pending-list-empty"), pendingRows.size === 0);
}

// The history's rows by entry ID. An entry never changes once written, so its
// row is made once and kept for as long as the back end lists the entry.
const historyRows = new Map();

function historyRow(entry) {
  let row = historyRows.get(entry.id);
  if (!row) {
    const details = entry.filename + " · " + sizeKB(entry.size) + " KB · " + dateText(entry.receivedAt);
    const label = el("span", "history-status history-status-" + entry.status, statusLabel(entry.status));
    const text = nameBlock(entry.deviceName || "Unknown device", details);
    const side = el("div", "item-actions", label);
    // The saved file, beside the phone's name for it, one click away.
    if (entry.savedName) {
      text.append(el("br"), el("span", "history-saved", "Saved as " + entry.savedName));
      const reach = (method) => () => call(method, entry.id).catch((err) => toast(String(err?.message ?? err).replace(/^glimmerdock: /, "")));
      side.append(button("Open", "btn small secondary", reach("OpenPhoto")), button("Show in folder", "btn small secondary", reach("ShowPhotoInFolder")));
    }
    row = el("div", "device-item", text, side);
    // Only a saved photo has a file to preview.
    if (entry.savedName) row.prepend(previewSlot(call, entry.id, { filename: entry.savedName, size: entry.size }));
    historyRows.set(entry.id, row);
  }
  return row;
}

// Brings the list to `entries` (newest first, as the back end keeps them),
// touching only the rows that came or went: a new photo adds one row at the
// top, and the entries the back end let go leave from wherever they are.
function showHistory(entries) {
  const list = $("history-list");
  const listed = new Set(entries.map((entry) => entry.id));
  for (const [id, row] of historyRows) {
    if (listed.has(id)) continue;
    row.remove();
    historyRows.delete(id);
  }
  let next = list.firstChild;
  for (const entry of entries) {
    const row = historyRow(entry);
    if (row === next) next = next.nextSibling;
    else list.insertBefore(row, next);
  }
  setShown($("history-list-empty"), entries.length === 0);
}

// Replies to calls may come back in any order: only the newest asked for is
// shown.
let historyAsked = 0;
async function loadHistory() {
  const asked = ++historyAsked;
  const entries = await call("ListTransferLog");
  if (asked === historyAsked) showHistory(entries || []);
}

// A burst of new entries (a phone sending many photos, or someone flooding
// the receiver with frames nobody can open) reloads the list once per burst:
// while one reload runs, later requests fold into a single one after it.
let historyReload = null;
let historyReloadAgain = false;
function reloadHistorySoon() {
  if (historyReload) {
    historyReloadAgain = true;
    return;
  }
  historyReload = ignoreFailure(loadHistory()).finally(() => {
    historyReload = null;
    if (historyReloadAgain) {
      historyReloadAgain = false;
      reloadHistorySoon();
    }
  });
}

async function loadSettings() {
  const settings = await call("GetSettings");
  $("setting-folder").value = settings.destinationFolder;
  $("setting-confirm-mode").value = settings.confirmMode;
  $("setting-relay").value = settings.relayAddress;
  $("setting-receiver-id").value = await call("GetReceiverID");
}

// ---- actions ----

async function openPairing() {
  showView("pairing");
  setShown($("pairing-idle"), true);
  setShown($("pairing-active"), false);
  $("pairing-qr").removeAttribute("src");
  try {
    $("device-name-input").value = await call("GetDefaultDeviceName");
  } catch {
    // The field keeps what it had; the user can type a name.
  }
}

// The pairing view shows one of two codes for the same pairing: by default a
// link to the phone app, which a phone's own camera opens and which carries
// no secret; on request the JSON code that other phone apps read.
const pairingHints = {
  link: "Point your phone's camera at this code. It opens the Glimmerdock phone app, which pairs in one step.",
  json: "Scan this from inside a phone app that pairs with Glimmerdock. It holds the pairing secret, so don't scan it with the camera app.",
};
let pairingCode = "link";
let pairingEventSeen = false;

function showPairingCode(which) {
  pairingCode = which;
  setShown($("pairing-link-qr"), which === "link");
  setShown($("pairing-qr"), which === "json");
  $("btn-switch-code").textContent = which === "link" ? "Code for another phone app" : "Back to the camera code";
  if (!pairingEventSeen) $("pairing-status").textContent = pairingHints[which];
}

async function generateQR() {
  const name = $("device-name-input").value.trim() || "My Computer";
  let info;
  try {
    info = await call("StartPairing", name);
  } catch (err) {
    toast("Couldn't start pairing: " + String(err));
    return;
  }
  $("pairing-link-qr").src = "data:image/png;base64," + info.linkQrCodePngBase64;
  $("pairing-qr").src = "data:image/png;base64," + info.qrCodePngBase64;
  $("pairing-computer-name").textContent = name;
  $("pairing-app-url").textContent = info.appUrl;
  pairingEventSeen = false;
  showPairingCode("link");
  setShown($("pairing-idle"), false);
  setShown($("pairing-active"), true);
}

async function cancelPairing() {
  try {
    await call("CancelPairing");
  } catch {
    return;
  }
  showView("home");
}

async function browseFolder() {
  let folder;
  try {
    folder = await call("ChooseDestinationFolder");
  } catch {
    return;
  }
  if (folder) $("setting-folder").value = folder;
}

async function saveSettings() {
  const settings = {
    destinationFolder: $("setting-folder").value,
    confirmMode: $("setting-confirm-mode").value,
    relayAddress: $("setting-relay").value,
  };
  try {
    await call("SetSettings", settings);
  } catch (err) {
    toast("Couldn't save settings: " + String(err));
    return;
  }
  const hint = $("settings-saved-hint");
  setShown(hint, true);
  setTimeout(() => setShown(hint, false), 2000);
}

// ---- start-up ----

const ignoreFailure = (promise) => promise.catch(() => {});

function connectControls() {
  for (const tab of document.querySelectorAll(".tab-btn")) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
  }
  $("btn-start-pairing").addEventListener("click", openPairing);
  $("btn-generate-qr").addEventListener("click", generateQR);
  $("btn-cancel-pairing").addEventListener("click", cancelPairing);
  $("btn-switch-code").addEventListener("click", () => showPairingCode(pairingCode === "link" ? "json" : "link"));
  $("btn-browse-folder").addEventListener("click", browseFolder);
  $("btn-save-settings").addEventListener("click", saveSettings);
  $("status-settings").addEventListener("click", () => showView("settings"));
}

const pairingErrors = {
  link_check_failed:
    "Pairing failed: a message between the phone and this computer was changed on the way, so nothing was paired. Cancel and start a new pairing.",
};

function listenToBackEnd() {
  bridge.on("relay:state", (state) => {
    relayStateHeard = true;
    relayStateView.show(state);
  });
  bridge.on("pairing:peer_joined", () => {
    pairingEventSeen = true;
    $("pairing-status").textContent = "Phone connected — confirming pairing…";
  });
  bridge.on("pairing:paired", (device) => {
    toast("Paired with " + device.name);
    showView("home");
    ignoreFailure(loadDevices());
  });
  bridge.on("pairing:error", (code) => {
    pairingEventSeen = true;
    $("pairing-status").textContent = Object.hasOwn(pairingErrors, code) ? pairingErrors[code] : "Pairing failed: " + code;
  });
  bridge.on("pairing:peer_left", () => {
    pairingEventSeen = true;
    $("pairing-status").textContent = "Pairing canceled.";
  });
  bridge.on("photo:pending", (photo) => {
    showPending(photo);
    toast("New photo from " + photo.deviceName + " — review it in Devices");
  });
  bridge.on("photo:discarded", (id) => forgetPending(id));
  bridge.on("photo:received", (filename) => {
    toast("Saved " + filename);
    reloadHistorySoon();
  });
  bridge.on("log:appended", () => reloadHistorySoon());
}

async function start() {
  relayStateView = new RelayStateView({ dot: $("status-dot"), text: $("status-text"), settingsLink: $("status-settings") });
  connectControls();
  // Listeners first: the back end does not keep events, so a change of state
  // between reading it and listening would otherwise be missed.
  listenToBackEnd();
  let state;
  try {
    state = await call("GetRelayState");
  } catch {
    return;
  }
  if (!relayStateHeard) relayStateView.show(state);
  await Promise.all([loadDevices(), loadSettings(), loadHistory(), loadPending()].map(ignoreFailure));
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start);
} else {
  start();
}
