#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace pairing {

// What the QR code tells the phone: where the relay is, which receiver to send
// photos to, the room to meet in, the shared secret and this computer's name.
struct Payload {
  std::string RelayURL;
  std::string ReceiverID;
  std::string PairingRoom;
  std::string SharedSecret;  // standard Base64 of Session::SharedSecret
  std::string DeviceName;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// One pairing attempt. Made by NewSession and never changed afterwards. It
// offers two codes for one pairing room: the JSON code above, which carries
// SharedSecret, and a link (link.hpp) that carries only OneTimeKey, from
// which the room is derived.
struct Session {
  pairing::Payload Payload;
  base::Bytes SharedSecret;  // 32 bytes
  base::Bytes OneTimeKey;    // 32 bytes

  // The session's QR code as a two-colour palette PNG of size x size pixels
  // (m x m when size is smaller than the symbol's m modules with quiet zone).
  base::Result<std::string> QRPNG(int size) const;
  // The phone app's address, and the link to it that pairs in one step.
  std::string AppURL() const;
  std::string LinkURL() const;
  // The link's QR code, drawn as QRPNG draws the JSON code.
  base::Result<std::string> LinkQRPNG(int size) const;
};

base::Result<Session> NewSession(std::string_view relayURL, std::string_view receiverID,
                                 std::string_view deviceName);

// The QR text: one compact JSON object with all five members in order.
std::string encodePayload(const Payload& payload);
// Reads a QR text back, as a phone does: keys match by exact name, then in
// any letter case; unknown keys are ignored; missing or null ones leave their
// field empty; a member that is not text fails the read.
base::Result<Payload> readPayload(std::string_view text);

}  // namespace pairing
