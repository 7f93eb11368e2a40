/*
 * Runs one relay node on its own thread and lets a test drive it from outside. The constructor
 * builds the link, both registries and the channel on the node's executor; the test then uses
 * methods that post work there and hand the answer back through a future. Fields such as `live`
 * are touched on the executor, so no mutex guards them. A handler must not wait on such a method:
 * it would block the thread that has to answer.
 */
#include "tests/relaycluster/cluster_node.hpp"

#include <stdexcept>

namespace clustertest {

ClusterNode::ClusterNode(std::string nodeId, std::vector<std::string> urls, ChannelOptions channelOptions,
                         ChannelHandlers handlers, RegistryOptions registryOptions)
    : id_(std::move(nodeId)),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  // The work guard is already in place, so run() keeps waiting for handlers instead of returning
  // before the setup below is posted.
  thread_ = std::thread([this] { io_.run(); });
  call([&] {
    LinkOptions options;
    options.urls = urls;
    options.name = id_;
    auto started = NatsLink::start(io_.get_executor(), options);
    if (!started) throw std::runtime_error(started.error().message);
    link = *started;
    link->onStateChange([this](LinkState state) { states.push_back(state); });
    // The node's own ID replaces whatever the caller put in the options. Both registries start
    // from these same options, heartbeat settings included.
    registryOptions.nodeId = id_;
    auto registered = HolderRegistry::start(
        link, registryOptions,
        [this](const std::string& receiverId, std::function<void(bool)> answer) {
          ++challenges;
          answer(live.contains(receiverId));
        },
        [this](const std::string& receiverId) { lost.push_back(receiverId); });
    if (!registered) throw std::runtime_error(registered.error().message);
    registry = *registered;
    auto roomsStarted = RoomRegistry::start(link, registryOptions);
    if (!roomsStarted) throw std::runtime_error(roomsStarted.error().message);
    rooms = *roomsStarted;
    channelOptions.nodeId = id_;
    auto opened = NodeChannel::start(link, channelOptions, std::move(handlers));
    if (!opened) throw std::runtime_error(opened.error().message);
    channel = *opened;
    return 0;
  });
}

ClusterNode::~ClusterNode() {
  // The users of the link go first: channel, rooms and registry let go before the link itself
  // closes.
  call([this] {
    // Closing lets go of every callback a test gave, whatever it holds.
    if (channel) channel->close();
    channel.reset();
    if (rooms) rooms->stop();
    rooms.reset();
    if (registry) registry->stop();
    registry.reset();
    if (link) link->close();
    link.reset();
    return 0;
  });
  work_.reset();
  // stop() ends run() without waiting for handlers still queued. The join must come before the
  // members are destroyed, because the thread runs on `io_`.
  io_.stop();
  thread_.join();
}

// The condition runs on the executor but the sleep on the caller's thread, so the node keeps
// working between polls. With a limit of zero the condition is not tried at all.
bool ClusterNode::waitFor(std::function<bool()> condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (call([&] { return condition(); })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::future<ClaimResult> ClusterNode::claimAsync(const std::string& receiverId) {
  auto promise = std::make_shared<std::promise<ClaimResult>>();
  auto future = promise->get_future();
  boost::asio::post(io_, [this, receiverId, promise] {
    registry->claim(receiverId, [this, receiverId, promise](ClaimResult result) {
      // The ID enters `live` before the promise is set, so a test that has seen kClaimed knows the
      // challenge hook will answer true.
      if (result.outcome == ClaimOutcome::kClaimed) live.insert(receiverId);
      promise->set_value(std::move(result));
    });
  });
  return future;
}

ClaimResult ClusterNode::claim(const std::string& receiverId) {
  auto future = claimAsync(receiverId);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The callback shares ownership of the promise, so a result that comes after this still has a
    // place to go.
    return ClaimResult{ClaimOutcome::kUnavailable, {}, "test: no outcome within 30 s"};
  }
  return future.get();
}

base::Status ClusterNode::flush() {
  auto promise = std::make_shared<std::promise<base::Status>>();
  auto future = promise->get_future();
  boost::asio::post(io_, [this, promise] {
    link->flush([promise](base::Status status) { promise->set_value(std::move(status)); });
  });
  return future.get();
}

base::Status ClusterNode::release(const std::string& receiverId) {
  auto promise = std::make_shared<std::promise<base::Status>>();
  auto future = promise->get_future();
  boost::asio::post(io_, [this, receiverId, promise] {
    // Dropped from `live` whatever the registry then answers, so a challenge arriving from here on
    // is answered with false.
    live.erase(receiverId);
    registry->release(receiverId, [promise](base::Status status) { promise->set_value(std::move(status)); });
  });
  return future.get();
}

namespace {

// Runs `start(callback)` on the node's executor and waits for what the
// callback receives.
template <class T, class Start>
T awaitCallback(boost::asio::io_context& io, Start start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::post(io, [start = std::move(start), promise]() mutable {
    start([promise](T value) { promise->set_value(std::move(value)); });
  });
  return future.get();
}

}  // namespace

ClaimResult ClusterNode::createRoom(const std::string& room) {
  return awaitCallback<ClaimResult>(io_, [this, room](auto done) { rooms->createRoom(room, std::move(done)); });
}

base::Status ClusterNode::closeRoom(const std::string& room) {
  return awaitCallback<base::Status>(io_, [this, room](auto done) { rooms->closeRoom(room, std::move(done)); });
}

std::optional<std::string> ClusterNode::lookupRoom(const std::string& room) {
  return awaitCallback<std::optional<std::string>>(
      io_, [this, room](auto done) { rooms->lookupRoom(room, std::move(done)); });
}

void ClusterNode::crash() {
  call([this] {
    link->close();
    return 0;
  });
}

}  // namespace clustertest
