#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace relay::cluster {

// Where a node's connection to NATS stands.
enum class LinkState {
  kConnecting,    // started, never connected yet (NATS may be down: it keeps trying)
  kConnected,     // the first connection is up
  kDisconnected,  // lost; reconnecting without limit
  kReconnected,   // up again after a loss: holders are re-asserted on this
  kClosed,        // close() was called; nothing more happens
};

const char* linkStateName(LinkState state);

// What went through the link, for the relay's /metrics.
struct LinkCounters {
  std::uint64_t messagesIn = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t messagesOut = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t reconnects = 0;
  LinkState state = LinkState::kConnecting;
};

struct LinkOptions {
  // Servers of one NATS cluster ("nats://host:4222"); the --nats option's
  // comma-separated list, split.
  std::vector<std::string> urls;
  // Shown by the server as the client's name (the node ID is a good one).
  std::string name;
  std::chrono::milliseconds reconnectWait{250};
  // How soon a silent server counts as lost: ping interval × (max pings + 1).
  std::chrono::milliseconds pingInterval{2000};
  int maxPingsOut = 2;
  // How long a JetStream call (a key-value read or write) may take.
  std::chrono::milliseconds jetStreamWait{2000};
  // Threads that run the blocking JetStream calls off the caller's executor.
  std::size_t workers = 2;
};

// One message, as sent or as received. Headers are NATS message headers.
struct NatsMessage {
  std::string subject;
  std::string reply;
  std::string data;
  std::map<std::string, std::string> headers;
  // Set on a received message that is NATS's no-responders status: the
  // subject its request went to has no subscriber.
  bool noResponders = false;

  const std::string* header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// How an asynchronous request ended.
enum class RequestEnd {
  kReplied,       // `reply` holds the answer
  kNoResponders,  // nobody subscribes to the subject: the node behind it is gone
  kTimedOut,      // a subscriber exists but did not answer in time
  kFailed,        // the request could not be sent (not connected, too large)
};

struct RequestOutcome {
  RequestEnd end = RequestEnd::kFailed;
  NatsMessage reply;
};

struct NatsHandles;  // the libnats objects; defined in nats_link.cpp

// One node's connection to NATS.
//
// Threads: libnats calls back on threads of its own; every such call is
// handed to `executor` with boost::asio::post, so state-change listeners,
// subscription handlers and request handlers all run on the caller's
// executor. That executor must run handlers one at a time (an io_context run
// by one thread, or a strand). Blocking JetStream calls run on the link's own
// small thread pool (`offload`), never on the executor.
//
// Starting never fails for want of NATS: the link keeps trying every
// `reconnectWait`, without limit, before its first connection as after a
// loss, and reports each change of state to its listeners.
class NatsLink : public std::enable_shared_from_this<NatsLink> {
 public:
  using StateListener = std::function<void(LinkState)>;
  using MessageHandler = std::function<void(NatsMessage)>;
  using RequestHandler = std::function<void(RequestOutcome)>;

  // Fails only for options libnats refuses (a malformed URL, no URL).
  static base::Result<std::shared_ptr<NatsLink>> start(boost::asio::any_io_executor executor,
                                                       LinkOptions options);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Adds a listener for every later change of state. On the executor.
  void onStateChange(StateListener listener);
  // Connected now. Any thread.
  bool healthy() const;
  LinkState state() const;
  LinkCounters counters() const;
  // The largest payload (data plus headers) the server accepts; 1 MiB by
  // default. 0 before the first connection.
  std::size_t maxPayload() const;

  // Sends without waiting. While disconnected, libnats buffers what is
  // published (up to its reconnect buffer) and sends it on reconnecting.
  base::Status publish(const NatsMessage& message);
  // Calls `handler` on the executor with each message on `subject`
  // (wildcards allowed) until the link closes.
  base::Status subscribe(const std::string& subject, MessageHandler handler);
  // Publishes `message` with a reply subject of the link's own and calls
  // `handler` once on the executor with the answer, NATS's no-responders
  // status, or the time-out.
  void request(NatsMessage message, std::chrono::milliseconds timeout, RequestHandler handler);
  // Calls `done` on the executor once the server has seen everything sent
  // so far, subscriptions included (a round trip), or with why not.
  void flush(std::function<void(base::Status)> done);
  // A fresh reply subject whose no-responders answers and replies reach
  // `handler` (on the executor) for as long as the link lives.
  base::Result<std::string> replySubject(MessageHandler handler);

  // Runs `work` on the link's thread pool and hands its result to `done` on
  // the executor. For the blocking JetStream calls.
  template <class Work, class Done>
  void offload(Work work, Done done) {
    boost::asio::post(workers_, [work = std::move(work), done = std::move(done),
                                 executor = executor_]() mutable {
      auto result = work();
      boost::asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    });
  }

  // The libnats connection and JetStream context, for code on the worker
  // threads. Valid until close().
  NatsHandles& handles() { return *handles_; }

  // For the libnats callbacks: reports a change of state to the listeners.
  void onStateChangeFromNats(LinkState state);

  // Closes the connection: no handler is called after it returns, and the
  // link lets go of its listeners, subscription handlers and pending
  // requests, so that one holding the link does not keep it alive. The
  // holders' keys stay in the bucket (as when a node dies); release them
  // first for a clean stop. On the executor; called by the destructor too.
  void close();

 private:
  NatsLink(boost::asio::any_io_executor executor, LinkOptions options);
  base::Status connect();
  void onReply(NatsMessage message);

  struct Pending;
  boost::asio::any_io_executor executor_;
  LinkOptions options_;
  boost::asio::thread_pool workers_;
  std::unique_ptr<NatsHandles> handles_;
  // On the executor only:
  std::vector<StateListener> listeners_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextRequest_ = 1;
  std::string requestPrefix_;
  bool requestsSubscribed_ = false;
};

// An error from libnats in the project's form: "what: status text (details)".
base::Error natsError(const std::string& what, int status);

}  // namespace relay::cluster
