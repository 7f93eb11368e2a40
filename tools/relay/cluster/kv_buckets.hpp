#pragma once

// The two key-value buckets the registries share, as the link's worker
// threads use them: the holder keys ("receiver.<ID>", "room.<room>"), each
// naming the node that holds it, and the nodes' heartbeats. Every call
// blocks on JetStream. Not part of the cluster's public face.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "tools/relay/cluster/holder_registry.hpp"
#include "tools/relay/cluster/nats_handles.hpp"

namespace relay::cluster {

using KvPtr = std::shared_ptr<kvStore>;

// What a worker found out about a holder key.
struct Step {
  enum Kind { kClaimed, kAsk, kTaken, kUnavailable } kind = kUnavailable;
  std::uint64_t revision = 0;
  std::string holderNode;
  std::string error;
};

// Letters, digits, '-' and '_', as node IDs, receiver IDs and rooms must be
// to stand in a key.
bool isKeyToken(const std::string& text);
std::string heartbeatKey(const std::string& nodeId);

// The buckets' handles, bound (or created) on first use and dropped after
// a failure that may mean NATS lost them, so that the next use binds again.
struct KvBuckets {
  NatsHandles* handles = nullptr;
  RegistryOptions options;
  base::Mutex mu;
  KvPtr holders GUARDED_BY(mu);
  KvPtr nodes GUARDED_BY(mu);
  std::uint64_t forgotten GUARDED_BY(mu) = 0;  // counts forget()
  // This node's heartbeat has been written since the buckets were bound.
  std::atomic<bool> beaten{false};

  base::Result<KvPtr> holdersBucket() EXCLUDES(mu);
  base::Result<KvPtr> nodesBucket() EXCLUDES(mu);
  void forget() EXCLUDES(mu);
  // Creates the key for this node, or finds out who holds it: kAsk when a
  // node whose heartbeat lives does. Writes this node's heartbeat first if
  // it has not been written yet: a key without one would not count.
  Step tryClaim(const std::string& key);
  // The node holding `key` while its heartbeat lives; kUnavailable with an
  // empty error when nobody does.
  Step holder(const std::string& key);
  bool heartbeatAlive(const std::string& node);
  // Writes this node over the holder found at `revision`. Loses to any other
  // write since.
  Step takeOver(const std::string& key, std::uint64_t revision);
  // Writes this node's key again after a loss; kTaken when another node
  // holds it now.
  Step reassert(const std::string& key, std::uint64_t revision);
  // A delete marker, written only while the key is still at `revision`.
  base::Status erase(const std::string& key, std::uint64_t revision);
  base::Status beat();

 private:
  // The handle in `handle`, bound first when there is none.
  base::Result<KvPtr> boundBucket(KvPtr KvBuckets::*handle, const std::string& bucket,
                                  std::chrono::seconds maxAge) EXCLUDES(mu);
  base::Result<KvPtr> bind(const std::string& bucket, std::chrono::seconds maxAge);
  Step update(kvStore* kv, const std::string& key, std::uint64_t revision);
};

// Applies what writing the held keys again gave: a key written keeps its new
// revision, one another node now holds is forgotten and reported to `lost`,
// and a key released meanwhile is left alone. True when some key could not
// be written, so the re-assertion is to be tried again.
inline bool settleReassertion(std::map<std::string, std::uint64_t>& held,
                              const std::vector<std::pair<std::string, Step>>& steps,
                              const std::function<void(const std::string&)>& lost) {
  bool retry = false;
  for (const auto& [name, step] : steps) {
    auto it = held.find(name);
    if (it == held.end()) continue;
    if (step.kind == Step::kClaimed) {
      it->second = step.revision;
    } else if (step.kind == Step::kTaken) {
      held.erase(it);
      if (lost) lost(name);
    } else {
      retry = true;
    }
  }
  return retry;
}

}  // namespace relay::cluster
