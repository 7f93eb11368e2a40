/*
 * Creates a pairing session and gives it out in two forms: the payload as JSON, which carries the
 * shared secret itself, and the link, which carries the one-time key instead. NewSession draws the
 * two values independently and derives the room from the key, so both forms lead to the same room.
 * The Session methods render what it stored.
 */
#include "internal/pairing/session.hpp"

#include "internal/crypto/crypto.hpp"
#include "internal/pairing/link.hpp"
#include "internal/pairing/qr_image.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace pairing {
std::string encodePayload(const Payload& payload) {
  wire::JsonWriter json;
  json.beginObject()
      .key("relayUrl")
      .string(payload.RelayURL)
      .key("receiverId")
      .string(payload.ReceiverID)
      .key("pairingRoom")
      .string(payload.PairingRoom)
      .key("sharedSecret")
      .string(payload.SharedSecret)
      .key("deviceName")
      .string(payload.DeviceName)
      .endObject();
  return json.take();
}

// Reads what encodePayload writes; the five member names have to stay the same in both. The first
// failure, in parsing or in reading the members, is returned as it came.
base::Result<Payload> readPayload(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  Payload payload;
  auto read = wire::readObject(*value, "",
                               {
                                   wire::jsonField("relayUrl", payload.RelayURL),
                                   wire::jsonField("receiverId", payload.ReceiverID),
                                   wire::jsonField("pairingRoom", payload.PairingRoom),
                                   wire::jsonField("sharedSecret", payload.SharedSecret),
                                   wire::jsonField("deviceName", payload.DeviceName),
                               });
  if (!read) return std::unexpected(read.error());
  return payload;
}

base::Result<Session> NewSession(std::string_view relayURL, std::string_view receiverID,
                                 std::string_view deviceName) {
  auto secret = crypto::GenerateSharedSecret();
  if (!secret) return std::unexpected(secret.error());
  auto oneTimeKey = base::secureRandom(kOneTimeKeySize);
  if (!oneTimeKey) return std::unexpected(oneTimeKey.error());
  auto room = RoomForKey(*oneTimeKey);
  if (!room) return std::unexpected(room.error());
  Session session;
  session.OneTimeKey = std::move(*oneTimeKey);
  // The secret is encoded here before the next statement moves it out; in the other order the
  // payload would not carry it.
  session.Payload = {std::string(relayURL), std::string(receiverID), std::move(*room),
                     wire::base64Encode(*secret), std::string(deviceName)};
  session.SharedSecret = std::move(*secret);
  return session;
}

base::Result<std::string> Session::QRPNG(int size) const {
  return qrCodePng(encodePayload(Payload), size);
}

// The qualifier is needed: inside the class the plain name finds the member, which takes no
// argument.
std::string Session::AppURL() const { return pairing::AppURL(Payload.RelayURL); }

std::string Session::LinkURL() const { return pairing::LinkURL(Payload.RelayURL, OneTimeKey); }

base::Result<std::string> Session::LinkQRPNG(int size) const {
  const std::string link = LinkURL();
  // LinkURL reports a relay address it cannot split as an empty string, which would otherwise be
  // drawn as a QR code.
  if (link.empty()) return base::fail(base::ErrorKind::kSyntax, "malformed ws or wss URL");
  return qrCodePng(link, size);
}

}  // namespace pairing
