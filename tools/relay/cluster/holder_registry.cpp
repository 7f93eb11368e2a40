/*
 * Keeps one holder per receiver ID across the nodes by combining compare-and-set writes in the
 * key-value buckets with questions sent to the node named in a key. A claim first tries the bucket
 * on a worker; if another node with a heartbeat holds the key, that node is asked, and its answer
 * leads to a takeover or a refusal. Bucket calls go through the link's offload(), and their
 * results come back to handlers that update held_ and claiming_, so those maps need no lock.
 * Handlers carry weak pointers to the registry and do nothing once it is gone. Heartbeats run
 * beside this on a timer, and a reconnect writes every held key again.
 */
#include "tools/relay/cluster/holder_registry.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/bytes.hpp"
#include "tools/relay/cluster/kv_buckets.hpp"

namespace relay::cluster {

namespace {

// These words travel between nodes: onChallenge() sends them and askHolder() compares the reply
// with kAlive. Nodes that spell kAlive differently would take each other's live connections as
// gone.
constexpr std::string_view kAlive = "alive";
constexpr std::string_view kGone = "gone";

// Receiver IDs come from clients and may hold any byte; a key may hold only
// letters, digits and a few marks, and a dot or a wildcard would change which
// keys it names. Hex keeps every ID its own key.
std::string holderKey(const std::string& receiverId) {
  // For the ID "a.b" the bytes are 61, 2e and 62, so the key is "receiver.612e62" and the only dot
  // left is the prefix's own.
  return "receiver." + base::hexLower(base::asBytes(receiverId));
}

}  // namespace

// The header merely declares this type, which keeps the KvBuckets definition out of everything
// that includes it.
struct HolderRegistry::Buckets : KvBuckets {};

HolderRegistry::HolderRegistry(std::shared_ptr<NatsLink> link, RegistryOptions options,
                               ChallengeHook challenge, LostHook lost)
    : link_(std::move(link)),
      options_(std::move(options)),
      challenge_(std::move(challenge)),
      lost_(std::move(lost)),
      buckets_(std::make_shared<Buckets>()),
      beatTimer_(link_->executor()),
      reassertTimer_(link_->executor()) {
  // Work on the link's workers captures buckets_ and not the registry, so the buckets need the
  // handles and their own copy of the options.
  buckets_->handles = &link_->handles();
  buckets_->options = options_;
}

base::Result<std::shared_ptr<HolderRegistry>> HolderRegistry::start(std::shared_ptr<NatsLink> link,
                                                                    RegistryOptions options,
                                                                    ChallengeHook challenge,
                                                                    LostHook lost) {
  // The node ID becomes one part of the challenge subject and of the heartbeat key. A dot in it
  // would split that part in two, and a wildcard would match other nodes' subjects.
  if (!isKeyToken(options.nodeId)) return base::fail("cluster: node ID \"" + options.nodeId + "\" is not a token");
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // subscribe() runs, because weak_from_this() gives an empty pointer until then.
  std::shared_ptr<HolderRegistry> registry(
      new HolderRegistry(std::move(link), std::move(options), std::move(challenge), std::move(lost)));
  // Subscribing comes before the first heartbeat. A node that others see as alive but that has no
  // subscriber for challenges would lose its keys to the no-responders path in askHolder().
  if (auto subscribed = registry->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  registry->beat();
  return registry;
}

base::Status HolderRegistry::subscribe() {
  // The registry owns the link, and the link keeps these callbacks; a strong pointer here would
  // close the cycle and neither would ever be destroyed.
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->onStateChange([weak](LinkState state) {
    if (auto self = weak.lock()) self->onLinkState(state);
  });
  return link_->subscribe("glimmerdock.node." + options_.nodeId + ".challenge",
                          [weak](NatsMessage message) {
                            if (auto self = weak.lock()) self->onChallenge(std::move(message));
                          });
}

void HolderRegistry::onLinkState(LinkState state) {
  if (stopped_) return;
  if (state == LinkState::kConnected || state == LinkState::kReconnected) {
    // The beat due later is replaced by one now, since the lease may have been running down for
    // the whole time without a connection.
    beatTimer_.cancel();
    beat();
    if (state == LinkState::kReconnected) {
      // Handles bound before the loss may point to a store that no longer exists, so they are
      // dropped before the pass that writes the held keys again.
      buckets_->forget();
      reassert();
    }
  }
}

void HolderRegistry::onChallenge(NatsMessage message) {
  if (message.reply.empty()) return;
  std::weak_ptr<NatsLink> weakLink = link_;
  // The answer needs only the link and the reply subject, so it can still be sent by a hook that
  // calls back after the registry is gone.
  auto answer = [weakLink, reply = message.reply](bool alive) {
    auto link = weakLink.lock();
    if (!link) return;
    (void)link->publish(NatsMessage{reply, {}, std::string(alive ? kAlive : kGone), {}});
  };
  const std::string& receiverId = message.data;
  // The keys stay in the bucket after stop(), and this answer lets another node take them at once
  // instead of waiting for the heartbeat to expire.
  if (stopped_) return answer(false);
  // A worker may already have written the key while finishClaim() has not yet recorded it in
  // held_. Answering "gone" in that gap would let the asking node take a key that was just won
  // here.
  if (claiming_.contains(receiverId)) return answer(true);
  if (!held_.contains(receiverId) || !challenge_) return answer(false);
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  challenge_(receiverId, [weak, receiverId, answer](bool alive) {
    // A holder that is not alive is about to be replaced: not ours to
    // write back after an outage any more.
    if (auto self = weak.lock(); self && !alive) self->held_.erase(receiverId);
    answer(alive);
  });
}

void HolderRegistry::claim(const std::string& receiverId, ClaimHandler done) {
  // Posts the outcome so that `done` never runs inside claim() itself. It moves `done` away, so it
  // may be called only on a path that returns right after.
  auto unavailable = [&](std::string why) {
    boost::asio::post(link_->executor(), [done = std::move(done), why = std::move(why)] {
      done(ClaimResult{ClaimOutcome::kUnavailable, {}, why});
    });
  };
  // Checked before the link's health, so an ID already held stays claimable here during an outage.
  if (held_.contains(receiverId)) {
    return boost::asio::post(link_->executor(), [done = std::move(done), node = options_.nodeId] {
      done(ClaimResult{ClaimOutcome::kClaimed, node, {}});
    });
  }
  if (stopped_ || !link_->healthy()) return unavailable("cluster: not connected to NATS");
  // Counted before the work is offloaded, so a challenge that arrives while the key is being
  // written finds the claim. It is a count because several claims of one ID can overlap: with two
  // under way, the first to finish leaves 1 and the entry stays.
  ++claiming_[receiverId];
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload([buckets = buckets_, key = holderKey(receiverId)] { return buckets->tryClaim(key); },
                 [weak, receiverId, done = std::move(done)](Step step) {
                   auto self = weak.lock();
                   if (!self) return;
                   switch (step.kind) {
                     case Step::kClaimed:
                       return self->finishClaim(receiverId, {ClaimOutcome::kClaimed, step.holderNode, {}},
                                                step.revision, done);
                     case Step::kTaken:
                       return self->finishClaim(receiverId, {ClaimOutcome::kTaken, step.holderNode, {}}, 0,
                                                done);
                     case Step::kUnavailable:
                       return self->finishClaim(receiverId, {ClaimOutcome::kUnavailable, {}, step.error},
                                                0, done);
                     // The claim stays counted in claiming_ while the other node is asked;
                     // finishClaim() at the end of that path takes it off.
                     case Step::kAsk:
                       return self->askHolder(receiverId, step.holderNode, step.revision, done);
                   }
                 });
}

// `revision` is the one read together with `holderNode`. It is carried through the wait so that
// the takeover succeeds only if nobody has written the key since the question was asked.
void HolderRegistry::askHolder(const std::string& receiverId, std::string holderNode,
                               std::uint64_t revision, ClaimHandler done) {
  NatsMessage question{"glimmerdock.node." + holderNode + ".challenge", {}, receiverId, {}};
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->request(std::move(question), options_.challengeWait,
                 [weak, receiverId, holderNode, revision, done = std::move(done)](RequestOutcome answer) {
                   auto self = weak.lock();
                   if (!self) return;
                   switch (answer.end) {
                     // Nobody subscribes to that node's challenge subject, so there is no point in
                     // waiting for its heartbeat to expire.
                     case RequestEnd::kNoResponders:
                       return self->takeOver(receiverId, revision, done);
                     case RequestEnd::kReplied:
                       if (answer.reply.data == kAlive) {
                         return self->finishClaim(receiverId, {ClaimOutcome::kTaken, holderNode, {}}, 0,
                                                  done);
                       }
                       // Every reply other than kAlive counts as "not alive".
                       return self->takeOver(receiverId, revision, done);
                     // Silence proves nothing about the connection, so the key is left alone and
                     // the caller gets kUnavailable. Taking over here could leave two live holders
                     // of one ID.
                     case RequestEnd::kTimedOut:
                       return self->finishClaim(
                           receiverId,
                           {ClaimOutcome::kUnavailable, {}, "cluster: node " + holderNode + " did not answer"},
                           0, done);
                     case RequestEnd::kFailed:
                       return self->finishClaim(
                           receiverId, {ClaimOutcome::kUnavailable, {}, "cluster: challenge not sent"}, 0,
                           done);
                   }
                 });
}

// Writes the key at the revision read before the challenge. If two nodes both read revision 7, the
// first update moves the key on and the second fails; the loser then reads the winner's name and
// ends with kTaken.
void HolderRegistry::takeOver(const std::string& receiverId, std::uint64_t revision, ClaimHandler done) {
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload(
      [buckets = buckets_, key = holderKey(receiverId), revision] { return buckets->takeOver(key, revision); },
      [weak, receiverId, done = std::move(done)](Step step) {
        auto self = weak.lock();
        if (!self) return;
        ClaimResult result;
        if (step.kind == Step::kClaimed) {
          result = {ClaimOutcome::kClaimed, step.holderNode, {}};
        } else if (step.kind == Step::kTaken) {
          result = {ClaimOutcome::kTaken, step.holderNode, {}};
        } else {
          result = {ClaimOutcome::kUnavailable, {}, step.error};
        }
        self->finishClaim(receiverId, std::move(result), step.revision, done);
      });
}

// Every claim that reached a worker ends here while the registry lives. The bookkeeping comes
// before `done`, so the callback already sees holds() as true after a win and may start another
// claim of the same ID.
void HolderRegistry::finishClaim(const std::string& receiverId, ClaimResult result,
                                 std::uint64_t revision, const ClaimHandler& done) {
  if (auto it = claiming_.find(receiverId); it != claiming_.end() && --it->second == 0) {
    claiming_.erase(it);
  }
  // The revision is kept because release() and reassert() write against it. The other outcomes
  // pass values that are not stored.
  if (result.outcome == ClaimOutcome::kClaimed) held_[receiverId] = revision;
  done(std::move(result));
}

void HolderRegistry::holderOf(const std::string& receiverId, HolderHandler done) {
  if (held_.contains(receiverId)) {
    return boost::asio::post(link_->executor(), [done = std::move(done), node = options_.nodeId] {
      done(std::optional<std::string>(node));
    });
  }
  if (stopped_ || !link_->healthy()) {
    return boost::asio::post(link_->executor(), [done = std::move(done)] {
      done(base::fail("cluster: not connected to NATS"));
    });
  }
  link_->offload([buckets = buckets_, key = holderKey(receiverId)] { return buckets->holder(key); },
                 [done = std::move(done)](Step step) {
                   // KvBuckets::holder() uses kUnavailable for two cases: with an error text the
                   // lookup failed, and without one the key has no live holder, which the caller
                   // sees as nullopt.
                   if (step.kind == Step::kUnavailable && !step.error.empty()) {
                     return done(base::fail(step.error));
                   }
                   if (step.kind == Step::kUnavailable) return done(std::optional<std::string>());
                   done(std::optional<std::string>(step.holderNode));
                 });
}

void HolderRegistry::release(const std::string& receiverId, std::function<void(base::Status)> done) {
  auto it = held_.find(receiverId);
  if (it == held_.end()) {
    if (done) {
      boost::asio::post(link_->executor(), [done = std::move(done)] {
        done(base::fail("cluster: receiver ID not held here"));
      });
    }
    return;
  }
  // Copied out before erase() invalidates the iterator. The ID leaves held_ before the key is
  // deleted, so a challenge in between is answered "gone", and a failed delete leaves a key that
  // another node can still take over.
  std::uint64_t revision = it->second;
  held_.erase(it);
  link_->offload(
      [buckets = buckets_, key = holderKey(receiverId), revision] { return buckets->erase(key, revision); },
      [done = std::move(done)](base::Status status) {
        if (done) done(std::move(status));
      });
}

void HolderRegistry::stop() {
  if (stopped_) return;
  stopped_ = true;
  beatTimer_.cancel();
  reassertTimer_.cancel();
  // The hooks may hold the hub, and the hub this registry. A hook may also be
  // what is running stop(): they are destroyed on the executor afterwards.
  boost::asio::post(link_->executor(),
                    [challenge = std::exchange(challenge_, {}), lost = std::exchange(lost_, {})] {});
}

void HolderRegistry::scheduleBeat(std::chrono::milliseconds after) {
  // Setting the expiry cancels a wait still pending, whose handler then returns on the error.
  // Beats that overlap after a reconnect therefore end in one scheduled wait.
  beatTimer_.expires_after(after);
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  beatTimer_.async_wait([weak](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->beat();
  });
}

void HolderRegistry::beat() {
  if (stopped_) return;
  // Without a connection nothing is offloaded; the timer just looks again after the usual
  // interval.
  if (!link_->healthy()) return scheduleBeat(options_.heartbeatEvery);
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload([buckets = buckets_] { return buckets->beat(); },
                 [weak](base::Status status) {
                   auto self = weak.lock();
                   if (!self || self->stopped_) return;
                   // JetStream may need a moment after a server starts.
                   self->scheduleBeat(status ? std::chrono::milliseconds(self->options_.heartbeatEvery)
                                             : std::chrono::milliseconds(1000));
                 });
}

void HolderRegistry::reassert() {
  if (stopped_) return;
  // With nothing to write the pass is complete at once, so reassertions_ still counts this
  // reconnect.
  if (held_.empty()) {
    ++reassertions_;
    return;
  }
  // One pass at a time: a second one would write the same keys from the same old revisions and
  // compete with the first.
  if (reasserting_) return;
  reasserting_ = true;
  // The worker gets a copy, because held_ belongs to the executor and may change while the pass
  // runs.
  std::vector<std::pair<std::string, std::uint64_t>> ids(held_.begin(), held_.end());
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload(
      [buckets = buckets_, ids] {
        // The heartbeat first: a key written again counts only with it, and
        // an emptied store has lost it too.
        (void)buckets->beat();
        std::vector<std::pair<std::string, Step>> steps;
        for (const auto& [id, revision] : ids) steps.emplace_back(id, buckets->reassert(holderKey(id), revision));
        return steps;
      },
      [weak, ids](std::vector<std::pair<std::string, Step>> steps) {
        auto self = weak.lock();
        if (!self) return;
        self->reasserting_ = false;
        // Results are settled against held_ as it is now, not against the copy the pass started
        // from. Until a pass needs no retry, another follows a second later with freshly bound
        // buckets, and only the last one is counted.
        const bool retry = settleReassertion(self->held_, steps, self->lost_);
        if (!retry) ++self->reassertions_;
        if (retry && !self->stopped_) {
          self->reassertTimer_.expires_after(std::chrono::seconds(1));
          self->reassertTimer_.async_wait([weak](boost::system::error_code error) {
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
