/*
 * Reads request texts into BridgeRequest values and builds replies and events by joining JSON
 * text. The request's id is kept as JSON text and copied into the reply as it stands, so the page
 * can match the two. Results and event payloads must be valid JSON already, since they are copied
 * unescaped; error texts and event names are escaped here.
 */
#include "app/bridge_messages.hpp"

#include <boost/json/serialize.hpp>
#include <cmath>

#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace app {

// Checks the id first, then the method, then the arguments, and reports the first failure. Other
// members are ignored.
base::Result<BridgeRequest> readBridgeRequest(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return base::fail("glimmerdock: a request must be a JSON object");
  const auto& object = value->get_object();
  BridgeRequest request;
  const auto* id = object.if_contains("id");
  // A number too large for a double reads as infinity, which no reply could
  // carry back as JSON.
  if (id == nullptr || !id->is_number() || (id->is_double() && !std::isfinite(id->get_double()))) {
    return base::fail("glimmerdock: a request needs a numeric \"id\"");
  }
  request.ID = boost::json::serialize(*id);
  const auto* method = object.if_contains("method");
  if (method == nullptr || !method->is_string()) {
    return base::fail("glimmerdock: a request needs a \"method\" text");
  }
  request.Method = std::string(method->get_string());
  if (const auto* args = object.if_contains("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return base::fail("glimmerdock: \"args\" must be an array");
    // Elements of any kind pass; checked() compares them with the method's parameters later. The
    // copy is needed because the parsed value ends with this function.
    request.Args = args->get_array();
  }
  return request;
}

// Writes either "result" or "error", never both: id 7 with the result null gives
// {"id":7,"result":null}.
std::string bridgeReply(std::string_view id, const base::Result<std::string>& result) {
  std::string message = "{\"id\":";
  message += id;
  if (result) {
    message += ",\"result\":";
    message += *result;
  } else {
    message += ",\"error\":";
    wire::appendJsonString(message, result.error().message);
  }
  message += '}';
  return message;
}

std::string bridgeRefusal(const base::Error& error) {
  return bridgeReply("null", std::unexpected(error));
}

std::string_view bridgeEventName(BridgeEvent event) {
  switch (event) {
    case BridgeEvent::kRelayStatus: return "relay:status";
    case BridgeEvent::kRelayState: return "relay:state";
    case BridgeEvent::kPhotoPending: return "photo:pending";
    case BridgeEvent::kPhotoReceived: return "photo:received";
    case BridgeEvent::kPhotoDiscarded: return "photo:discarded";
    case BridgeEvent::kLogAppended: return "log:appended";
    case BridgeEvent::kPairingPeerJoined: return "pairing:peer_joined";
    case BridgeEvent::kPairingPeerLeft: return "pairing:peer_left";
    case BridgeEvent::kPairingPaired: return "pairing:paired";
    case BridgeEvent::kPairingError: return "pairing:error";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// The payload must be a single JSON value: a text such as 1,2 would become two elements of the
// array.
std::string bridgeEvent(std::string_view name, const std::optional<std::string>& payload) {
  std::string message = "{\"event\":";
  wire::appendJsonString(message, name);
  message += ",\"payload\":[";
  if (payload) message += *payload;
  message += "]}";
  return message;
}

}  // namespace app
