#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/relay/session.hpp"

namespace relay {

struct ControlMessage;

// Who is registered under which receiver ID or pairing room, and where each
// message goes. Single-threaded: only the io_context thread calls it.
class Hub {
 public:
  // Handles one message read from `from`. False when `from` has to wait for
  // a slow destination; the message then comes back through this call.
  bool onMessage(const std::shared_ptr<Session>& from, const Message& message);
  // Takes a closing or ended connection out of every registration, telling
  // its pairing peer. Calling it again does nothing.
  void detach(Session& session);

 private:
  struct Room {
    std::shared_ptr<Session> desktop;
    std::shared_ptr<Session> phone;
  };

  bool onUnregistered(const std::shared_ptr<Session>& from, const Message& message);
  bool onPairingText(const std::shared_ptr<Session>& from, const Message& message);
  bool onReceiverText(const std::shared_ptr<Session>& from, const Message& message);
  bool onSenderText(const std::shared_ptr<Session>& from, const Message& message);
  bool onFrame(const std::shared_ptr<Session>& from, const Message& message);

  void registerReceiver(const std::shared_ptr<Session>& from, const std::string& receiverId);
  void registerPairing(const std::shared_ptr<Session>& from, const std::string& room);
  void joinPairing(const std::shared_ptr<Session>& from, const std::string& room);
  void registerSender(const std::shared_ptr<Session>& from, const std::string& receiverId);
  void routeAck(const Session& receiver, const Message& message, const std::string& nonce);
  void rememberNonce(const std::shared_ptr<Session>& sender, const std::string& nonce);
  void forgetNonces(Session& sender);

  // Closes a connection that broke the protocol. Always true: the close
  // handshake needs the connection to go on reading.
  bool refuse(
      const std::shared_ptr<Session>& from, std::string_view reason,
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::policy_error);

  std::unordered_map<std::string, std::shared_ptr<Session>> receivers_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> senders_;
  // Receiver ID, a line feed and a frame's nonce -> the sender of that frame.
  std::unordered_map<std::string, std::weak_ptr<Session>> nonceOwners_;
};

}  // namespace relay
