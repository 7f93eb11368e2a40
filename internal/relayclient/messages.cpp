/*
 * Converts the relay's control messages to and from JSON text. The encoders write their keys in a
 * fixed order through a JsonWriter; the readers parse the text first and then fill a struct from
 * the parsed value, passing on the error of whichever step fails.
 */
#include "internal/relayclient/messages.hpp"

#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace relayclient {
namespace {

// Leaves the key out altogether when the value is empty, so a reader cannot tell an empty text
// from a missing one.
void optionalMember(wire::JsonWriter& json, std::string_view key, const std::string& value) {
  if (!value.empty()) json.key(key).string(value);
}

}  // namespace

std::string encodeControlEnvelope(const ControlEnvelope& envelope) {
  wire::JsonWriter json;
  json.beginObject().key("type").string(envelope.Type);
  // The order of these calls is the order of the keys in the text. With only Type "a" and Room "b"
  // set, the result is {"type":"a","room":"b"}.
  optionalMember(json, "room", envelope.Room);
  optionalMember(json, "receiverId", envelope.ReceiverID);
  optionalMember(json, "code", envelope.Code);
  optionalMember(json, "message", envelope.Message);
  json.endObject();
  return json.take();
}

std::string encodePhotoAck(const photoAck& ack) {
  wire::JsonWriter json;
  // Unlike the envelope's optional keys, nonce and status are written even when empty.
  json.beginObject()
      .key("type")
      .string(ack.Type)
      .key("nonce")
      .string(ack.Nonce)
      .key("status")
      .string(ack.Status)
      .endObject();
  return json.take();
}

wire::Result<ControlEnvelope> readControlEnvelope(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  ControlEnvelope envelope;
  auto status = wire::readObject(*value, "",
                                 {
                                     wire::jsonField("type", envelope.Type),
                                     wire::jsonField("room", envelope.Room),
                                     wire::jsonField("receiverId", envelope.ReceiverID),
                                     wire::jsonField("code", envelope.Code),
                                     wire::jsonField("message", envelope.Message),
                                 });
  // Fields may already be filled when a later one fails; returning the error instead keeps a
  // partly read envelope from the caller.
  if (!status) return std::unexpected(status.error());
  return envelope;
}

wire::Result<PairingConfirm> readPairingConfirm(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  PairingConfirm confirm;
  auto status = wire::readObject(*value, "", {wire::jsonField("phoneName", confirm.PhoneName)});
  if (!status) return std::unexpected(status.error());
  return confirm;
}

}  // namespace relayclient
