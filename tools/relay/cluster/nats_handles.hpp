#pragma once

// The libnats objects behind a NatsLink, for the cluster's own code on the
// link's worker threads. Not part of the cluster's public face.

#include <nats/nats.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "internal/base/mutex.hpp"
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
  base::Mutex mu;
  base::CondVar closedChanged;
  bool closedSeen GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<Subscription>> subscriptions GUARDED_BY(mu);
};

}  // namespace relay::cluster
