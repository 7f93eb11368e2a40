#pragma once

#include <string>
#include <string_view>

#include "internal/wire/error.hpp"

namespace relayclient {

// The JSON control message of the relay protocol. Each travels as one text
// WebSocket message.
struct ControlEnvelope {
  std::string Type;
  std::string Room;
  std::string ReceiverID;
  std::string Code;
  std::string Message;

  friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

// The body of a phone's "pairing_confirm", read from the same text as its
// envelope.
struct PairingConfirm {
  std::string PhoneName;

  friend bool operator==(const PairingConfirm&, const PairingConfirm&) = default;
};

// The acknowledgement of one photo, sent back to the phone through the relay.
struct photoAck {
  std::string Type = "photo_ack";
  std::string Nonce;   // the photo frame header's nonce, unchanged
  std::string Status;  // "received", "rejected" or "error"
};

// Compact JSON with the keys in the order type, room, receiverId, code,
// message; "type" always, every other key only when its text is not empty.
std::string encodeControlEnvelope(const ControlEnvelope& envelope);

// Compact JSON with type, nonce and status, each always present.
std::string encodePhotoAck(const photoAck& ack);

// Reads one JSON object. Keys match by exact name, then in any letter case;
// unknown keys are ignored; a missing or null key leaves its field empty. A
// value of the wrong type, or text that is not exactly one JSON value, fails.
// Type texts are left for the caller to compare exactly.
wire::Result<ControlEnvelope> readControlEnvelope(std::string_view text);
wire::Result<PairingConfirm> readPairingConfirm(std::string_view text);

}  // namespace relayclient
