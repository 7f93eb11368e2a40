// Reads arbitrary text as a request of the page, as both hosts do with every
// text that reaches the bridge. Whatever reads as a request must frame a
// reply that reads back with the same id; whatever does not gets a refusal
// that is one JSON object with a null id.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge_messages.hpp"
#include "internal/wire/json_reader.hpp"

namespace {

// The reply's "id" as it reads back, serialized.
std::string idOf(const std::string& message) {
  auto value = wire::parseJson(message);
  if (!value || !value->is_object()) std::abort();
  const auto* id = value->get_object().if_contains("id");
  if (id == nullptr) std::abort();
  return boost::json::serialize(*id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto request = app::readBridgeRequest(text);
  if (!request) {
    if (idOf(app::bridgeRefusal(request.error())) != "null") std::abort();
    return 0;
  }
  const std::string id = idOf(app::bridgeReply(request->ID, std::string("null")));
  if (id != request->ID) std::abort();
  // The method name and the text itself as an error text and an event name:
  // any bytes must still frame one JSON object.
  if (idOf(app::bridgeReply(request->ID, wire::fail(request->Method))) != id) std::abort();
  if (!wire::parseJson(app::bridgeEvent(text, std::nullopt))) std::abort();
  return 0;
}
