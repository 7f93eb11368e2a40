// Reads arbitrary text as a request of the page, as both hosts do with every
// text that reaches the bridge. Whatever reads as a request must frame a
// reply that reads back with its id; whatever does not gets a refusal that is
// one JSON object with a null id.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge_messages.hpp"
#include "internal/wire/json_reader.hpp"

namespace {

// The reply's "id" as it reads back.
boost::json::value idOf(const std::string& message) {
  auto value = wire::parseJson(message);
  if (!value || !value->is_object()) std::abort();
  const auto* id = value->get_object().if_contains("id");
  if (id == nullptr) std::abort();
  return *id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto request = app::readBridgeRequest(text);
  if (!request) {
    if (!idOf(app::bridgeRefusal(request.error())).is_null()) std::abort();
    return 0;
  }
  // Every reply carries a number for an id; an integer one (the page's ids
  // are) comes back exactly. A fraction may read back a last digit apart:
  // the JSON reader's doubles are not exact.
  const auto id = idOf(app::bridgeReply(request->ID, std::string("null")));
  if (!id.is_number()) std::abort();
  if (!id.is_double() && boost::json::serialize(id) != request->ID) std::abort();
  // The method name as an error text and the whole text as an event name:
  // any bytes still frame one JSON object.
  if (!idOf(app::bridgeReply(request->ID, base::fail(request->Method))).is_number()) std::abort();
  if (!wire::parseJson(app::bridgeEvent(text, std::nullopt))) std::abort();
  return 0;
}
