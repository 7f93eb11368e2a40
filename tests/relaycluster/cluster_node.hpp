#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/relay/cluster/holder_registry.hpp"
#include "tools/relay/cluster/nats_link.hpp"
#include "tools/relay/cluster/node_channel.hpp"
#include "tools/relay/cluster/room_registry.hpp"

namespace clustertest {

using namespace relay::cluster;

// One relay node as the cluster sees it: its own io_context on its own
// thread (as in a relay process), its link, registry and channel. The
// challenge hook answers as a hub would: a connection is alive while its ID
// is in `live`, which a claim fills.
class ClusterNode {
 public:
  ClusterNode(std::string nodeId, std::vector<std::string> urls, ChannelOptions channel = {},
              ChannelHandlers handlers = {}, RegistryOptions registry = {});
  ~ClusterNode();

  // Runs `work` on the node's executor and waits for it.
  template <class Work>
  auto call(Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // Polls `condition` on the executor until it holds or 30 s pass.
  bool waitFor(std::function<bool()> condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until the server has seen this node's subscriptions.
  base::Status flush();

  ClaimResult claim(const std::string& receiverId);
  // Starts a claim; its result comes through the future.
  std::future<ClaimResult> claimAsync(const std::string& receiverId);
  base::Status release(const std::string& receiverId);
  ClaimResult createRoom(const std::string& room);
  base::Status closeRoom(const std::string& room);
  std::optional<std::string> lookupRoom(const std::string& room);
  // The node dies: its link closes without releasing anything.
  void crash();

  const std::string& id() const { return id_; }
  std::shared_ptr<NatsLink> link;
  std::shared_ptr<HolderRegistry> registry;
  std::shared_ptr<NodeChannel> channel;
  std::shared_ptr<RoomRegistry> rooms;
  std::set<std::string> live;  // on the executor
  std::vector<std::string> lost;  // on the executor
  std::vector<LinkState> states;  // on the executor
  int challenges = 0;             // on the executor

 private:
  std::string id_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace clustertest
