#pragma once

// The text messages of the relay protocol, the one definition that the
// desktop, the relay and the simulated phone all write and read. Each
// message is one JSON object in one text WebSocket message.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace wire {

// Every message, named by its "type" text.
enum class RelayMessageKind {
  kUnknown,           // a type text nobody here knows, or no type at all
  kRegisterReceiver,  // "register_receiver": desktop to relay, with receiverId
  kRegisterPairing,   // "register_pairing": desktop to relay, with room
  kJoinPairing,       // "join_pairing": phone to relay, with room
  kRegisterSender,    // "register_sender": phone to relay, with receiverId
  kPeerJoined,        // "peer_joined": relay to the pairing desktop
  kPeerLeft,          // "peer_left": relay to the pairing desktop
  kError,             // "error": relay to either side, with code and message
  kPairingConfirm,    // "pairing_confirm": phone to desktop, with phoneName
  kPairingAck,        // "pairing_ack": desktop to phone
  kPhotoAck,          // "photo_ack": desktop to phone, with nonce and status
  kPhotoHeld,         // "photo_held": desktop to phone, with nonce: waits for review
  kPhotoStatus,       // "photo_status": phone to desktop, with nonce: asks for the final answer
};

// The type text of `kind`; empty for kUnknown.
std::string_view relayTypeText(RelayMessageKind kind);
// The kind a type text names, compared exactly, letter case included.
RelayMessageKind relayMessageKind(std::string_view typeText);

// The codes the relay puts in its "error" messages. Readers keep the code as
// text: the desktop shows whatever code it gets.
enum class RelayErrorCode {
  kReceiverOffline,  // "receiver_offline": a frame found no receiver
  kReceiverTaken,    // "receiver_taken": a live connection holds the receiver ID
  kRoomTaken,        // "room_taken"
  kRoomNotFound,     // "room_not_found"
  kRoomFull,         // "room_full"
};
std::string_view relayErrorCodeText(RelayErrorCode code);

// One message: its kind and every member any message carries. Every member
// has a default, so that a message is written naming only what it carries.
struct RelayMessage {
  RelayMessageKind Kind = RelayMessageKind::kUnknown;
  std::string Room{};
  std::string ReceiverID{};
  std::string Code{};
  std::string Message{};
  std::string Nonce{};   // a photo frame header's nonce, unchanged
  std::string Status{};  // "received", "rejected" or "error"
  std::string PhoneName{};
  // pairing_confirm: how the phone seals photos; pairing_ack: the sealing
  // the desktop agreed to. Empty for phones that name none.
  std::string Sealing{};

  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// Compact JSON: "type", then the members of its kind in this order, and
// nothing else:
//   register_receiver, register_sender: receiverId
//   register_pairing, join_pairing: room
//   pairing_confirm: phoneName, sealing
//   pairing_ack: sealing
//   photo_ack: nonce, status
//   photo_held, photo_status: nonce
//   error: code, message
//   peer_joined, peer_left: none
// A member with empty text is left out, except the nonce of photo_ack,
// photo_held and photo_status, photo_ack's status and error's code, which are
// always written. Texts are written as wire::appendJsonString does. kUnknown
// writes {}.
std::string encodeRelayMessage(const RelayMessage& message);

// {"type":"error","code":CODE} with "message":MESSAGE when it is not empty.
std::string encodeRelayError(RelayErrorCode code, std::string_view message = {});

// Reads one JSON object. Keys match by exact name, then in any letter case;
// unknown keys are ignored; a missing or null key leaves its member empty. A
// text member (type, room, receiverId, code, message, nonce, status) of
// another JSON type, or text that is not exactly one JSON value, fails the
// whole read. phoneName and sealing are read on their own terms: when one is
// not text it is left empty and the read goes on, so that a phone's odd name
// costs it only the name. The type text is compared exactly (relayMessageKind).
base::Result<RelayMessage> readRelayMessage(std::string_view text);

}  // namespace wire
