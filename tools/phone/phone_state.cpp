/*
 * Carries a pairing from the desktop's QR code to a JSON file and back. When pairing,
 * readQrPayload yields a partly filled state, the caller adds the phone's name and the agreed
 * sealing, and saveState writes it; a later send starts from loadState. The JSON keys must stay
 * the same in both functions. Failures go back to the caller as results.
 */
#include "tools/phone/phone_state.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "internal/pairing/session.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace phone {

base::Result<PairingOffer> readQrPayload(std::string_view text) {
  auto payload = pairing::readPayload(text);
  if (!payload) return std::unexpected(payload.error());
  PairingOffer offer;
  offer.state.RelayURL = payload->RelayURL;
  offer.state.ReceiverID = payload->ReceiverID;
  offer.state.SharedSecret = payload->SharedSecret;
  offer.state.DesktopName = payload->DeviceName;
  offer.room = payload->PairingRoom;
  const PhoneState& state = offer.state;
  // DesktopName may be empty, because it is only printed; dialling, registering and sealing depend
  // on the others, and joining needs the room.
  if (state.RelayURL.empty() || state.ReceiverID.empty() || state.SharedSecret.empty() ||
      offer.room.empty()) {
    return base::fail(
        "phone: the QR payload lacks relayUrl, receiverId, pairingRoom or sharedSecret");
  }
  return offer;
}

base::Result<PhoneState> loadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::systemError("open", path, errno));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  PhoneState state;
  auto read = wire::readObject(
      *value, "",
      {wire::jsonField("relayUrl", state.RelayURL), wire::jsonField("receiverId", state.ReceiverID),
       wire::jsonField("sharedSecret", state.SharedSecret),
       wire::jsonField("phoneName", state.PhoneName),
       wire::jsonField("desktopName", state.DesktopName),
       wire::jsonField("sealing", state.Sealing)});
  if (!read) return std::unexpected(read.error());
  return state;
}

base::Status saveState(const std::string& path, const PhoneState& state) {
  wire::JsonWriter json(wire::JsonWriter::Style::kIndented);
  json.beginObject()
      .key("relayUrl")
      .string(state.RelayURL)
      .key("receiverId")
      .string(state.ReceiverID)
      .key("sharedSecret")
      .string(state.SharedSecret)
      .key("phoneName")
      .string(state.PhoneName)
      .key("desktopName")
      .string(state.DesktopName);
  // The key is written only when a sealing was agreed, so a file without it stands for the first
  // sealing.
  if (!state.Sealing.empty()) json.key("sealing").string(state.Sealing);
  json.endObject();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(base::systemError("open", path, errno));
  out << json.text() << '\n';
  // Flushing here brings a failed write, such as on a full disk, into the result; the stream's
  // destructor would swallow it.
  if (!out.flush()) return std::unexpected(base::systemError("write", path, errno));
  return {};
}

}  // namespace phone
