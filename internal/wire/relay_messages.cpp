/*
 * Turns relay messages into compact JSON text and back, with one table that pairs kinds and type
 * texts for both directions. Encoding chooses the members by kind, so text set in a member that
 * the kind does not carry is dropped. Reading does not look at the kind: it fills whichever
 * members the object holds and derives the kind from the type text afterwards. A read that fails
 * hands on the error of the parse or of the member that did not fit.
 */
#include "internal/wire/relay_messages.hpp"

#include <array>
#include <utility>

#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace wire {
namespace {

// kUnknown has no entry, so both lookups below fall through to their defaults for it. A new kind
// needs an entry here as well as a case in encodeRelayMessage; without the entry its message would
// carry an empty type.
constexpr std::array<std::pair<RelayMessageKind, std::string_view>, 12> kTypeTexts{{
    {RelayMessageKind::kRegisterReceiver, "register_receiver"},
    {RelayMessageKind::kRegisterPairing, "register_pairing"},
    {RelayMessageKind::kJoinPairing, "join_pairing"},
    {RelayMessageKind::kRegisterSender, "register_sender"},
    {RelayMessageKind::kPeerJoined, "peer_joined"},
    {RelayMessageKind::kPeerLeft, "peer_left"},
    {RelayMessageKind::kError, "error"},
    {RelayMessageKind::kPairingConfirm, "pairing_confirm"},
    {RelayMessageKind::kPairingAck, "pairing_ack"},
    {RelayMessageKind::kPhotoAck, "photo_ack"},
    {RelayMessageKind::kPhotoHeld, "photo_held"},
    {RelayMessageKind::kPhotoStatus, "photo_status"},
}};

// Key and value are written together or not at all, since a key left without a value would be
// broken JSON.
void optionalMember(JsonWriter& json, std::string_view key, const std::string& value) {
  if (!value.empty()) json.key(key).string(value);
}

}  // namespace

// The view points into a string literal of the table, so it stays valid for the whole run.
std::string_view relayTypeText(RelayMessageKind kind) {
  for (const auto& [known, text] : kTypeTexts) {
    if (known == kind) return text;
  }
  return {};
}

RelayMessageKind relayMessageKind(std::string_view typeText) {
  for (const auto& [kind, text] : kTypeTexts) {
    if (text == typeText) return kind;
  }
  // Also reached for the empty text of a message without a type, as no entry is empty.
  return RelayMessageKind::kUnknown;
}

std::string_view relayErrorCodeText(RelayErrorCode code) {
  switch (code) {
    case RelayErrorCode::kReceiverOffline:
      return "receiver_offline";
    case RelayErrorCode::kReceiverTaken:
      return "receiver_taken";
    case RelayErrorCode::kRoomTaken:
      return "room_taken";
    case RelayErrorCode::kRoomNotFound:
      return "room_not_found";
    case RelayErrorCode::kRoomFull:
      return "room_full";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

std::string encodeRelayMessage(const RelayMessage& message) {
  JsonWriter json;
  json.beginObject();
  // Leaves before the type is written, because kUnknown has no type text and would give "type":"".
  if (message.Kind == RelayMessageKind::kUnknown) return json.endObject().take();
  json.key("type").string(relayTypeText(message.Kind));
  // The order of the calls in a case is the order in the text, as the writer never sorts.
  switch (message.Kind) {
    case RelayMessageKind::kRegisterReceiver:
    case RelayMessageKind::kRegisterSender:
      optionalMember(json, "receiverId", message.ReceiverID);
      break;
    case RelayMessageKind::kRegisterPairing:
    case RelayMessageKind::kJoinPairing:
      optionalMember(json, "room", message.Room);
      break;
    case RelayMessageKind::kPairingConfirm:
      optionalMember(json, "phoneName", message.PhoneName);
      optionalMember(json, "sealing", message.Sealing);
      break;
    case RelayMessageKind::kPairingAck:
      optionalMember(json, "sealing", message.Sealing);
      break;
    case RelayMessageKind::kPhotoHeld:
    case RelayMessageKind::kPhotoStatus:
      json.key("nonce").string(message.Nonce);
      break;
    // With nonce "n1" and status "received" this gives
    // {"type":"photo_ack","nonce":"n1","status":"received"}.
    case RelayMessageKind::kPhotoAck:
      json.key("nonce").string(message.Nonce).key("status").string(message.Status);
      break;
    case RelayMessageKind::kError:
      json.key("code").string(message.Code);
      optionalMember(json, "message", message.Message);
      break;
    case RelayMessageKind::kUnknown:
    case RelayMessageKind::kPeerJoined:
    case RelayMessageKind::kPeerLeft:
      break;
  }
  return json.endObject().take();
}

std::string encodeRelayError(RelayErrorCode code, std::string_view message) {
  RelayMessage error{.Kind = RelayMessageKind::kError,
                     .Code = std::string(relayErrorCodeText(code)),
                     .Message = std::string(message)};
  return encodeRelayMessage(error);
}

base::Result<RelayMessage> readRelayMessage(std::string_view text) {
  auto value = parseJson(text);
  if (!value) return std::unexpected(value.error());
  RelayMessage message;
  // Kept apart from the message, which stores only the kind made from it.
  std::string type;
  auto status = readObject(*value, "",
                           {
                               jsonField("type", type),
                               jsonField("room", message.Room),
                               jsonField("receiverId", message.ReceiverID),
                               jsonField("code", message.Code),
                               jsonField("message", message.Message),
                               jsonField("nonce", message.Nonce),
                               jsonField("status", message.Status),
                           });
  if (!status) return std::unexpected(status.error());
  message.Kind = relayMessageKind(type);
  // A read of its own, so that a failure here cannot discard the members above. The clear drops
  // anything the failed read may have left.
  if (!readObject(*value, "", {jsonField("phoneName", message.PhoneName)})) {
    message.PhoneName.clear();
  }
  // Separate from phoneName as well: {"phoneName":7,"sealing":"a"} loses the name and keeps the
  // sealing.
  if (!readObject(*value, "", {jsonField("sealing", message.Sealing)})) {
    message.Sealing.clear();
  }
  return message;
}

}  // namespace wire
