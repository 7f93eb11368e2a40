/*
 * Claims, looks up, releases and rewrites room keys in a NATS key-value bucket. Each operation
 * starts on the link's executor, offloads its bucket calls to a worker, and handles the result in
 * a second callback. held_ maps each room claimed here to the revision written, which later
 * deletes and rewrites name. A reconnect starts a rewrite of the rooms in held_, repeated a second
 * later while settleReassertion asks for it.
 */
#include "tools/relay/cluster/room_registry.hpp"

#include <utility>
#include <vector>

#include "internal/base/bytes.hpp"
#include "tools/relay/cluster/kv_buckets.hpp"

namespace relay::cluster {

namespace {

// Rooms come from clients: hex, as receiver IDs in the holder registry.
std::string roomKey(const std::string& room) { return "room." + base::hexLower(base::asBytes(room)); }

// The step's revision is not carried over, so createRoom takes it from the step itself.
ClaimResult resultOf(const Step& step) {
  switch (step.kind) {
    case Step::kClaimed: return {ClaimOutcome::kClaimed, step.holderNode, {}};
    // A room's node is not asked: a live heartbeat is enough to keep it.
    case Step::kAsk:
    case Step::kTaken: return {ClaimOutcome::kTaken, step.holderNode, {}};
    case Step::kUnavailable: break;
  }
  return {ClaimOutcome::kUnavailable, {}, step.error};
}

}  // namespace

// The parameters are moved from, so the timer and the buckets read the members instead; link_ must
// stay declared before reassertTimer_.
RoomRegistry::RoomRegistry(std::shared_ptr<NatsLink> link, RegistryOptions options, LostHook lost)
    : link_(std::move(link)),
      options_(std::move(options)),
      lost_(std::move(lost)),
      buckets_(std::make_shared<KvBuckets>()),
      reassertTimer_(link_->executor()) {
  buckets_->handles = &link_->handles();
  buckets_->options = options_;
}

RoomRegistry::~RoomRegistry() = default;

base::Result<std::shared_ptr<RoomRegistry>> RoomRegistry::start(std::shared_ptr<NatsLink> link,
                                                                RegistryOptions options, LostHook lost) {
  if (!isKeyToken(options.nodeId)) return base::fail("cluster: node ID \"" + options.nodeId + "\" is not a token");
  std::shared_ptr<RoomRegistry> registry(new RoomRegistry(std::move(link), std::move(options), std::move(lost)));
  std::weak_ptr<RoomRegistry> weak = registry;
  // The hook holds the registry weakly: the registry owns the link, so a strong pointer here would
  // form a cycle.
  registry->link_->onStateChange([weak](LinkState state) {
    if (auto self = weak.lock()) self->onLinkState(state);
  });
  return registry;
}

void RoomRegistry::onLinkState(LinkState state) {
  if (stopped_ || state != LinkState::kReconnected) return;
  buckets_->forget();
  reassert();
}

void RoomRegistry::createRoom(const std::string& room, CreateHandler done) {
  // Posts the answer so that done never runs inside createRoom. It moves done out, so it may be
  // called only once; both uses return at once.
  auto now = [&](ClaimResult result) {
    boost::asio::post(link_->executor(), [done = std::move(done), result = std::move(result)] { done(result); });
  };
  // Tested before the link's health: a room held here is reported taken even while NATS is down.
  if (held_.contains(room)) return now({ClaimOutcome::kTaken, options_.nodeId, {}});
  if (stopped_ || !link_->healthy()) return now({ClaimOutcome::kUnavailable, {}, "cluster: not connected to NATS"});
  std::weak_ptr<RoomRegistry> weak = weak_from_this();
  link_->offload([buckets = buckets_, key = roomKey(room)] { return buckets->tryClaim(key); },
                 [weak, room, done = std::move(done)](Step step) {
                   auto self = weak.lock();
                   // With the registry gone, done is not called.
                   if (!self) return;
                   ClaimResult result = resultOf(step);
                   if (result.outcome == ClaimOutcome::kClaimed) {
                     // Two creates of one room here at once: the first to finish has it.
                     if (self->held_.contains(room)) result = {ClaimOutcome::kTaken, self->options_.nodeId, {}};
                     self->held_[room] = step.revision;
                   }
                   done(std::move(result));
                 });
}

void RoomRegistry::closeRoom(const std::string& room, std::function<void(base::Status)> done) {
  auto it = held_.find(room);
  if (it == held_.end()) {
    if (done) {
      boost::asio::post(link_->executor(), [done = std::move(done)] { done(base::fail("cluster: room not held here")); });
    }
    return;
  }
  std::uint64_t revision = it->second;
  // Forgotten before the delete is sent, so holds() is false at once whatever the delete's result.
  // If the room was held at revision 7 and another node has since written 9, the delete still
  // names 7 and leaves that key alone.
  held_.erase(it);
  link_->offload([buckets = buckets_, key = roomKey(room), revision] { return buckets->erase(key, revision); },
                 [done = std::move(done)](base::Status status) {
                   if (done) done(std::move(status));
                 });
}

void RoomRegistry::lookupRoom(const std::string& room, LookupHandler done) {
  if (!link_->healthy()) {
    boost::asio::post(link_->executor(), [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  link_->offload([buckets = buckets_, key = roomKey(room)] { return buckets->holder(key); },
                 [done = std::move(done)](Step step) {
                   // An unavailable store and a room without a live holder both give nullopt; the
                   // caller cannot tell them apart.
                   if (step.kind != Step::kTaken) return done(std::nullopt);
                   done(std::move(step.holderNode));
                 });
}

void RoomRegistry::stop() {
  if (stopped_) return;
  stopped_ = true;
  reassertTimer_.cancel();
  // The hook may be what is running stop(): it is destroyed afterwards.
  boost::asio::post(link_->executor(), [lost = std::exchange(lost_, {})] {});
}

void RoomRegistry::reassert() {
  if (stopped_) return;
  // With nothing to write, the pass counts as completed at once.
  if (held_.empty()) {
    ++reassertions_;
    return;
  }
  // One pass at a time; a call during a pass is dropped, not queued.
  if (reasserting_) return;
  reasserting_ = true;
  // A copy, because held_ belongs to the executor and the worker must not touch it.
  std::vector<std::pair<std::string, std::uint64_t>> rooms(held_.begin(), held_.end());
  std::weak_ptr<RoomRegistry> weak = weak_from_this();
  link_->offload(
      [buckets = buckets_, rooms] {
        // The heartbeat first: a key written again counts only with it, and
        // an emptied store has lost it too.
        (void)buckets->beat();
        std::vector<std::pair<std::string, Step>> steps;
        for (const auto& [room, revision] : rooms) steps.emplace_back(room, buckets->reassert(roomKey(room), revision));
        return steps;
      },
      [weak](std::vector<std::pair<std::string, Step>> steps) {
        auto self = weak.lock();
        if (!self) return;
        self->reasserting_ = false;
        const bool retry = settleReassertion(self->held_, steps, self->lost_);
        if (!retry) ++self->reassertions_;
        // stopped_ is tested again because stop() may have run during the pass, even from the lost
        // hook; a timer armed now would escape its cancel.
        if (retry && !self->stopped_) {
          self->reassertTimer_.expires_after(std::chrono::seconds(1));
          self->reassertTimer_.async_wait([weak](boost::system::error_code error) {
            // stop() or the timer's destruction ends the wait with an error, and no further pass
            // starts.
            if (error) return;
            if (auto again = weak.lock()) {
              again->buckets_->forget();
              again->reassert();
            }
          });
        }
      });
}

}  // namespace relay::cluster
