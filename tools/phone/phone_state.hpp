#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace phone {

// What a paired phone keeps: where to send photos and the secret to seal them.
struct PhoneState {
  std::string RelayURL;
  std::string ReceiverID;
  std::string SharedSecret;  // standard Base64
  std::string PhoneName;
  std::string DesktopName;
  // The sealing the desktop agreed to in its pairing acknowledgement; empty
  // when it named none (the first sealing: the header is not authenticated).
  std::string Sealing;
};

// What a desktop's QR code offers: the state to keep, and the room to meet in.
struct PairingOffer {
  PhoneState state;
  std::string room;
};

base::Result<PairingOffer> readQrPayload(std::string_view text);

base::Result<PhoneState> loadState(const std::string& path);
base::Status saveState(const std::string& path, const PhoneState& state);

}  // namespace phone
