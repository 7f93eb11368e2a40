#include "tools/relay/hub.hpp"

#include <algorithm>

#include "internal/wire/log.hpp"
#include "tools/relay/control_message.hpp"

namespace relay {
namespace {

namespace websocket = boost::beast::websocket;

// A sender's acknowledgements are routed to it by nonce for this many of its
// latest frames; acknowledgements for older ones go to every sender of the
// receiver. Nonces longer than a sane header field are never remembered.
constexpr std::size_t kRememberedNoncesPerSender = 1024;
constexpr std::size_t kNonceLengthMax = 256;

std::string nonceKey(std::string_view receiverId, std::string_view nonce) {
  std::string key;
  key.reserve(receiverId.size() + 1 + nonce.size());
  key.append(receiverId).append(1, '\n').append(nonce);
  return key;
}

bool isRegistration(std::string_view type) {
  return type == "register_receiver" || type == "register_pairing" || type == "join_pairing" ||
         type == "register_sender";
}

}  // namespace

bool Hub::onMessage(const std::shared_ptr<Session>& from, const Message& message) {
  if (from->closing()) return true;
  switch (from->role) {
    case Role::kNone:
      return onUnregistered(from, message);
    case Role::kPairingDesktop:
    case Role::kPairingPhone:
      return onPairingText(from, message);
    case Role::kReceiver:
      return onReceiverText(from, message);
    case Role::kSender:
      return message.binary ? onFrame(from, message) : onSenderText(from, message);
  }
  return true;
}

bool Hub::onUnregistered(const std::shared_ptr<Session>& from, const Message& message) {
  if (message.binary) return refuse(from, "binary message before register_sender");
  auto control = parseControlMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  if (control->type == "register_receiver") {
    if (control->receiverId.empty()) return refuse(from, "register_receiver without receiverId");
    registerReceiver(from, control->receiverId);
  } else if (control->type == "register_pairing") {
    if (control->room.empty()) return refuse(from, "register_pairing without room");
    registerPairing(from, control->room);
  } else if (control->type == "join_pairing") {
    joinPairing(from, control->room);
  } else if (control->type == "register_sender") {
    if (control->receiverId.empty()) return refuse(from, "register_sender without receiverId");
    registerSender(from, control->receiverId);
  }
  return true;
}

bool Hub::onPairingText(const std::shared_ptr<Session>& from, const Message& message) {
  if (message.binary) return refuse(from, "binary message on a pairing connection");
  const auto room = rooms_.find(from->key);
  if (room == rooms_.end()) return true;
  // Before a phone joins, the desktop's messages have nobody to go to.
  const std::shared_ptr<Session> peer =
      from->role == Role::kPairingDesktop ? room->second.phone : room->second.desktop;
  if (!peer) return true;
  return from->forward(peer, message);
}

bool Hub::onReceiverText(const std::shared_ptr<Session>& from, const Message& message) {
  if (message.binary) return refuse(from, "binary message from a receiver");
  auto control = parseControlMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  if (isRegistration(control->type)) return refuse(from, "already registered");
  if (control->type == "photo_ack") routeAck(*from, message, control->nonce);
  return true;
}

bool Hub::onSenderText(const std::shared_ptr<Session>& from, const Message& message) {
  // A sender may send large messages, but only frames are large.
  if (message.size() > kControlMessageMax) {
    return refuse(from, "text message too big", websocket::close_code::too_big);
  }
  auto control = parseControlMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  if (isRegistration(control->type)) return refuse(from, "already registered");
  return true;
}

bool Hub::onFrame(const std::shared_ptr<Session>& from, const Message& message) {
  const auto nonce = frameNonce(message.data());
  const auto receiver = receivers_.find(from->key);
  if (receiver == receivers_.end()) {
    from->send(Message::text(errorMessage("receiver_offline", nonce.value_or(""))));
    return true;
  }
  if (!from->forward(receiver->second, message)) return false;
  if (nonce) rememberNonce(from, *nonce);
  return true;
}

void Hub::registerReceiver(const std::shared_ptr<Session>& from, const std::string& receiverId) {
  from->role = Role::kReceiver;
  from->key = receiverId;
  std::shared_ptr<Session> older = std::exchange(receivers_[receiverId], from);
  if (older) older->close(websocket::close_code::normal, "replaced by a newer registration");
}

void Hub::registerPairing(const std::shared_ptr<Session>& from, const std::string& room) {
  if (rooms_.contains(room)) {
    from->send(Message::text(errorMessage("room_taken")));
    return;
  }
  from->role = Role::kPairingDesktop;
  from->key = room;
  rooms_[room].desktop = from;
}

void Hub::joinPairing(const std::shared_ptr<Session>& from, const std::string& room) {
  const auto found = rooms_.find(room);
  if (found == rooms_.end()) {
    from->send(Message::text(errorMessage("room_not_found")));
    return;
  }
  if (found->second.phone) {
    from->send(Message::text(errorMessage("room_full")));
    return;
  }
  from->role = Role::kPairingPhone;
  from->key = room;
  found->second.phone = from;
  const std::shared_ptr<Session> desktop = found->second.desktop;
  desktop->send(Message::text(typeOnlyMessage("peer_joined")));
}

void Hub::registerSender(const std::shared_ptr<Session>& from, const std::string& receiverId) {
  from->role = Role::kSender;
  from->key = receiverId;
  from->allowLargeMessages();
  senders_[receiverId].push_back(from);
}

void Hub::routeAck(const Session& receiver, const Message& message, const std::string& nonce) {
  const auto owner = nonceOwners_.find(nonceKey(receiver.key, nonce));
  if (owner != nonceOwners_.end()) {
    std::shared_ptr<Session> sender = owner->second.lock();
    nonceOwners_.erase(owner);
    if (sender) {
      auto& nonces = sender->rememberedNonces;
      if (auto it = std::find(nonces.begin(), nonces.end(), nonce); it != nonces.end()) {
        nonces.erase(it);
      }
      sender->send(message);
      return;
    }
  }
  const auto senders = senders_.find(receiver.key);
  if (senders == senders_.end()) return;
  // A copy: a sender cut off while sending leaves the list at once.
  const std::vector<std::shared_ptr<Session>> everyone = senders->second;
  for (const auto& sender : everyone) sender->send(message);
}

void Hub::rememberNonce(const std::shared_ptr<Session>& sender, const std::string& nonce) {
  if (nonce.size() > kNonceLengthMax) return;
  nonceOwners_[nonceKey(sender->key, nonce)] = sender;
  sender->rememberedNonces.push_back(nonce);
  if (sender->rememberedNonces.size() <= kRememberedNoncesPerSender) return;
  const auto oldest = nonceOwners_.find(nonceKey(sender->key, sender->rememberedNonces.front()));
  sender->rememberedNonces.pop_front();
  if (oldest != nonceOwners_.end() && oldest->second.lock() == sender) nonceOwners_.erase(oldest);
}

void Hub::forgetNonces(Session& sender) {
  for (const std::string& nonce : sender.rememberedNonces) {
    const auto owner = nonceOwners_.find(nonceKey(sender.key, nonce));
    if (owner != nonceOwners_.end() && owner->second.lock().get() == &sender) {
      nonceOwners_.erase(owner);
    }
  }
  sender.rememberedNonces.clear();
}

void Hub::detach(Session& session) {
  const Role role = std::exchange(session.role, Role::kNone);
  switch (role) {
    case Role::kNone:
      return;
    case Role::kReceiver: {
      const auto found = receivers_.find(session.key);
      if (found != receivers_.end() && found->second.get() == &session) receivers_.erase(found);
      return;
    }
    case Role::kSender: {
      forgetNonces(session);
      const auto found = senders_.find(session.key);
      if (found == senders_.end()) return;
      std::erase_if(found->second, [&session](const auto& s) { return s.get() == &session; });
      if (found->second.empty()) senders_.erase(found);
      return;
    }
    case Role::kPairingDesktop: {
      const auto found = rooms_.find(session.key);
      if (found == rooms_.end() || found->second.desktop.get() != &session) return;
      const std::shared_ptr<Session> phone = found->second.phone;
      rooms_.erase(found);
      if (phone) phone->close(websocket::close_code::normal, "pairing room closed");
      return;
    }
    case Role::kPairingPhone: {
      const auto found = rooms_.find(session.key);
      if (found == rooms_.end() || found->second.phone.get() != &session) return;
      found->second.phone.reset();
      const std::shared_ptr<Session> desktop = found->second.desktop;
      desktop->send(Message::text(typeOnlyMessage("peer_left")));
      return;
    }
  }
}

bool Hub::refuse(const std::shared_ptr<Session>& from, std::string_view reason,
                 websocket::close_code code) {
  wire::logLine("glimmerdock-relay: closing " + from->peerName() + ": " + std::string(reason));
  from->close(code, reason);
  return true;
}

}  // namespace relay
