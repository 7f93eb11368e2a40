/*
 * Keeps one connection to NATS and turns what libnats reports on its own threads into calls on the
 * caller's executor. The callbacks copy what they need and post it. Requests share one wildcard
 * inbox subscription and are matched to their answers by the number that ends the reply subject;
 * pending_ holds them, and whichever of answer and time-out takes the entry out first calls the
 * handler. Blocking calls go to the worker pool, and close() waits for callbacks and workers
 * before it frees the handles they use.
 */
#include "tools/relay/cluster/nats_link.hpp"

#include "tools/relay/cluster/nats_handles.hpp"

#include <nats/nats.h>

#include <atomic>
#include <cstdlib>
#include <boost/asio/steady_timer.hpp>

namespace relay::cluster {

// A subscription's handler, shared between the link and the messages posted
// to the executor, which may still wait there after the link has closed.
// close() empties it: a handler that holds the link (or something holding
// the link) must not keep it alive, and one running when close() is called
// lives on in the running call's own reference until it returns.
struct Delivery {
  // Atomic because close() swaps in null on one thread while a posted message may be loading the
  // handler on another.
  std::atomic<std::shared_ptr<const NatsLink::MessageHandler>> handler;
};

// What libnats gets as the raw closure of a subscription. The link holds each one by unique_ptr,
// so its address stays the same while the vector of subscriptions grows.
struct Subscription {
  std::shared_ptr<Delivery> delivery;
  boost::asio::any_io_executor executor;
  natsSubscription* sub = nullptr;
};

namespace {

NatsMessage copyMessage(natsMsg* msg) {
  NatsMessage out;
  out.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg)) out.reply = reply;
  // Assigned with its length, so a payload with NUL bytes arrives whole.
  if (const char* data = natsMsg_GetData(msg)) out.data.assign(data, natsMsg_GetDataLength(msg));
  out.noResponders = natsMsg_IsNoResponders(msg);
  const char** keys = nullptr;
  int count = 0;
  // libnats allocates the array of keys and leaves it to the caller to free, but the key strings
  // belong to the message. Both keys and values are therefore copied before the message is
  // destroyed.
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value != nullptr) {
        out.headers[keys[i]] = value;
      }
    }
    free(static_cast<void*>(keys));
  }
  return out;
}

// Runs on a libnats thread. The posted call holds the Delivery and not the Subscription, so a
// message still queued after close() finds an empty handler and is dropped.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  NatsMessage message = copyMessage(msg);
  natsMsg_Destroy(msg);
  boost::asio::post(subscription->executor,
                    [delivery = subscription->delivery, message = std::move(message)]() mutable {
                      if (auto handler = delivery->handler.load()) (*handler)(std::move(message));
                    });
}


void postEvent(NatsHandles* handles, LinkState state) {
  // Stored here, ahead of the post, so state() can show a change before the listeners hear of it.
  if (state != LinkState::kClosed) handles->state = static_cast<int>(state);
  boost::asio::post(handles->executor, [weak = handles->link, state] {
    if (auto link = weak.lock()) link->onStateChangeFromNats(state);
  });
}

void onConnected(natsConnection*, void* closure) {
  postEvent(static_cast<NatsHandles*>(closure), LinkState::kConnected);
}
void onDisconnected(natsConnection* nc, void* closure) {
  // libnats also reports a disconnection while closing; the closed event follows.
  if (natsConnection_IsClosed(nc)) return;
  postEvent(static_cast<NatsHandles*>(closure), LinkState::kDisconnected);
}
void onReconnected(natsConnection*, void* closure) {
  postEvent(static_cast<NatsHandles*>(closure), LinkState::kReconnected);
}
void onClosed(natsConnection*, void* closure) {
  auto* handles = static_cast<NatsHandles*>(closure);
  // close() waits on closedSeen under the same mutex, so the flag and the wake-up can't slip
  // between its test and its wait.
  base::MutexLock lock(handles->mu);
  handles->closedSeen = true;
  handles->closedChanged.notifyAll();
}

}  // namespace

const char* linkStateName(LinkState state) {
  switch (state) {
    case LinkState::kConnecting: return "connecting";
    case LinkState::kConnected: return "connected";
    case LinkState::kDisconnected: return "disconnected";
    case LinkState::kReconnected: return "reconnected";
    case LinkState::kClosed: return "closed";
  }
  return "unknown";
}

// libnats keeps the last error per thread, so this must run on the thread whose call failed. The
// details are added only when their status is the one reported; otherwise they may belong to an
// earlier failure.
base::Error natsError(const std::string& what, int status) {
  std::string message = what + ": " + natsStatus_GetText(static_cast<natsStatus>(status));
  natsStatus last = NATS_OK;
  const char* details = nats_GetLastError(&last);
  if (details != nullptr && *details != '\0' && last == status) message += std::string(" (") + details + ")";
  return base::Error{std::move(message)};
}

struct NatsLink::Pending {
  RequestHandler handler;
  boost::asio::steady_timer timer;
};

// workers_ is sized from the member options_, since the parameter has been moved from by then.
// This relies on options_ being declared before workers_.
NatsLink::NatsLink(boost::asio::any_io_executor executor, LinkOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      workers_(options_.workers),
      handles_(std::make_unique<NatsHandles>()) {
  handles_->executor = executor_;
}

base::Result<std::shared_ptr<NatsLink>> NatsLink::start(boost::asio::any_io_executor executor,
                                                       LinkOptions options) {
  if (options.urls.empty()) return base::fail("nats: no server URL");
  // The constructor is private, so make_shared can't reach it.
  std::shared_ptr<NatsLink> link(new NatsLink(std::move(executor), std::move(options)));
  // Set before connect(), whose callbacks may fire at once and look for the link here. The pointer
  // is weak because the link owns the handles.
  link->handles_->link = link;
  if (auto connected = link->connect(); !connected) return std::unexpected(connected.error());
  return link;
}

base::Status NatsLink::connect() {
  NatsHandles& h = *handles_;
  natsStatus s = natsOptions_Create(&h.options);
  if (s != NATS_OK) return std::unexpected(natsError("nats: options", s));
  std::vector<const char*> urls;
  for (const auto& url : options_.urls) urls.push_back(url.c_str());
  // From here the first failing call leaves its status in s, the rest are skipped, and the test at
  // the end reports it.
  s = natsOptions_SetServers(h.options, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK && !options_.name.empty()) s = natsOptions_SetName(h.options, options_.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(h.options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(h.options, options_.reconnectWait.count());
  // Adds up to 50 ms at random to each wait, so nodes that lost the same server don't all come
  // back in step: with the default 250 ms, a wait is 250 to 300 ms.
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(h.options, 50, 50);
  // With the defaults, a silent server counts as lost after about 2000 ms × (2 + 1) = 6 s.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(h.options, options_.pingInterval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(h.options, options_.maxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(h.options, true, onConnected, &h);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(h.options, onDisconnected, &h);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(h.options, onReconnected, &h);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(h.options, onClosed, &h);
  if (s != NATS_OK) return std::unexpected(natsError("nats: options", s));

  // With retrying on, an unreachable server gives NATS_NOT_YET_CONNECTED instead of an error. The
  // link then starts all the same, its state stays kConnecting, and onConnected reports the
  // connection when it comes.
  s = natsConnection_Connect(&h.connection, h.options);
  if (s == NATS_OK) {
    // Connected at once: the connected callback is only for a retried start.
    postEvent(&h, LinkState::kConnected);
  } else if (s != NATS_NOT_YET_CONNECTED) {
    return std::unexpected(natsError("nats: connect", s));
  }
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = options_.jetStreamWait.count();
  s = natsConnection_JetStream(&h.jetStream, h.connection, &jsOpts);
  if (s != NATS_OK) return std::unexpected(natsError("nats: jetstream", s));
  return {};
}

NatsLink::~NatsLink() { close(); }

// The order matters: handlers are emptied first, then the connection is closed, its closed
// callback awaited, the workers joined, and only then are the libnats objects destroyed. A second
// call, such as the destructor's after an explicit close(), returns at the null connection.
void NatsLink::close() {
  NatsHandles& h = *handles_;
  if (h.connection == nullptr) return;
  h.state = static_cast<int>(LinkState::kClosed);
  {
    base::MutexLock lock(h.mu);
    for (auto& subscription : h.subscriptions) subscription->delivery->handler.store(nullptr);
  }
  natsConnection_Close(h.connection);
  {
    base::MutexLock lock(h.mu);
    // The closed callback comes on a libnats thread and uses the handles. The wait is bounded at
    // five seconds, and looping on the flag covers spurious wake-ups.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.closedSeen) {
      if (!h.closedChanged.waitUntil(h.mu, deadline)) break;
    }
  }
  // Work on the pool, such as flush(), uses the raw connection, so it has to finish before
  // anything is destroyed.
  workers_.join();
  if (h.jetStream != nullptr) jsCtx_Destroy(h.jetStream);
  {
    base::MutexLock lock(h.mu);
    for (auto& subscription : h.subscriptions) natsSubscription_Destroy(subscription->sub);
  }
  natsConnection_Destroy(h.connection);
  natsOptions_Destroy(h.options);
  h.jetStream = nullptr;
  h.connection = nullptr;
  h.options = nullptr;
  // What waits for an answer or an event may hold the link: let go of it.
  // A listener running now is a copy (see onStateChangeFromNats); a pending
  // handler has already left pending_ when it runs.
  for (auto& [id, pending] : pending_) pending->timer.cancel();
  // A cancelled timer's wait returns on its error code, so requests still pending here are dropped
  // without their handlers being called.
  pending_.clear();
  listeners_.clear();
}

void NatsLink::onStateChange(StateListener listener) { listeners_.push_back(std::move(listener)); }

void NatsLink::onStateChangeFromNats(LinkState state) {
  // An event posted before close() may run after it; the null connection marks that case.
  if (handles_->connection == nullptr) return;
  // The copy lets a listener add another or close the link while the loop runs; either would
  // change listeners_ under the iteration.
  auto listeners = listeners_;
  for (auto& listener : listeners) listener(state);
}

bool NatsLink::healthy() const {
  return handles_->connection != nullptr &&
         natsConnection_Status(handles_->connection) == NATS_CONN_STATUS_CONNECTED;
}

LinkState NatsLink::state() const { return static_cast<LinkState>(handles_->state.load()); }

// After close(), or when libnats gives no statistics, the counts stay zero and just the state is
// filled in.
LinkCounters NatsLink::counters() const {
  LinkCounters counters;
  counters.state = state();
  if (handles_->connection == nullptr) return counters;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return counters;
  if (natsConnection_GetStats(handles_->connection, stats) == NATS_OK) {
    natsStatistics_GetCounts(stats, &counters.messagesIn, &counters.bytesIn, &counters.messagesOut,
                             &counters.bytesOut, &counters.reconnects);
  }
  natsStatistics_Destroy(stats);
  return counters;
}

std::size_t NatsLink::maxPayload() const {
  if (handles_->connection == nullptr) return 0;
  auto max = natsConnection_GetMaxPayload(handles_->connection);
  return max > 0 ? static_cast<std::size_t>(max) : 0;
}

base::Status NatsLink::publish(const NatsMessage& message) {
  if (handles_->connection == nullptr) return base::fail("nats: link closed");
  // Header values come from clients (a receiver ID, a room): a line break
  // would end the header early and start one of the client's choosing.
  for (const auto& [key, value] : message.headers) {
    // A NUL is refused too, because the value is passed on as a C string and would be cut short
    // there.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return base::fail("nats: a header value with a line break or NUL: " + key);
    }
  }
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, message.subject.c_str(),
                                message.reply.empty() ? nullptr : message.reply.c_str(),
                                message.data.data(), static_cast<int>(message.data.size()));
  // Once a step has failed, the loop sets no more headers and the publish is skipped.
  for (const auto& [key, value] : message.headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, key.c_str(), value.c_str());
  }
  if (s == NATS_OK) s = natsConnection_PublishMsg(handles_->connection, msg);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) return std::unexpected(natsError("nats: publish " + message.subject, s));
  return {};
}

base::Status NatsLink::subscribe(const std::string& subject, MessageHandler handler) {
  if (handles_->connection == nullptr) return base::fail("nats: link closed");
  auto subscription = std::make_unique<Subscription>();
  subscription->delivery = std::make_shared<Delivery>();
  // Set before subscribing, because the first message may arrive on a libnats thread before the
  // subscribe call returns.
  subscription->delivery->handler.store(
      std::make_shared<const MessageHandler>(std::move(handler)));
  subscription->executor = executor_;
  natsStatus s = natsConnection_Subscribe(&subscription->sub, handles_->connection, subject.c_str(),
                                          onMessage, subscription.get());
  if (s != NATS_OK) return std::unexpected(natsError("nats: subscribe " + subject, s));
  // No limit of its own: what may wait is bounded by the senders' credit.
  natsSubscription_SetPendingLimits(subscription->sub, -1, -1);
  base::MutexLock lock(handles_->mu);
  handles_->subscriptions.push_back(std::move(subscription));
  return {};
}

void NatsLink::flush(std::function<void(base::Status)> done) {
  if (handles_->connection == nullptr) {
    boost::asio::post(executor_, [done = std::move(done)] { done(base::fail("nats: link closed")); });
    return;
  }
  offload(
      [handles = handles_.get(), wait = options_.jetStreamWait]() -> base::Status {
        natsStatus s = natsConnection_FlushTimeout(handles->connection, wait.count());
        if (s != NATS_OK) return std::unexpected(natsError("nats: flush", s));
        return {};
      },
      std::move(done));
}

base::Result<std::string> NatsLink::replySubject(MessageHandler handler) {
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return std::unexpected(natsError("nats: inbox", s));
  std::string subject = inbox;
  natsInbox_Destroy(inbox);
  if (auto subscribed = subscribe(subject, std::move(handler)); !subscribed) {
    return std::unexpected(subscribed.error());
  }
  return subject;
}

// Must run on the executor, as it uses pending_ without a lock. Failures are posted, so the
// handler isn't called from inside request().
void NatsLink::request(NatsMessage message, std::chrono::milliseconds timeout,
                       RequestHandler handler) {
  auto failNow = [&](RequestEnd end) {
    boost::asio::post(executor_, [handler = std::move(handler), end] {
      handler(RequestOutcome{end, {}});
    });
  };
  // The first request sets up the shared subscription. If that fails, the flag stays false and the
  // next request tries again with a new inbox.
  if (!requestsSubscribed_) {
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return failNow(RequestEnd::kFailed);
    requestPrefix_ = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    std::weak_ptr<NatsLink> weak = weak_from_this();
    auto subscribed = subscribe(requestPrefix_ + "*", [weak](NatsMessage reply) {
      if (auto link = weak.lock()) link->onReply(std::move(reply));
    });
    if (!subscribed) return failNow(RequestEnd::kFailed);
    requestsSubscribed_ = true;
  }
  std::uint64_t id = nextRequest_++;
  // With a prefix of "_INBOX.abc." and id 7, the answer comes to "_INBOX.abc.7", from which
  // onReply reads the 7 back.
  message.reply = requestPrefix_ + std::to_string(id);
  // Publishing before the entry is in pending_ loses no answer: replies are posted to the
  // executor, which is busy with this call until it returns.
  if (!publish(message)) return failNow(RequestEnd::kFailed);
  auto pending = std::make_shared<Pending>(Pending{std::move(handler), boost::asio::steady_timer(executor_)});
  pending_[id] = pending;
  pending->timer.expires_after(timeout);
  std::weak_ptr<NatsLink> weak = weak_from_this();
  pending->timer.async_wait([weak, id](boost::system::error_code error) {
    if (error) return;
    auto link = weak.lock();
    if (!link) return;
    auto it = link->pending_.find(id);
    // A timer that had already expired when onReply cancelled it still runs without an error. The
    // missing entry then keeps the handler from being called twice.
    if (it == link->pending_.end()) return;
    auto done = std::move(it->second);
    link->pending_.erase(it);
    done->handler(RequestOutcome{RequestEnd::kTimedOut, {}});
  });
}

void NatsLink::onReply(NatsMessage message) {
  std::uint64_t id = 0;
  // Catches a subject shorter than the prefix as well as an ending that isn't a number or is too
  // large for one; such a message is ignored.
  try {
    id = std::stoull(message.subject.substr(requestPrefix_.size()));
  } catch (...) {
    return;
  }
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto pending = std::move(it->second);
  // Taken out before the handler runs, so the handler may start a new request or close the link.
  pending_.erase(it);
  pending->timer.cancel();
  RequestEnd end = message.noResponders ? RequestEnd::kNoResponders : RequestEnd::kReplied;
  pending->handler(RequestOutcome{end, std::move(message)});
}

}  // namespace relay::cluster
