#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/relay/budget.hpp"
#include "tools/relay/cluster/node_channel.hpp"
#include "tools/relay/http_connections.hpp"
#include "tools/relay/connection.hpp"
#include "tools/relay/frame_pipe.hpp"
#include "tools/relay/message.hpp"

namespace relay {

class ClusterRoutes;

// Where a sender's next frame goes.
enum class FrameRoute {
  kLocal,        // its receiver is a connection here
  kRemote,       // perhaps on another node: the cluster finds out
  kOffline,      // nowhere: the sender hears receiver_offline
  kUnavailable,  // only the cluster could tell, and NATS is out of reach
};

// What became of a sender's photo_status question, as /metrics counts it:
// passed on to the receiver, over the sender's rate limit, or with no
// receiver (or no usable nonce) to ask.
enum class StatusOutcome { kForwarded, kRateLimited, kUnanswerable };

// The close reasons of what a node refuses while NATS is out of reach.
inline constexpr std::string_view kClusterUnavailableRegistration =
    "relay cluster unavailable: the receiver ID cannot be registered now, try again";
inline constexpr std::string_view kClusterUnavailableReceiver =
    "relay cluster unavailable: the receiver is not on this relay node, try again";
inline constexpr std::string_view kClusterUnavailableRoom =
    "relay cluster unavailable: the pairing room cannot be reached now, try again";

// Who is registered under which receiver ID or pairing room, and where each
// message goes; also every connection's address and the relay's counters.
// Not thread-safe: it is called only on the relay's routing strand (the
// executor it is given), on whichever of the relay's threads that runs, and
// after the threads are joined, at shut-down.
class Hub {
 public:
  // How long a receiver ID's holder has to show it is alive when another
  // connection registers the same ID.
  static constexpr auto kChallengeWait = std::chrono::seconds(5);

  Hub(boost::asio::any_io_executor executor, std::size_t memoryBudget,
      std::size_t maxConnectionsPerAddress);

  Budget& budget() { return budget_; }

  // Makes this relay a node of a cluster: routes with an end elsewhere go
  // through `cluster`. Without it, everything stays on this relay.
  void attachCluster(std::shared_ptr<ClusterRoutes> cluster);
  ClusterRoutes* cluster() const { return cluster_.get(); }
  // False while a node has lost NATS: the load balancer's health check.
  bool healthy() const;
  // Where a sender's frame for `receiverId` goes now.
  FrameRoute frameRoute(const std::string& receiverId) const;
  // The pipe for a sender whose receiver is not here (FrameRoute::kRemote).
  std::shared_ptr<FramePipe> remotePipe(const std::shared_ptr<Connection>& sender,
                                        std::weak_ptr<FrameSender> frameSender,
                                        std::size_t share);
  // Another node wants `receiverId`: whether the connection holding it here
  // shows a sign of life within kChallengeWait.
  void challengeHolder(const std::string& receiverId, std::function<void(bool alive)> answer);
  // Another node took `receiverId` over while this one was cut off.
  void receiverLost(const std::string& receiverId);
  // Pairing rooms with their two ends on two nodes (pairing_rooms.cpp): a
  // message about one from another node; another node took a room of this
  // one over while it was cut off; a node is gone.
  void onRemotePairing(const cluster::ControlMessage& message);
  void roomLost(const std::string& roomKey);
  void pairingNodeGone(const std::string& node);

  // Handles one whole text message read from `from`. False when `from` has
  // to wait: for a slow destination (the message then comes back through
  // this call), or for a registration to be decided (`from` is resumed).
  bool onMessage(const std::shared_ptr<Connection>& from, const Message& message);
  // A binary message begins on `from`; true when it may go on (a sender's
  // frame), otherwise `from` has been refused.
  bool onBinaryStart(const std::shared_ptr<Connection>& from);
  // The receiver registered under a sender's receiver ID, if any.
  std::shared_ptr<Connection> receiverFor(const std::string& receiverId) const;
  // Gives `source`'s ready frames their turn at the receiver registered
  // under `receiverId`; with none there, they are dropped and their sender
  // hears that the receiver is offline.
  void offerFrames(const std::shared_ptr<FrameSource>& source, const std::string& receiverId);
  // What the connections from `address` hold of the budget together: at
  // most 1/kAddressShares of it.
  std::shared_ptr<AddressShare> shareOf(const std::string& address);
  static constexpr std::size_t kAddressShares = 32;
  void rememberNonce(const std::shared_ptr<Connection>& sender, const std::string& nonce);
  // Tells a sender that its frame found no receiver; the frame no longer
  // counts as unanswered.
  void receiverOffline(const std::shared_ptr<Connection>& sender,
                       const std::optional<std::string>& nonce);
  void frameRelayed(std::uint64_t bytes);
  void countStatus(StatusOutcome outcome);
  // An answer whose frame's sender is unknown or gone: every sender of
  // `receiverId` here hears it.
  void answerSendersHere(const std::string& receiverId, std::string_view message);
  // A sender on another node asked about `nonce` after the one here: the
  // answer goes there instead.
  void forgetNonceOwner(const std::string& receiverId, const std::string& nonce);
  // Bytes read from `connection`: the answer to a challenge.
  void onActivity(Connection& connection);
  // Takes a closing or ended connection out of every registration, telling
  // its pairing peer. Calling it again does nothing.
  void detach(Connection& connection);

  // Every open connection, counted by client address. False when `address`
  // already has the most connections allowed.
  bool admit(const std::string& address);
  void leave(const std::string& address);
  void add(OpenConnection* connection) { connections_.insert(connection); }
  void remove(OpenConnection* connection) { connections_.erase(connection); }
  void countDrop(DropReason reason);
  // Ends every connection, for a relay that stops.
  void shutDown();

  // The counters in the Prometheus text format.
  std::string metricsText() const;

  // Connections in their HTTP phase, and every open connection (each holds
  // one file descriptor).
  HttpConnections& httpConnections() { return http_; }
  std::size_t connectionCount() const { return connections_.size(); }

 private:
  struct Room {
    std::shared_ptr<Connection> desktop;
    std::shared_ptr<Connection> phone;
    // A phone on another node instead: that node, and its name for the
    // phone.
    std::string farNode;
    std::string farPhone;
    // Waiting for the cluster's registry to make the room.
    bool creating = false;
  };
  // A phone here in a room whose desktop is on another node, by the name
  // this node gives it (its clusterToken).
  struct FarRoom {
    std::weak_ptr<Connection> phone;
    std::string roomKey;
    std::string desktopNode;  // empty while the registry is asked
    bool joined = false;
  };
  // Connections that want a receiver ID while its holder is asked whether
  // it is alive.
  struct Challenge {
    std::vector<std::shared_ptr<Connection>> newcomers;
    // Other nodes' registries waiting for the answer.
    std::vector<std::function<void(bool alive)>> remoteAnswers;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::uint64_t serial = 0;
  };

  bool onUnregistered(const std::shared_ptr<Connection>& from, const Message& message);
  bool onPairingText(const std::shared_ptr<Connection>& from, const Message& message);
  bool onReceiverText(const std::shared_ptr<Connection>& from, const Message& message);
  bool onSenderText(const std::shared_ptr<Connection>& from, const Message& message);
  // A sender's photo_status goes to its receiver, within the sender's rate
  // limit; the answer, a photo_ack, comes back to the asking connection.
  bool askForStatus(const std::shared_ptr<Connection>& from, const Message& message,
                    const std::string& nonce);

  // False when the registration waits for a challenge.
  bool registerReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId);
  void takeReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId);
  // Pings the holder of `receiverId` unless it is being asked already.
  void askHolder(const std::string& receiverId, const std::shared_ptr<Connection>& holder);
  // The cluster decides who holds an ID no connection here holds.
  bool claimReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId);
  void settleClaim(const std::string& receiverId, int outcome);
  // Gives the ID back to the cluster once no connection here holds or wants it.
  void releaseIfUnheld(const std::string& receiverId);
  void settleChallenge(const std::string& receiverId, bool holderAnswered);
  // False when `from` waits for the cluster (it is resumed).
  bool registerPairing(const std::shared_ptr<Connection>& from, const std::string& room);
  bool joinPairing(const std::shared_ptr<Connection>& from, const std::string& room);
  void settleRoomCreation(const std::shared_ptr<Connection>& from, const std::string& room,
                          int outcome);
  bool joinFarRoom(const std::shared_ptr<Connection>& from, const std::string& room,
                   const std::string& roomKey);
  void settleRoomLookup(const std::string& token, std::optional<std::string> node);
  void detachDesktop(Connection& connection);
  void detachPhone(Connection& connection);
  // From the desktop's node, about the phone here named `token`.
  void onFarRoomMessage(const cluster::ControlMessage& message);
  // From a phone's node, about a room here.
  void onRoomMessageFromPhone(const cluster::ControlMessage& message);
  void registerSender(const std::shared_ptr<Connection>& from, const std::string& receiverId);
  // An acknowledgement, or word that a photo is held for review (`final`
  // false: the acknowledgement follows later), goes to the frame's sender.
  void routeAnswer(const Connection& receiver, const Message& message, const std::string& nonce,
                   bool final);
  void forgetNonces(Connection& sender);
  // Routes the answers for `nonce` to `sender` from now on, remembering the
  // nonce once however often it asks.
  void rememberAsker(const std::shared_ptr<Connection>& sender, const std::string& nonce);
  Message text(std::string_view text) { return Message::text(budget_, text); }

  // Passes `message` on from `from` to `to` when `to` has room; otherwise
  // `from` keeps it and waits. False when it waits.
  bool pass(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to,
            Message message);

  // Closes a connection that broke the protocol. Always true: the close
  // handshake needs the connection to go on reading.
  bool refuse(const std::shared_ptr<Connection>& from, std::string_view reason);

  boost::asio::any_io_executor executor_;
  Budget budget_;
  std::size_t maxConnectionsPerAddress_;

  std::unordered_map<std::string, std::shared_ptr<Connection>> receivers_;
  std::unordered_map<std::string, Challenge> challenges_;
  // Connections waiting for the cluster's word on an ID nobody here holds.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> claims_;
  std::uint64_t nextChallenge_ = 0;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, FarRoom> farRooms_;
  std::uint64_t nextFarPhone_ = 1;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> senders_;
  // Receiver ID, a line feed and a frame's nonce -> the sender of that frame.
  std::unordered_map<std::string, std::weak_ptr<Connection>> nonceOwners_;

  std::unordered_map<std::string, std::size_t> connectionsByAddress_;
  std::unordered_map<std::string, std::weak_ptr<AddressShare>> shares_;
  std::size_t sharesSweepAt_ = 64;
  std::unordered_set<OpenConnection*> connections_;
  std::uint64_t framesRelayed_ = 0;
  std::uint64_t bytesRelayed_ = 0;
  std::uint64_t receiverOfflineAnswers_ = 0;
  // photo_status questions by StatusOutcome.
  std::array<std::uint64_t, 3> statusOutcomes_{};
  std::map<DropReason, std::uint64_t> dropped_;

  // After budget_, which it charges.
  HttpConnections http_;
  std::shared_ptr<ClusterRoutes> cluster_;
};

}  // namespace relay
