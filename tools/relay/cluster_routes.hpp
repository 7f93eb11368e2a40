#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.hpp"
#include "tools/relay/cluster/holder_registry.hpp"
#include "tools/relay/cluster/nats_link.hpp"
#include "tools/relay/cluster/node_channel.hpp"
#include "tools/relay/cluster/room_registry.hpp"
#include "tools/relay/connection.hpp"
#include "tools/relay/frame_pipe.hpp"
#include "tools/relay/remote_frame_pipe.hpp"
#include "tools/relay/remote_frame_source.hpp"

namespace relay {

class Hub;

struct ClusterConfig {
  std::vector<std::string> natsUrls;
  std::string nodeId;  // empty: a random one
};

// What this node shares with the other relay nodes through NATS: which node
// holds a receiver ID (HolderRegistry) or a pairing room's desktop
// (RoomRegistry), and the messages and frames that cross to another node
// (NodeChannel). The hub asks it only when a route
// has an end it does not hold itself; everything that arrives from another
// node it hands to the hub's connections.
//
// Threads: the relay's routing strand (the executor it is given), with the
// hub; the cluster library posts every NATS callback there.
class ClusterRoutes : public std::enable_shared_from_this<ClusterRoutes> {
 public:
  static base::Result<std::shared_ptr<ClusterRoutes>> start(boost::asio::any_io_executor executor,
                                                            Hub& hub, ClusterConfig config);
  ~ClusterRoutes();
  ClusterRoutes(const ClusterRoutes&) = delete;
  ClusterRoutes& operator=(const ClusterRoutes&) = delete;

  const std::string& nodeId() const { return nodeId_; }
  // Connected to NATS now: the node can arbitrate and route.
  bool healthy() const { return link_->healthy(); }
  // Stops answering other nodes and closes the link, for a relay that stops.
  void stop();

  // Receiver IDs.
  void claimReceiver(const std::string& receiverId, cluster::HolderRegistry::ClaimHandler done);
  void releaseReceiver(const std::string& receiverId);

  // Senders whose receiver is elsewhere: each has a token that answers from
  // other nodes are addressed to.
  const std::string& tokenFor(const std::shared_ptr<Connection>& sender);
  void forgetSender(Connection& sender);
  std::shared_ptr<FramePipe> remotePipe(const std::shared_ptr<Connection>& sender,
                                        std::weak_ptr<FrameSender> frameSender,
                                        std::size_t share);
  // A photo_status question for a receiver on another node; the sender
  // hears receiver_offline when no node holds it.
  void askStatus(const std::shared_ptr<Connection>& sender, const std::string& nonce);
  // An answer from a receiver here for a frame (or question) that came from
  // another node: sent back there. False when it did not.
  bool routeAnswer(const std::string& receiverId, const std::string& nonce,
                   std::string_view message, bool final);
  // A sender here asked about `nonce` after a sender elsewhere: the answer
  // no longer goes there.
  void forgetAsker(const std::string& receiverId, const std::string& nonce);

  // Pairing rooms, by their key in the registry: made for a desktop here,
  // closed when it goes, and looked up for a phone that joins here.
  void createRoom(const std::string& roomKey, cluster::RoomRegistry::CreateHandler done);
  // `then` runs once the registry has let the room go (or failed to).
  void closeRoom(const std::string& roomKey, std::function<void()> then = {});
  void lookupRoom(const std::string& roomKey, cluster::RoomRegistry::LookupHandler done);
  // Pairing messages from other nodes go to `handler` (the hub's).
  void onPairing(std::function<void(const cluster::ControlMessage&)> handler) {
    pairingHandler_ = std::move(handler);
  }
  // Pairing rooms whose other end is on another node.
  void sendToNode(const std::string& node, const std::string& kind, const std::string& route,
                  const std::string& data);

  std::string metricsText() const;

 private:
  struct Asker {
    std::string node;
    std::string token;
  };

  ClusterRoutes(boost::asio::any_io_executor executor, Hub& hub, std::string nodeId);
  base::Status startLink(std::vector<std::string> urls);
  void onControl(cluster::ControlMessage message);
  void onStreamOpen(const cluster::StreamOpening& opening);
  void onPiece(const cluster::StreamKey& key, std::string piece, bool last);
  void onStreamAbandoned(const cluster::StreamKey& key);
  void onStreamEnded(const cluster::StreamKey& key, bool lostWhole);
  void onAnswer(const cluster::ControlMessage& message);
  void onStatus(const cluster::ControlMessage& message);
  void onOffline(const cluster::ControlMessage& message);
  void rememberAsker(const std::string& receiverId, const std::string& nonce, Asker asker);
  // Every sender of `receiverId` on the other nodes hears `message`.
  void answerEverywhere(const std::string& receiverId, std::string_view message);
  std::shared_ptr<Connection> senderOf(const std::string& token) const;
  // The one pipe a sender's frames and questions take to other nodes, in
  // the order it sent them.
  std::shared_ptr<RemoteFramePipe> pipeOf(const std::shared_ptr<Connection>& sender);

  boost::asio::any_io_executor executor_;
  Hub& hub_;
  std::string nodeId_;
  std::shared_ptr<cluster::NatsLink> link_;
  std::shared_ptr<cluster::HolderRegistry> registry_;
  std::shared_ptr<cluster::RoomRegistry> rooms_;
  std::shared_ptr<cluster::NodeChannel> channel_;
  std::function<void(const cluster::ControlMessage&)> pairingHandler_;

  std::uint64_t nextToken_ = 1;
  std::unordered_map<std::string, std::weak_ptr<Connection>> senders_;
  std::unordered_map<std::string, std::weak_ptr<RemoteFramePipe>> pipes_;
  // Receiver ID, a line feed and a nonce -> the node and sender it came from;
  // the oldest are forgotten beyond kAskersMax.
  std::unordered_map<std::string, Asker> askers_;
  std::deque<std::string> askerOrder_;
  std::map<cluster::StreamKey, std::shared_ptr<RemoteFrameSource>> incoming_;

  std::uint64_t framesIn_ = 0;
  std::uint64_t framesLost_ = 0;
  std::uint64_t controlIn_ = 0;
  std::uint64_t controlOut_ = 0;
  std::uint64_t claims_ = 0;
  std::uint64_t claimsRefused_ = 0;
};

}  // namespace relay
