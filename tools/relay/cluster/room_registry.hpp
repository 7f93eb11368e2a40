#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "tools/relay/cluster/holder_registry.hpp"
#include "tools/relay/cluster/nats_link.hpp"

namespace relay::cluster {

struct KvBuckets;

// Which node holds each pairing room's desktop, so that the node a phone
// joins through can reach it.
//
// A room is the key "room.<room>" in the holders bucket (beside the
// "receiver.<ID>" keys), naming the desktop's node. It is made with a
// revision-checked create, so a room lives on one node only, and deleted at
// the revision this node wrote, so a late close never removes another
// node's room. A room counts while its node's heartbeat does: the node's
// HolderRegistry, started with the same RegistryOptions, keeps that
// heartbeat. When the link comes back after a loss, every room held here is
// written again, like a holder; one that another node has made meanwhile is
// given up and reported to the LostHook.
//
// Threads: every method and every callback runs on the link's executor.
class RoomRegistry : public std::enable_shared_from_this<RoomRegistry> {
 public:
  using CreateHandler = std::function<void(ClaimResult)>;
  // The node holding the room's desktop; nullopt when no live node does (or
  // NATS did not answer).
  using LookupHandler = std::function<void(std::optional<std::string> nodeId)>;
  using LostHook = std::function<void(const std::string& room)>;

  static base::Result<std::shared_ptr<RoomRegistry>> start(std::shared_ptr<NatsLink> link,
                                                           RegistryOptions options, LostHook lost = {});
  ~RoomRegistry();
  RoomRegistry(const RoomRegistry&) = delete;
  RoomRegistry& operator=(const RoomRegistry&) = delete;

  // Records this node as the holder of `room`: kClaimed, or kTaken (with the
  // node) when a live node, this one included, has it already, or
  // kUnavailable. A room whose node's heartbeat has expired is taken over.
  void createRoom(const std::string& room, CreateHandler done);
  // The room closed here: its key is deleted if it is still the one this
  // node wrote. `done`, if given, hears whether the delete went through.
  void closeRoom(const std::string& room, std::function<void(base::Status)> done = {});
  // Which node holds `room`, for the node a phone joins it through.
  void lookupRoom(const std::string& room, LookupHandler done);

  bool holds(const std::string& room) const { return held_.contains(room); }
  // Passes that wrote every held room again after a loss of NATS, completed.
  std::uint64_t reassertions() const { return reassertions_; }
  // Stops writing rooms again and drops the hook; the keys stay.
  void stop();

 private:
  RoomRegistry(std::shared_ptr<NatsLink> link, RegistryOptions options, LostHook lost);
  void onLinkState(LinkState state);
  void reassert();

  std::shared_ptr<NatsLink> link_;
  RegistryOptions options_;
  LostHook lost_;
  std::shared_ptr<KvBuckets> buckets_;  // used on the link's workers
  boost::asio::steady_timer reassertTimer_;
  // On the executor only:
  std::map<std::string, std::uint64_t> held_;  // room → revision written
  bool reasserting_ = false;
  std::uint64_t reassertions_ = 0;
  bool stopped_ = false;
};

}  // namespace relay::cluster
