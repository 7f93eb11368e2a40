// Talking to the relay: opening a WebSocket, and the pairing exchange
// (join the room, confirm with this phone's name and the sealing it offers,
// wait for the computer's acknowledgement).
import { ErrorCode, MessageType, joinPairing, pairingConfirm, readMessage } from "./relay_messages.js";
import { sealingV1, sealingV2 } from "./seal.js";

export class RelayError extends Error {}

const openTimeoutMs = 10_000;
export const pairingTimeoutMs = 20_000;

// Resolves with the open socket, or rejects with a RelayError saying that
// the relay cannot be reached.
export function openSocket(url, timeoutMs = openTimeoutMs) {
  return new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new WebSocket(url);
    } catch {
      reject(new RelayError(`The relay address ${url} cannot be used.`));
      return;
    }
    ws.binaryType = "arraybuffer";
    const fail = () => {
      clearTimeout(timer);
      ws.onopen = ws.onerror = ws.onclose = null;
      try {
        ws.close();
      } catch {
        // It never opened.
      }
      reject(new RelayError(`Could not reach the relay at ${url}. Check this phone's connection and try again.`));
    };
    const timer = setTimeout(fail, timeoutMs);
    ws.onerror = fail;
    ws.onclose = fail;
    ws.onopen = () => {
      clearTimeout(timer);
      ws.onopen = ws.onerror = ws.onclose = null;
      resolve(ws);
    };
  });
}

// What the user is told of the relay's errors during pairing, by code.
export const relayErrors = {
  [ErrorCode.roomNotFound]:
    "This pairing code is no longer open on the computer. Start a new pairing there and scan the new code.",
  [ErrorCode.roomFull]: "Another phone is pairing with this computer right now. Try again when it is done.",
};

// Joins the code's room and confirms under `phoneName`, offering to seal
// photos with their headers authenticated; resolves, once the computer
// acknowledges, with the sealing to use for it: v2 only when the
// acknowledgement names it back (a computer that does not know it names
// none). Every way it can fail rejects with a RelayError whose message is
// meant for the user.
export async function pairWithComputer(code, phoneName, { timeoutMs = pairingTimeoutMs } = {}) {
  const ws = await openSocket(code.relayUrl);
  return new Promise((resolve, reject) => {
    const finish = (error, sealing) => {
      clearTimeout(timer);
      ws.onmessage = ws.onclose = ws.onerror = null;
      ws.close();
      if (error) reject(new RelayError(error));
      else resolve(sealing);
    };
    const timer = setTimeout(
      () => finish("No answer from the computer. Check that Glimmerdock is still showing the code there, then try again."),
      timeoutMs,
    );
    ws.onmessage = (event) => {
      const message = readMessage(event.data);
      if (!message) return;
      if (message.type === MessageType.pairingAck) finish(null, message.sealing === sealingV2 ? sealingV2 : sealingV1);
      else if (message.type === MessageType.error) {
        finish(relayErrors[message.code] ?? `The relay refused the pairing (${String(message.code ?? "no reason given")}).`);
      }
    };
    ws.onclose = () => finish("The computer ended the pairing before confirming it. Start a new pairing there.");
    ws.onerror = () => finish("The connection to the relay was lost during pairing. Try again.");
    ws.send(joinPairing(code.pairingRoom));
    ws.send(pairingConfirm(phoneName, sealingV2));
  });
}
