/*
 * Turns a refusal into the close code, reason text and drop reason passed to the connection's own
 * close(), and a role into its metrics label.
 */
#include "tools/relay/connection.hpp"

namespace relay {

namespace websocket = boost::beast::websocket;

void Connection::refuse(Refusal refusal, std::string_view reason) {
  switch (refusal) {
    case Refusal::kBudget:
      close(websocket::close_code::try_again_later, kBudgetExceeded, DropReason::kBudget);
      return;
    case Refusal::kTooBig:
      close(websocket::close_code::too_big, reason, DropReason::kTooBig);
      return;
    case Refusal::kProtocol:
      close(websocket::close_code::policy_error, reason, DropReason::kProtocol);
      return;
  }
}

const char* Connection::roleName(Role role) {
  switch (role) {
    case Role::kReceiver:
      return "receiver";
    case Role::kSender:
      return "sender";
    case Role::kPairingDesktop:
      return "pairing_desktop";
    case Role::kPairingPhone:
      return "pairing_phone";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case Role::kNone:
      break;
  }
  return "unregistered";
}

}  // namespace relay
