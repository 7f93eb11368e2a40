import "./style.css";
import { PairingCodeError, readPairingCode } from "./payload.js";
import { RelayError, pairWithComputer } from "./relay.js";
import { importSecret } from "./seal.js";
import { addPairing, forgetPairing, lastUsed, listPairings, setLastUsed } from "./pairings.js";
import { Outbox, State, askAgainMs } from "./outbox.js";
import { CameraError, Scanner, readQrImage } from "./qr.js";
import { PairingLinkError, hasPairingLink, pairByLink, readPairingLink } from "./link.js";
import { dropPreview, previewElement } from "./preview.js";
import { takeShared } from "./shared.js";

const $ = (id) => document.getElementById(id);

const views = ["home-view", "share-view", "pair-view", "confirm-view", "paired-view"];
function show(view) {
  for (const id of views) $(id).hidden = id !== view;
  window.scrollTo(0, 0);
}

function showError(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

// A name the user will most likely keep; the user agent says little more
// than the kind of phone.
function guessPhoneName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return "iPhone";
  if (/iPad/.test(ua)) return "iPad";
  const model = /Android [^;)]*; ([^;)]+?)(?: Build\/|\))/.exec(ua)?.[1]?.trim();
  if (model && model !== "K") return model;
  if (/Android/.test(ua)) return "Android phone";
  return "My phone";
}

// ---- paired computers ----

let pairings = [];

async function refreshPairings() {
  pairings = await listPairings();
  const list = $("pairings");
  list.replaceChildren();
  for (const pairing of pairings) {
    const item = document.createElement("li");
    item.className = "pairing";
    const text = document.createElement("div");
    text.className = "grow";
    const name = document.createElement("strong");
    name.textContent = pairing.computerName;
    const details = document.createElement("small");
    details.textContent = `as “${pairing.phoneName}” · paired ${new Date(pairing.pairedAt).toLocaleDateString()}`;
    text.append(name, details);
    const forget = document.createElement("button");
    forget.type = "button";
    forget.className = "button danger forget";
    forget.textContent = "Forget";
    forget.addEventListener("click", async () => {
      if (!confirm(`Forget ${pairing.computerName}? You will have to pair again to send it photos.`)) return;
      outbox.forget(pairing.id);
      await forgetPairing(pairing.id);
      await refreshPairings();
    });
    item.append(text, forget);
    list.append(item);
  }
  $("no-pairings").hidden = pairings.length > 0;
  $("send-panel").hidden = pairings.length === 0;

  const target = $("target");
  const chosen = target.value || (await lastUsed());
  target.replaceChildren(
    ...pairings.map((p) => {
      const option = document.createElement("option");
      option.value = p.id;
      option.textContent = p.computerName;
      return option;
    }),
  );
  if (pairings.some((p) => p.id === chosen)) target.value = chosen;
  $("target-field").hidden = pairings.length < 2;
}

// ---- sending ----

const stateText = {
  [State.queued]: "Queued",
  [State.sending]: "Sending",
  [State.sent]: "Sending",
  [State.waiting]: "Waiting for approval",
  [State.received]: "Received",
  [State.rejected]: "Rejected",
  [State.failed]: "Failed",
  [State.offline]: "Computer offline",
};

const rows = new Map(); // item id -> elements

function render(item) {
  let row = rows.get(item.id);
  if (!row) {
    const li = document.createElement("li");
    li.className = "upload";
    const text = document.createElement("div");
    text.className = "grow";
    const name = document.createElement("strong");
    name.className = "upload-name";
    name.textContent = item.name;
    const line = document.createElement("small");
    const state = document.createElement("span");
    state.className = "upload-state";
    const progress = document.createElement("span");
    progress.className = "upload-progress";
    line.append(state, progress);
    const bar = document.createElement("div");
    bar.className = "bar";
    const fill = document.createElement("span");
    bar.append(fill);
    text.append(name, line, bar);
    const retry = document.createElement("button");
    retry.type = "button";
    retry.className = "button retry";
    retry.textContent = "Retry";
    retry.addEventListener("click", () => outbox.retry(item));
    li.append(previewElement(item.file, item.name), text, retry);
    $("uploads").append(li);
    row = { li, state, progress, bar, fill, retry };
    rows.set(item.id, row);
  }
  row.li.dataset.state = item.state;
  row.state.dataset.state = item.state;
  row.state.textContent = stateText[item.state];
  const sending = item.state === State.sending || item.state === State.sent;
  row.progress.textContent = sending ? ` ${Math.round(item.progress * 100)} %` : "";
  row.bar.hidden = !sending;
  row.fill.style.width = `${Math.round(item.progress * 100)}%`;
  row.retry.hidden = item.state !== State.failed && item.state !== State.offline;
  row.li.title = item.state === State.failed && item.error ? item.error : "";
}

const outbox = new Outbox(render);

$("photo-input").addEventListener("change", async (event) => {
  const files = [...event.target.files];
  event.target.value = "";
  const pairing = pairings.find((p) => p.id === $("target").value) ?? pairings[0];
  if (!pairing || files.length === 0) return;
  $("notice").hidden = true;
  outbox.add(files, pairing);
  await setLastUsed(pairing.id);
});

// ---- photos shared from other apps ----

let shared = [];

async function showShared(files) {
  shared = files;
  $("share-title").textContent = files.length === 1 ? "Send 1 photo" : `Send ${files.length} photos`;
  $("share-photos").replaceChildren(
    ...files.map((file) => {
      const item = document.createElement("li");
      item.append(previewElement(file, file.name));
      item.title = file.name;
      return item;
    }),
  );
  // The computer used last is the one most likely meant.
  const chosen = await lastUsed();
  $("share-target").replaceChildren(
    ...pairings.map((p) => {
      const option = document.createElement("option");
      option.value = p.id;
      option.textContent = p.computerName;
      return option;
    }),
  );
  if (pairings.some((p) => p.id === chosen)) $("share-target").value = chosen;
  $("share-panel").hidden = pairings.length === 0;
  $("share-unpaired").hidden = pairings.length > 0;
  show("share-view");
}

function leaveShared() {
  shared = [];
  $("share-photos").replaceChildren();
  show("home-view");
}

$("share-send").addEventListener("click", async () => {
  const pairing = pairings.find((p) => p.id === $("share-target").value);
  if (!pairing || shared.length === 0) return;
  outbox.add(shared, pairing);
  $("target").value = pairing.id;
  leaveShared();
  await setLastUsed(pairing.id);
});

$("share-cancel").addEventListener("click", () => {
  for (const file of shared) dropPreview(file);
  leaveShared();
});

// Opened by the share target: "?share=ID" names the photos the service
// worker keeps; "?share=missed" says the relay got them with no worker to
// take them. The query leaves the address at once, so a reload does not
// share again.
async function takeShareFromAddress() {
  const id = new URLSearchParams(location.search).get("share");
  if (id === null) return false;
  history.replaceState(null, "", location.pathname);
  const files = id === "missed" ? [] : await takeShared(id).catch(() => []);
  if (files.length === 0) {
    const notice = $("notice");
    notice.textContent = "The shared photos did not reach Glimmerdock. Share them again, or choose them with Send photos.";
    notice.hidden = false;
    return false;
  }
  await showShared(files);
  return true;
}

addEventListener("online", () => outbox.networkBack());
// Photos waiting for approval are asked about again when the app comes back
// to the foreground, and every few minutes while it is open.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") outbox.askAgain();
});
setInterval(() => outbox.askAgain(), askAgainMs);

// ---- pairing ----

let code = null;
const scanner = new Scanner($("camera"));

function startPairing() {
  showError($("pair-error"), "");
  $("paste-panel").hidden = true;
  $("scan").hidden = !navigator.mediaDevices?.getUserMedia;
  show("pair-view");
}

// Takes the code's text from any of the three ways, either kind of code: a
// link to this app (which names no computer until the exchange) or the JSON
// code. False when it is no pairing code (so the camera keeps looking).
function useCode(text, { fromCamera = false } = {}) {
  try {
    const link = readPairingLink(text);
    code = link ? { link, computerName: null } : readPairingCode(text);
  } catch (error) {
    if (fromCamera) return false;
    const known = error instanceof PairingCodeError || error instanceof PairingLinkError;
    showError($("pair-error"), known ? error.message : String(error));
    return false;
  }
  stopScanning();
  $("computer-name").textContent = code.computerName ?? "your computer";
  $("phone-name").value = localStorage.getItem("phoneName") || guessPhoneName();
  showError($("confirm-error"), "");
  $("pair-progress").hidden = true;
  $("pair-button").disabled = false;
  $("pair-button").hidden = false;
  $("confirm-back").textContent = "Cancel";
  show("confirm-view");
  return true;
}

function stopScanning() {
  scanner.stop();
  $("scanner").hidden = true;
  $("scan").hidden = !navigator.mediaDevices?.getUserMedia;
}

$("pair-start").addEventListener("click", startPairing);
$("pair-back").addEventListener("click", () => {
  stopScanning();
  show("home-view");
});

$("scan").addEventListener("click", async () => {
  showError($("pair-error"), "");
  $("scanner").hidden = false;
  $("scan").hidden = true;
  try {
    await scanner.start((text) => useCode(text, { fromCamera: true }));
  } catch (error) {
    stopScanning();
    // Without a camera the other two ways remain.
    $("scan").hidden = true;
    const reason = error instanceof CameraError ? error.message : "The camera could not be started.";
    showError($("pair-error"), `${reason} Choose a picture of the QR code or paste the pairing code instead.`);
  }
});
$("scan-stop").addEventListener("click", stopScanning);

$("qr-file").addEventListener("change", async (event) => {
  const file = event.target.files[0];
  event.target.value = "";
  if (!file) return;
  showError($("pair-error"), "");
  let text = null;
  try {
    text = await readQrImage(file);
  } catch {
    text = null;
  }
  if (text === null) {
    showError($("pair-error"), "No QR code was found in that picture. Try a sharper picture, or paste the pairing code.");
    return;
  }
  useCode(text);
});

$("paste-toggle").addEventListener("click", () => {
  $("paste-panel").hidden = false;
  $("paste-text").focus();
});
$("paste-use").addEventListener("click", () => useCode($("paste-text").value));

$("confirm-back").addEventListener("click", () => {
  code = null;
  show("home-view");
});

$("pair-button").addEventListener("click", async () => {
  const phoneName = $("phone-name").value.trim();
  if (!phoneName) {
    showError($("confirm-error"), "Give this phone a name.");
    return;
  }
  showError($("confirm-error"), "");
  $("pair-button").disabled = true;
  $("pair-progress").hidden = false;
  try {
    let agreed;
    if (code.link) {
      agreed = await pairByLink(code.link, phoneName);
    } else {
      // How photos for this computer are sealed, as it acknowledged.
      const sealing = await pairWithComputer(code, phoneName);
      const key = await importSecret(code.secret);
      code.secret.fill(0);
      agreed = { computerName: code.computerName, relayUrl: code.relayUrl, receiverId: code.receiverId, key, sealing };
    }
    const pairing = {
      id: crypto.randomUUID(),
      computerName: agreed.computerName,
      phoneName,
      relayUrl: agreed.relayUrl,
      receiverId: agreed.receiverId,
      key: agreed.key,
      sealing: agreed.sealing,
      pairedAt: new Date().toISOString(),
    };
    await addPairing(pairing);
    await setLastUsed(pairing.id);
    localStorage.setItem("phoneName", phoneName);
    $("target").value = "";
    await refreshPairings();
    $("paired-message").textContent = `Paired with ${pairing.computerName}`;
    code = null;
    show("paired-view");
  } catch (error) {
    showError($("confirm-error"), error instanceof RelayError ? error.message : `Pairing failed: ${error?.message ?? error}`);
    if (error?.linkSpent) {
      // Only a new code from the computer can pair now.
      $("pair-button").hidden = true;
      $("confirm-back").textContent = "Back";
    }
  } finally {
    $("pair-button").disabled = false;
    $("pair-progress").hidden = true;
  }
});

$("paired-done").addEventListener("click", () => show("home-view"));

// ---- start ----

// Opened from a pairing link: its key is read once and the fragment taken
// out of the address at once, so that neither this page's history entry
// nor a reload or a bookmark keeps it.
function takeLinkFromAddress() {
  if (!hasPairingLink(location)) return null;
  const text = location.href;
  history.replaceState(null, "", location.pathname + location.search);
  return text;
}

async function start() {
  const linkText = takeLinkFromAddress();
  try {
    await refreshPairings();
  } catch {
    showError($("pair-error"), "This browser keeps no data for this page (private browsing?), so pairings cannot be saved.");
  }
  show("home-view");
  if (linkText !== null) {
    startPairing();
    useCode(linkText);
  } else {
    await takeShareFromAddress();
  }
  document.body.dataset.ready = "true";
}

start();

// The app shell is served from the worker's cache when offline.
if ("serviceWorker" in navigator && isSecureContext) {
  addEventListener("load", () => navigator.serviceWorker.register("./sw.js", { scope: "./" }).catch(() => {}));
}
