// Paired computers, kept in IndexedDB. Each record holds the pairing's
// secret only as a non-extractable CryptoKey, which IndexedDB stores as it
// is; nothing here can read the secret's bytes back.
import { createStore, get, set, update } from "idb-keyval";

const db = createStore("glimmerdock", "pairings");

export async function listPairings() {
  return (await get("pairings", db)) ?? [];
}

// A new pairing with a computer replaces the older one with it (the
// computer keeps only the newest secret in use for this phone).
export async function addPairing(pairing) {
  await update(
    "pairings",
    (list = []) => [...list.filter((p) => !(p.receiverId === pairing.receiverId && p.relayUrl === pairing.relayUrl)), pairing],
    db,
  );
}

export async function forgetPairing(id) {
  await update("pairings", (list = []) => list.filter((p) => p.id !== id), db);
}

export async function lastUsed() {
  return get("lastUsed", db);
}

export async function setLastUsed(id) {
  await set("lastUsed", id, db);
}
