// Pairing rooms: a desktop holds a room, one phone at a time joins it, and
// each side's text messages go to the other unchanged.
//
// With a cluster, the registry says which node holds each room's desktop. A
// phone that joins through another node (B) reaches the desktop's node (A)
// with control messages over the node channel; they go in order, as every
// message from one node to another does:
//
//   B -> A  room-join    route: room key        data: the phone's token
//           phone-text  route: token "." key    data: the phone's text
//           room-leave  route: token "." key    the phone went
//   A -> B  room-joined route: token            the phone is in the room
//           room-refused route: token           data: the error for the phone
//           desktop-text route: token           data: the desktop's text
//           room-closed route: token            the desktop went
//
// The room key is the room in hex, so that any room is a registry key and a
// NATS header value.
#include <optional>

#include "internal/wire/relay_messages.hpp"
#include "tools/relay/cluster_routes.hpp"
#include "tools/relay/hub.hpp"

namespace relay {
namespace {

namespace websocket = boost::beast::websocket;
using wire::RelayErrorCode;
using Kind = wire::RelayMessageKind;

constexpr const char* kRoomJoin = "room-join";
constexpr const char* kPhoneText = "phone-text";
constexpr const char* kDesktopText = "desktop-text";
constexpr const char* kRoomLeave = "room-leave";
constexpr const char* kRoomJoined = "room-joined";
constexpr const char* kRoomRefused = "room-refused";
constexpr const char* kRoomClosed = "room-closed";

// Registry keys are at most 200 characters; longer rooms stay on the node
// they were opened on.
constexpr std::size_t kClusterRoomMax = 100;

constexpr std::string_view kRoomClosedReason = "pairing room closed";

// The room's key in the registry and between nodes; empty when the room is
// too long to be shared.
std::string roomKeyOf(const std::string& room) {
  if (room.empty() || room.size() > kClusterRoomMax) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * room.size());
  for (const unsigned char c : room) {
    key += kDigits[c >> 4];
    key += kDigits[c & 0xf];
  }
  return key;
}

std::optional<std::string> roomOfKey(const std::string& key) {
  if (key.empty() || key.size() % 2 != 0 || key.size() > 2 * kClusterRoomMax) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string room;
  room.reserve(key.size() / 2);
  for (std::size_t i = 0; i < key.size(); i += 2) {
    const int high = digit(key[i]);
    const int low = digit(key[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    room += static_cast<char>(high << 4 | low);
  }
  return room;
}

// "token.key" from a phone's node: the phone's token and the room.
std::optional<std::pair<std::string, std::string>> phoneRoute(const std::string& route) {
  const std::size_t dot = route.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto room = roomOfKey(route.substr(dot + 1));
  if (!room) return std::nullopt;
  return std::pair{route.substr(0, dot), std::move(*room)};
}

}  // namespace

bool Hub::registerPairing(const std::shared_ptr<Connection>& from, const std::string& room) {
  if (rooms_.contains(room)) {
    from->send(text(wire::encodeRelayError(RelayErrorCode::kRoomTaken)));
    return true;
  }
  const std::string roomKey = cluster_ ? roomKeyOf(room) : std::string();
  if (!roomKey.empty() && !cluster_->healthy()) {
    from->close(websocket::close_code::try_again_later, kClusterUnavailableRoom);
    return true;
  }
  from->role = Role::kPairingDesktop;
  from->key = room;
  Room& held = rooms_[room];
  held.desktop = from;
  if (roomKey.empty()) return true;
  // No other node may hold it: the desktop waits for the registry's word.
  held.creating = true;
  cluster_->createRoom(roomKey, [this, from, room](cluster::ClaimResult result) {
    settleRoomCreation(from, room, static_cast<int>(result.outcome));
  });
  return false;
}

void Hub::settleRoomCreation(const std::shared_ptr<Connection>& from, const std::string& room,
                             int outcome) {
  const auto created = static_cast<cluster::ClaimOutcome>(outcome);
  const auto found = rooms_.find(room);
  if (found == rooms_.end() || found->second.desktop != from || !found->second.creating) return;
  if (from->closing()) {
    // The desktop went meanwhile and left the room to be settled here.
    rooms_.erase(found);
    if (created == cluster::ClaimOutcome::kClaimed) cluster_->closeRoom(roomKeyOf(room));
    return;
  }
  if (created == cluster::ClaimOutcome::kClaimed) {
    found->second.creating = false;
  } else {
    rooms_.erase(found);
    from->role = Role::kNone;
    from->key.clear();
    if (created == cluster::ClaimOutcome::kTaken) {
      from->send(text(wire::encodeRelayError(RelayErrorCode::kRoomTaken)));
    } else {
      from->close(websocket::close_code::try_again_later, kClusterUnavailableRoom);
    }
  }
  from->resumeReading();
}

bool Hub::joinPairing(const std::shared_ptr<Connection>& from, const std::string& room) {
  const auto found = rooms_.find(room);
  if (found == rooms_.end() || found->second.creating) {
    const std::string roomKey = cluster_ ? roomKeyOf(room) : std::string();
    if (!roomKey.empty()) return joinFarRoom(from, room, roomKey);
    from->send(text(wire::encodeRelayError(RelayErrorCode::kRoomNotFound)));
    return true;
  }
  if (found->second.phone || !found->second.farNode.empty()) {
    from->send(text(wire::encodeRelayError(RelayErrorCode::kRoomFull)));
    return true;
  }
  from->role = Role::kPairingPhone;
  from->key = room;
  found->second.phone = from;
  const std::shared_ptr<Connection> desktop = found->second.desktop;
  desktop->send(text(wire::encodeRelayMessage({.Kind = Kind::kPeerJoined})));
  return true;
}

bool Hub::joinFarRoom(const std::shared_ptr<Connection>& from, const std::string& room,
                      const std::string& roomKey) {
  if (!cluster_->healthy()) {
    from->close(websocket::close_code::try_again_later, kClusterUnavailableRoom);
    return true;
  }
  // The phone reads nothing more until the desktop's node has answered.
  from->key = room;
  from->clusterToken = "p" + std::to_string(nextFarPhone_++);
  farRooms_[from->clusterToken] = FarRoom{from, roomKey, {}, false};
  cluster_->lookupRoom(roomKey, [this, token = from->clusterToken](std::optional<std::string> node) {
    settleRoomLookup(token, std::move(node));
  });
  return false;
}

void Hub::settleRoomLookup(const std::string& token, std::optional<std::string> node) {
  const auto found = farRooms_.find(token);
  if (found == farRooms_.end()) return;
  const std::shared_ptr<Connection> phone = found->second.phone.lock();
  if (!phone || phone->closing()) {
    farRooms_.erase(found);
    return;
  }
  if (node && *node != cluster_->nodeId()) {
    found->second.desktopNode = *node;
    cluster_->sendToNode(*node, kRoomJoin, found->second.roomKey, token);
    return;
  }
  // No node holds the room (a room held here would have been found here).
  farRooms_.erase(found);
  phone->clusterToken.clear();
  phone->key.clear();
  if (!node && !cluster_->healthy()) {
    phone->close(websocket::close_code::try_again_later, kClusterUnavailableRoom);
  } else {
    phone->send(text(wire::encodeRelayError(RelayErrorCode::kRoomNotFound)));
  }
  phone->resumeReading();
}

bool Hub::onPairingText(const std::shared_ptr<Connection>& from, const Message& message) {
  if (!from->clusterToken.empty()) {
    const auto far = farRooms_.find(from->clusterToken);
    if (far == farRooms_.end() || !far->second.joined) return true;
    cluster_->sendToNode(far->second.desktopNode, kPhoneText,
                         from->clusterToken + "." + far->second.roomKey,
                         std::string(message.asText()));
    return true;
  }
  const auto room = rooms_.find(from->key);
  if (room == rooms_.end()) return true;
  if (from->role == Role::kPairingDesktop && !room->second.farNode.empty()) {
    cluster_->sendToNode(room->second.farNode, kDesktopText, room->second.farPhone,
                         std::string(message.asText()));
    return true;
  }
  // Before a phone joins, the desktop's messages have nobody to go to.
  const std::shared_ptr<Connection> peer =
      from->role == Role::kPairingDesktop ? room->second.phone : room->second.desktop;
  if (!peer) return true;
  return pass(from, peer, message);
}

void Hub::detachDesktop(Connection& connection) {
  const auto found = rooms_.find(connection.key);
  if (found == rooms_.end() || found->second.desktop.get() != &connection) return;
  // The registry's answer settles a room still being made.
  if (found->second.creating) return;
  const Room room = found->second;
  rooms_.erase(found);
  if (!cluster_) {
    if (room.phone) room.phone->close(websocket::close_code::normal, kRoomClosedReason);
    return;
  }
  // The phone hears that the room closed once the registry has let it go, so
  // that a desktop making the room again right after, on any node, finds it
  // free.
  auto closePhone = [cluster = cluster_, room] {
    if (room.phone) room.phone->close(websocket::close_code::normal, kRoomClosedReason);
    if (!room.farNode.empty()) cluster->sendToNode(room.farNode, kRoomClosed, room.farPhone, "");
  };
  if (const std::string roomKey = roomKeyOf(connection.key); !roomKey.empty()) {
    cluster_->closeRoom(roomKey, std::move(closePhone));
  } else {
    closePhone();
  }
}

void Hub::detachPhone(Connection& connection) {
  if (!connection.clusterToken.empty()) {
    const std::string token = std::exchange(connection.clusterToken, {});
    const auto far = farRooms_.find(token);
    if (far == farRooms_.end()) return;
    const FarRoom room = far->second;
    farRooms_.erase(far);
    // A join still on its way may be taken there: the desktop's node hears
    // that the phone went either way.
    if (!room.desktopNode.empty()) {
      cluster_->sendToNode(room.desktopNode, kRoomLeave, token + "." + room.roomKey, "");
    }
    return;
  }
  const auto found = rooms_.find(connection.key);
  if (found == rooms_.end() || found->second.phone.get() != &connection) return;
  found->second.phone.reset();
  const std::shared_ptr<Connection> desktop = found->second.desktop;
  desktop->send(text(wire::encodeRelayMessage({.Kind = Kind::kPeerLeft})));
}

void Hub::onRemotePairing(const cluster::ControlMessage& message) {
  if (message.kind == kRoomJoin || message.kind == kPhoneText || message.kind == kRoomLeave) {
    onRoomMessageFromPhone(message);
  } else {
    onFarRoomMessage(message);
  }
}

void Hub::onRoomMessageFromPhone(const cluster::ControlMessage& message) {
  if (message.kind == kRoomJoin) {
    const std::string& token = message.data;
    const auto room = roomOfKey(message.route);
    const auto found = room ? rooms_.find(*room) : rooms_.end();
    if (found == rooms_.end() || found->second.creating || found->second.desktop->closing()) {
      cluster_->sendToNode(message.fromNode, kRoomRefused, token,
                           wire::encodeRelayError(RelayErrorCode::kRoomNotFound));
      return;
    }
    if (found->second.phone || !found->second.farNode.empty()) {
      cluster_->sendToNode(message.fromNode, kRoomRefused, token,
                           wire::encodeRelayError(RelayErrorCode::kRoomFull));
      return;
    }
    found->second.farNode = message.fromNode;
    found->second.farPhone = token;
    cluster_->sendToNode(message.fromNode, kRoomJoined, token, "");
    found->second.desktop->send(text(wire::encodeRelayMessage({.Kind = Kind::kPeerJoined})));
    return;
  }
  const auto route = phoneRoute(message.route);
  if (!route) return;
  const auto found = rooms_.find(route->second);
  if (found == rooms_.end() || found->second.farNode != message.fromNode ||
      found->second.farPhone != route->first) {
    return;
  }
  const std::shared_ptr<Connection> desktop = found->second.desktop;
  if (message.kind == kPhoneText) {
    desktop->send(text(message.data));
  } else {
    found->second.farNode.clear();
    found->second.farPhone.clear();
    desktop->send(text(wire::encodeRelayMessage({.Kind = Kind::kPeerLeft})));
  }
}

void Hub::onFarRoomMessage(const cluster::ControlMessage& message) {
  const auto found = farRooms_.find(message.route);
  // A phone that went before its join was taken has told the room already.
  if (found == farRooms_.end() || found->second.desktopNode != message.fromNode) return;
  FarRoom& room = found->second;
  const std::shared_ptr<Connection> phone = room.phone.lock();
  if (!phone || phone->closing()) return;
  if (message.kind == kRoomJoined && !room.joined) {
    room.joined = true;
    phone->role = Role::kPairingPhone;
    phone->resumeReading();
  } else if (message.kind == kRoomRefused && !room.joined) {
    farRooms_.erase(found);
    phone->clusterToken.clear();
    phone->key.clear();
    phone->send(text(message.data));
    phone->resumeReading();
  } else if (message.kind == kDesktopText && room.joined) {
    phone->send(text(message.data));
  } else if (message.kind == kRoomClosed) {
    const bool joined = room.joined;
    farRooms_.erase(found);
    phone->clusterToken.clear();
    phone->close(websocket::close_code::normal, kRoomClosedReason);
    if (!joined) phone->resumeReading();
  }
}

void Hub::roomLost(const std::string& roomKey) {
  const auto room = roomOfKey(roomKey);
  if (!room) return;
  const auto found = rooms_.find(*room);
  if (found == rooms_.end() || found->second.creating) return;
  found->second.desktop->close(websocket::close_code::normal,
                               "pairing room taken over by another relay node");
}

void Hub::pairingNodeGone(const std::string& node) {
  // Phones here whose desktop was there: their room is gone with it.
  std::vector<std::shared_ptr<Connection>> orphans;
  for (auto it = farRooms_.begin(); it != farRooms_.end();) {
    if (it->second.desktopNode != node) {
      ++it;
      continue;
    }
    if (auto phone = it->second.phone.lock()) orphans.push_back(phone);
    it = farRooms_.erase(it);
  }
  for (const auto& phone : orphans) {
    const bool joined = phone->role == Role::kPairingPhone;
    phone->clusterToken.clear();
    phone->close(websocket::close_code::normal, kRoomClosedReason);
    if (!joined) phone->resumeReading();
  }
  // Desktops here whose phone was there: it left.
  for (auto& [name, room] : rooms_) {
    if (room.farNode != node) continue;
    room.farNode.clear();
    room.farPhone.clear();
    room.desktop->send(text(wire::encodeRelayMessage({.Kind = Kind::kPeerLeft})));
  }
}

}  // namespace relay
