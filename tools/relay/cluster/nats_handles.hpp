#pragma once

// The libnats objects behind a NatsLink, for the cluster's own code on the
// link's worker threads. Not part of the cluster's public face.

#include <nats/nats.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/relay/cluster/nats_link.hpp"

namespace relay::cluster {

struct Delivery;

struct Subscription;

// The libnats objects behind a link, and what its callbacks need: libnats
// holds raw pointers to this, so it lives until the connection is destroyed.
struct NatsHandles {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* jetStream = nullptr;
  boost::asio::any_io_executor executor;
  std::weak_ptr<NatsLink> link;
  std::atomic<int> state{static_cast<int>(LinkState::kConnecting)};
  std::mutex mu;  // guards subscriptions and closedSeen
  std::condition_variable closedChanged;
  bool closedSeen = false;
  std::vector<std::unique_ptr<Subscription>> subscriptions;
};

}  // namespace relay::cluster
