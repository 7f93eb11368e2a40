#pragma once

// The texts that travel between the page and the back end, the same in the
// window and in glimmerdock-headless:
//   request: {"id":1,"method":"GetSettings","args":[]}
//   reply:   {"id":1,"result":VALUE} or {"id":1,"error":"TEXT"}
//   event:   {"event":"relay:status","payload":[true]}  (payload [] for none)
// Only outside bytes are read here, so this stays free of the application
// object and builds on its own (the fuzz build reads requests with it).

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace app {

// One call of the page.
struct BridgeRequest {
  std::string ID;  // the request's numeric id, as JSON text
  std::string Method;
  boost::json::array Args;  // empty when "args" is missing or null
};

// Reads one request text. A text that is no JSON fails with the reader's
// error ("json: syntax error at offset 7"); one that is no request fails with
// a "glimmerdock: ..." text that names what is missing.
base::Result<BridgeRequest> readBridgeRequest(std::string_view text);

// The reply to the request with id `id` (JSON text): its result, one JSON
// value, or its error text.
std::string bridgeReply(std::string_view id, const base::Result<std::string>& result);

// The reply to a text that could not be read as a request: its id is null.
std::string bridgeRefusal(const base::Error& error);

// The events the back end sends the page.
enum class BridgeEvent {
  kRelayStatus,        // "relay:status": true or false
  kRelayState,         // "relay:state": where the connection stands, and why
  kPhotoPending,       // "photo:pending": a photo waits for review
  kPhotoReceived,      // "photo:received": the saved file's name
  kPhotoDiscarded,     // "photo:discarded": a waiting photo went unanswered
  kLogAppended,        // "log:appended": a history entry
  kPairingPeerJoined,  // "pairing:peer_joined"
  kPairingPeerLeft,    // "pairing:peer_left"
  kPairingPaired,      // "pairing:paired": the new device
  kPairingError,       // "pairing:error": the reason's code
};

// The name the page knows the event by.
std::string_view bridgeEventName(BridgeEvent event);

// The event `name` with its one JSON payload value, or none.
std::string bridgeEvent(std::string_view name, const std::optional<std::string>& payload);

}  // namespace app
