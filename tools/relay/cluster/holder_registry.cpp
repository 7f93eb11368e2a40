#include "tools/relay/cluster/holder_registry.hpp"

#include <mutex>
#include <vector>

#include "tools/relay/cluster/nats_handles.hpp"

namespace relay::cluster {

namespace {

constexpr std::string_view kAlive = "alive";
constexpr std::string_view kGone = "gone";

bool isToken(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string holderKey(const std::string& receiverId) { return "receiver." + receiverId; }
std::string heartbeatKey(const std::string& nodeId) { return "node." + nodeId; }

using KvPtr = std::shared_ptr<kvStore>;

// What a worker found out about a key.
struct Step {
  enum Kind { kClaimed, kAsk, kTaken, kUnavailable } kind = kUnavailable;
  std::uint64_t revision = 0;
  std::string holderNode;
  std::string error;
};

struct Entry {
  natsStatus status = NATS_OK;
  std::string value;
  std::uint64_t revision = 0;
};

Entry readKey(kvStore* kv, const std::string& key) {
  Entry out;
  kvEntry* entry = nullptr;
  out.status = kvStore_Get(&entry, kv, key.c_str());
  if (out.status == NATS_OK) {
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    out.value.assign(data == nullptr ? "" : data, kvEntry_ValueLen(entry));
    out.revision = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
  }
  return out;
}

}  // namespace

// The buckets' handles, bound (or created) on first use and dropped after
// a failure that may mean NATS lost them, so that the next use binds again.
// Used on the link's worker threads.
struct HolderRegistry::Buckets {
  NatsHandles* handles = nullptr;
  RegistryOptions options;
  std::mutex mu;  // guards holders and nodes
  KvPtr holders;
  KvPtr nodes;

  wire::Result<KvPtr> bind(const std::string& bucket, std::chrono::seconds maxAge) {
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, handles->jetStream, bucket.c_str());
    if (s == NATS_NOT_FOUND) {
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = bucket.c_str();
      config.History = 1;
      config.Replicas = options.replicas;
      config.StorageType = js_FileStorage;
      config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count();
      s = js_CreateKeyValue(&kv, handles->jetStream, &config);
    }
    if (s != NATS_OK) return std::unexpected(natsError("nats: key-value bucket " + bucket, s));
    return KvPtr(kv, kvStore_Destroy);
  }
  wire::Result<KvPtr> holdersBucket() {
    std::lock_guard lock(mu);
    if (!holders) {
      auto bound = bind(options.holdersBucket, std::chrono::seconds(0));
      if (!bound) return bound;
      holders = *bound;
    }
    return holders;
  }
  wire::Result<KvPtr> nodesBucket() {
    std::lock_guard lock(mu);
    if (!nodes) {
      auto bound = bind(options.nodesBucket, options.heartbeatLease);
      if (!bound) return bound;
      nodes = *bound;
    }
    return nodes;
  }
  void forget() {
    std::lock_guard lock(mu);
    holders.reset();
    nodes.reset();
  }

  // Creates the key for this node, or finds out who holds it.
  Step tryClaim(const std::string& key) {
    const std::string& self = options.nodeId;
    std::string lastError = "nats: key-value create " + key + " failed";
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto kv = holdersBucket();
      if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
      std::uint64_t revision = 0;
      natsStatus s = kvStore_Create(&revision, kv->get(), key.c_str(), self.data(),
                                    static_cast<int>(self.size()));
      if (s == NATS_OK) return Step{Step::kClaimed, revision, self, {}};
      lastError = natsError("nats: key-value create " + key, s).message;
      Entry found = readKey(kv->get(), key);
      if (found.status == NATS_NOT_FOUND) {
        // Neither created nor there: deleted meanwhile, or the bucket is gone.
        forget();
        continue;
      }
      if (found.status != NATS_OK) {
        forget();
        return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value get " + key, found.status).message};
      }
      if (found.value == self) return update(kv->get(), key, found.revision);
      if (!heartbeatAlive(found.value)) return update(kv->get(), key, found.revision);
      return Step{Step::kAsk, found.revision, found.value, {}};
    }
    return Step{Step::kUnavailable, 0, {}, lastError};
  }

  bool heartbeatAlive(const std::string& node) {
    auto kv = nodesBucket();
    if (!kv) return true;  // cannot tell: ask the node
    Entry beat = readKey(kv->get(), heartbeatKey(node));
    return beat.status != NATS_NOT_FOUND;
  }

  wire::Result<std::optional<std::string>> lookup(const std::string& key) {
    auto kv = holdersBucket();
    if (!kv) return std::unexpected(kv.error());
    Entry found = readKey(kv->get(), key);
    if (found.status == NATS_NOT_FOUND) return std::optional<std::string>();
    if (found.status != NATS_OK) {
      forget();
      return std::unexpected(natsError("nats: key-value get " + key, found.status));
    }
    if (found.value.empty() || !heartbeatAlive(found.value)) return std::optional<std::string>();
    return std::optional<std::string>(found.value);
  }

  // Writes this node over the holder found at `revision`. Loses to any other
  // write since.
  Step update(kvStore* kv, const std::string& key, std::uint64_t revision) {
    const std::string& self = options.nodeId;
    std::uint64_t written = 0;
    natsStatus s = kvStore_Update(&written, kv, key.c_str(), self.data(),
                                  static_cast<int>(self.size()), revision);
    if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
    Entry found = readKey(kv, key);
    if (found.status == NATS_OK && found.value != self) {
      return Step{Step::kTaken, found.revision, found.value, {}};
    }
    return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value update " + key, s).message};
  }

  Step takeOver(const std::string& key, std::uint64_t revision) {
    auto kv = holdersBucket();
    if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
    return update(kv->get(), key, revision);
  }

  // Writes this node's key again after a loss; kTaken when another node
  // holds it now.
  Step reassert(const std::string& key, std::uint64_t revision) {
    auto kv = holdersBucket();
    if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
    const std::string& self = options.nodeId;
    std::uint64_t written = 0;
    natsStatus s = kvStore_Update(&written, kv->get(), key.c_str(), self.data(),
                                  static_cast<int>(self.size()), revision);
    if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
    Entry found = readKey(kv->get(), key);
    if (found.status == NATS_NOT_FOUND) {
      s = kvStore_Create(&written, kv->get(), key.c_str(), self.data(), static_cast<int>(self.size()));
      if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
      found = readKey(kv->get(), key);
    }
    if (found.status != NATS_OK) {
      forget();
      return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value get " + key, found.status).message};
    }
    if (found.value != self) return Step{Step::kTaken, found.revision, found.value, {}};
    return update(kv->get(), key, found.revision);
  }

  // A delete marker, written only while the key is still at `revision`.
  wire::Status erase(const std::string& key, std::uint64_t revision) {
    auto kv = holdersBucket();
    if (!kv) return std::unexpected(kv.error());
    std::string subject = "$KV." + options.holdersBucket + "." + key;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.ExpectLastSubjectSeq = revision;
    jsPubAck* ack = nullptr;
    if (s == NATS_OK) s = js_PublishMsg(&ack, handles->jetStream, msg, &publish, nullptr);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) return std::unexpected(natsError("nats: key-value delete " + key, s));
    return {};
  }

  wire::Status beat() {
    auto kv = nodesBucket();
    if (!kv) return std::unexpected(kv.error());
    std::string key = heartbeatKey(options.nodeId);
    std::string value = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    natsStatus s = kvStore_PutString(nullptr, kv->get(), key.c_str(), value.c_str());
    if (s != NATS_OK) {
      forget();
      return std::unexpected(natsError("nats: heartbeat", s));
    }
    return {};
  }
};

HolderRegistry::HolderRegistry(std::shared_ptr<NatsLink> link, RegistryOptions options,
                               ChallengeHook challenge, LostHook lost)
    : link_(std::move(link)),
      options_(std::move(options)),
      challenge_(std::move(challenge)),
      lost_(std::move(lost)),
      buckets_(std::make_shared<Buckets>()),
      beatTimer_(link_->executor()),
      reassertTimer_(link_->executor()) {
  buckets_->handles = &link_->handles();
  buckets_->options = options_;
}

wire::Result<std::shared_ptr<HolderRegistry>> HolderRegistry::start(std::shared_ptr<NatsLink> link,
                                                                    RegistryOptions options,
                                                                    ChallengeHook challenge,
                                                                    LostHook lost) {
  if (!isToken(options.nodeId)) return wire::fail("cluster: node ID \"" + options.nodeId + "\" is not a token");
  std::shared_ptr<HolderRegistry> registry(
      new HolderRegistry(std::move(link), std::move(options), std::move(challenge), std::move(lost)));
  if (auto subscribed = registry->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  registry->beat();
  return registry;
}

wire::Status HolderRegistry::subscribe() {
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
    beatTimer_.cancel();
    beat();
    if (state == LinkState::kReconnected) {
      buckets_->forget();
      reassert();
    }
  }
}

void HolderRegistry::onChallenge(NatsMessage message) {
  if (message.reply.empty()) return;
  std::weak_ptr<NatsLink> weakLink = link_;
  auto answer = [weakLink, reply = message.reply](bool alive) {
    auto link = weakLink.lock();
    if (!link) return;
    (void)link->publish(NatsMessage{reply, {}, std::string(alive ? kAlive : kGone), {}});
  };
  const std::string& receiverId = message.data;
  if (stopped_) return answer(false);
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
  auto unavailable = [&](std::string why) {
    boost::asio::post(link_->executor(), [done = std::move(done), why = std::move(why)] {
      done(ClaimResult{ClaimOutcome::kUnavailable, {}, why});
    });
  };
  if (!isToken(receiverId)) return unavailable("cluster: receiver ID is not a token");
  if (held_.contains(receiverId)) {
    return boost::asio::post(link_->executor(), [done = std::move(done), node = options_.nodeId] {
      done(ClaimResult{ClaimOutcome::kClaimed, node, {}});
    });
  }
  if (stopped_ || !link_->healthy()) return unavailable("cluster: not connected to NATS");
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
                     case Step::kAsk:
                       return self->askHolder(receiverId, step.holderNode, step.revision, done);
                   }
                 });
}

void HolderRegistry::askHolder(const std::string& receiverId, std::string holderNode,
                               std::uint64_t revision, ClaimHandler done) {
  NatsMessage question{"glimmerdock.node." + holderNode + ".challenge", {}, receiverId, {}};
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->request(std::move(question), options_.challengeWait,
                 [weak, receiverId, holderNode, revision, done = std::move(done)](RequestOutcome answer) {
                   auto self = weak.lock();
                   if (!self) return;
                   switch (answer.end) {
                     case RequestEnd::kNoResponders:
                       return self->takeOver(receiverId, revision, done);
                     case RequestEnd::kReplied:
                       if (answer.reply.data == kAlive) {
                         return self->finishClaim(receiverId, {ClaimOutcome::kTaken, holderNode, {}}, 0,
                                                  done);
                       }
                       return self->takeOver(receiverId, revision, done);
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

void HolderRegistry::finishClaim(const std::string& receiverId, ClaimResult result,
                                 std::uint64_t revision, const ClaimHandler& done) {
  if (auto it = claiming_.find(receiverId); it != claiming_.end() && --it->second == 0) {
    claiming_.erase(it);
  }
  if (result.outcome == ClaimOutcome::kClaimed) held_[receiverId] = revision;
  done(std::move(result));
}

void HolderRegistry::holderOf(const std::string& receiverId, HolderHandler done) {
  if (held_.contains(receiverId)) {
    return boost::asio::post(link_->executor(), [done = std::move(done), node = options_.nodeId] {
      done(std::optional<std::string>(node));
    });
  }
  if (!isToken(receiverId)) {
    return boost::asio::post(link_->executor(), [done = std::move(done)] {
      done(std::optional<std::string>());
    });
  }
  if (stopped_ || !link_->healthy()) {
    return boost::asio::post(link_->executor(), [done = std::move(done)] {
      done(wire::fail("cluster: not connected to NATS"));
    });
  }
  link_->offload([buckets = buckets_, key = holderKey(receiverId)] { return buckets->lookup(key); },
                 std::move(done));
}

void HolderRegistry::release(const std::string& receiverId, std::function<void(wire::Status)> done) {
  auto it = held_.find(receiverId);
  if (it == held_.end()) {
    if (done) {
      boost::asio::post(link_->executor(), [done = std::move(done)] {
        done(wire::fail("cluster: receiver ID not held here"));
      });
    }
    return;
  }
  std::uint64_t revision = it->second;
  held_.erase(it);
  link_->offload(
      [buckets = buckets_, key = holderKey(receiverId), revision] { return buckets->erase(key, revision); },
      [done = std::move(done)](wire::Status status) {
        if (done) done(std::move(status));
      });
}

void HolderRegistry::stop() {
  stopped_ = true;
  beatTimer_.cancel();
  reassertTimer_.cancel();
}

void HolderRegistry::scheduleBeat(std::chrono::milliseconds after) {
  beatTimer_.expires_after(after);
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  beatTimer_.async_wait([weak](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->beat();
  });
}

void HolderRegistry::beat() {
  if (stopped_) return;
  if (!link_->healthy()) return scheduleBeat(options_.heartbeatEvery);
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload([buckets = buckets_] { return buckets->beat(); },
                 [weak](wire::Status status) {
                   auto self = weak.lock();
                   if (!self || self->stopped_) return;
                   // JetStream may need a moment after a server starts.
                   self->scheduleBeat(status ? std::chrono::milliseconds(self->options_.heartbeatEvery)
                                             : std::chrono::milliseconds(1000));
                 });
}

void HolderRegistry::reassert() {
  if (stopped_) return;
  if (held_.empty()) {
    ++reassertions_;
    return;
  }
  if (reasserting_) return;
  reasserting_ = true;
  std::vector<std::pair<std::string, std::uint64_t>> ids(held_.begin(), held_.end());
  std::weak_ptr<HolderRegistry> weak = weak_from_this();
  link_->offload(
      [buckets = buckets_, ids] {
        std::vector<std::pair<std::string, Step>> steps;
        for (const auto& [id, revision] : ids) steps.emplace_back(id, buckets->reassert(holderKey(id), revision));
        return steps;
      },
      [weak, ids](std::vector<std::pair<std::string, Step>> steps) {
        auto self = weak.lock();
        if (!self) return;
        self->reasserting_ = false;
        bool retry = false;
        for (auto& [id, step] : steps) {
          auto it = self->held_.find(id);
          // Released, or replaced by a newer claim, while this ran.
          if (it == self->held_.end()) continue;
          if (step.kind == Step::kClaimed) {
            it->second = step.revision;
          } else if (step.kind == Step::kTaken) {
            self->held_.erase(it);
            if (self->lost_) self->lost_(id);
          } else {
            retry = true;
          }
        }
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
