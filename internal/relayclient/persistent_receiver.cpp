#include "internal/relayclient/persistent_receiver.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/mutex.hpp"
#include "internal/relayclient/backoff.hpp"
#include "internal/relayclient/dial_failure.hpp"
#include "internal/relayclient/network.hpp"
#include "internal/wire/relay_messages.hpp"

namespace relayclient {

namespace asio = boost::asio;

// What the receiver shares with its loop and with senders on other threads.
struct PersistentReceiver::Shared {
  base::Mutex mu;
  std::string relayURL GUARDED_BY(mu);
  std::shared_ptr<Conn> conn GUARDED_BY(mu);  // the registered connection, if any
  std::weak_ptr<Loop> loop GUARDED_BY(mu);    // the running loop, told of a new address
};

namespace {

// What a relay that refuses the registration says, in a person's words;
// empty for any other message.
std::string refusalOf(const Frame& frame) {
  if (frame.Type != kTextMessage) return {};
  const auto bytes = frame.Data.view();
  auto message = wire::readRelayMessage(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!message || message->Kind != wire::RelayMessageKind::kError) return {};
  if (message->Code == wire::relayErrorCodeText(wire::RelayErrorCode::kReceiverTaken)) {
    return "this computer's ID is already held by another connection";
  }
  return {};
}

int wholeSecondsUp(std::chrono::nanoseconds delay) {
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(delay).count());
}

}  // namespace

// The receiver's state machine. Its steps run on a strand of the network
// io_context and never wait; the callbacks and the frames go to `deliver`.
// Every pending step holds the loop, which ends with the last of them.
struct PersistentReceiver::Loop : std::enable_shared_from_this<Loop> {
  Loop(std::shared_ptr<Shared> shared, const PersistentReceiver& settings,
       std::shared_ptr<const Context> context, Post deliver, std::function<void()> stopped)
      : shared(std::move(shared)),
        receiverID(settings.ReceiverID),
        onMessage(settings.OnMessage),
        onConnected(settings.OnConnected),
        options(settings.Options),
        context(std::move(context)),
        deliver(std::move(deliver)),
        onState(settings.OnState),
        stopped(std::move(stopped)),
        initialBackoff(settings.InitialBackoff),
        maxBackoff(settings.MaxBackoff),
        backoff(settings.InitialBackoff, settings.MaxBackoff) {}

  void begin() {
    onCancel.emplace(*context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand, [self] { self->cancelled(); });
    });
    asio::post(strand, [self = shared_from_this()] { self->dial(); });
  }

  std::string relayURL() {
    base::MutexLock lock(shared->mu);
    return shared->relayURL;
  }

  // An attempt: the dial, then the registration. The address may change
  // meanwhile; the attempt then gives way to one at the new address.
  void dial() {
    if (context->cancelled()) return finish();
    attempting = true;
    redialAtOnce = false;
    std::string url = relayURL();
    DialAsync(*context, url, options,
              [self = shared_from_this(), url](base::Result<std::shared_ptr<Conn>> dialed) {
                asio::dispatch(self->strand, [self, url, dialed = std::move(dialed)]() mutable {
                  self->onDialed(url, std::move(dialed));
                });
              });
  }

  void onDialed(const std::string& url, base::Result<std::shared_ptr<Conn>> dialed) {
    if (!dialed) return attemptFailed(url, std::string(dialFailureReason(dialed.error())));
    std::shared_ptr<Conn> conn = std::move(*dialed);
    if (url != relayURL()) return gaveWay(conn);
    const std::string text = wire::encodeRelayMessage(
        {.Kind = wire::RelayMessageKind::kRegisterReceiver, .ReceiverID = receiverID});
    conn->SendAsync(kTextMessage, base::Bytes(text.begin(), text.end()),
                    [self = shared_from_this(), conn, url](base::Status sent) {
                      asio::dispatch(self->strand, [self, conn, url, sent] {
                        if (!sent) {
                          conn->Close();
                          return self->attemptFailed(url, "connection lost while registering");
                        }
                        if (url != self->relayURL()) return self->gaveWay(conn);
                        self->registered(conn, url);
                      });
                    });
  }

  // The attempt's address is no longer the relay's: the new one at once.
  void gaveWay(const std::shared_ptr<Conn>& conn) {
    conn->Close();
    attempting = false;
    dial();
  }

  void attemptFailed(const std::string& url, std::string reason) {
    attempting = false;
    if (url != relayURL()) return dial();
    notify(false);
    const auto delay = jitter(backoff.afterFailedAttempt());
    report({.RelayAddress = url, .Error = std::move(reason), .RetryInSeconds = wholeSecondsUp(delay)});
    wait(delay);
  }

  // A registered connection is always reported, even when the context ends
  // meanwhile: its end follows at once.
  void registered(const std::shared_ptr<Conn>& conn, const std::string& url) {
    attempting = false;
    current = conn;
    registeredAt = std::chrono::steady_clock::now();
    {
      base::MutexLock lock(shared->mu);
      shared->conn = conn;
    }
    notify(true);
    report({.Connected = true, .RelayAddress = url});
    // While the connection lasts, its queue holds the loop; the queue's end
    // (the connection's, or the context's) lets it go.
    conn->Messages()->OnReady([self = shared_from_this(), weakConn = std::weak_ptr<Conn>(conn)] {
      if (auto conn = weakConn.lock()) self->deliver([self, conn] { self->drain(conn); });
    });
    deliver([self = shared_from_this(), conn] { self->drain(conn); });
  }

  // On the deliver executor: hands on every frame that has arrived, until
  // the queue is empty (it calls back when the next one comes) or over.
  void drain(const std::shared_ptr<Conn>& conn) {
    const std::shared_ptr<FrameQueue> messages = conn->Messages();
    for (;;) {
      if (context->cancelled()) return connectionEnded(conn);
      bool finished = false;
      std::optional<Frame> frame = messages->TryNext(finished);
      if (!frame) {
        if (finished) connectionEnded(conn);
        return;
      }
      if (std::string refusal = refusalOf(*frame); !refusal.empty()) {
        base::MutexLock lock(shared->mu);
        refused = std::move(refusal);
      }
      if (onMessage) onMessage(std::move(*frame));
    }
  }

  void connectionEnded(const std::shared_ptr<Conn>& conn) {
    asio::post(strand, [self = shared_from_this(), conn] {
      if (self->current != conn) return;  // handled already
      self->current.reset();
      conn->Messages()->OnReady(nullptr);
      {
        base::MutexLock lock(self->shared->mu);
        if (self->shared->conn == conn) self->shared->conn.reset();
      }
      conn->Close();
      self->notify(false);
      std::string reason;
      {
        base::MutexLock lock(self->shared->mu);
        reason = std::exchange(self->refused, {});
      }
      if (std::exchange(self->redialAtOnce, false)) {
        self->report({.RelayAddress = self->relayURL()});
        return self->wait({});
      }
      const auto lasted = std::chrono::steady_clock::now() - self->registeredAt;
      const auto delay = jitter(self->backoff.afterConnection(lasted));
      self->report({.RelayAddress = self->relayURL(),
                    .Error = reason.empty() ? "connection lost" : std::move(reason),
                    .RetryInSeconds = wholeSecondsUp(delay)});
      self->wait(delay);
    });
  }

  // A new relay address: the connection to the old one ends and the new one
  // is dialled at once, with a fresh back-off. An attempt under way gives
  // way to the new address when it ends.
  void addressChanged() {
    backoff = Backoff(initialBackoff, maxBackoff);
    if (current) {
      redialAtOnce = true;
      current->Close();
    } else if (!attempting) {
      report({.RelayAddress = relayURL()});
      delayTimer.cancel();
    }
  }

  void wait(std::chrono::nanoseconds delay) {
    if (context->cancelled()) return finish();
    delayTimer.expires_after(delay);
    delayTimer.async_wait([self = shared_from_this()](boost::system::error_code) {
      if (self->context->cancelled()) return self->finish();
      self->dial();
    });
  }

  // The context has ended: a dial in progress ends by itself, a delay is cut
  // short, and the connection is closed, which ends its queue.
  void cancelled() {
    delayTimer.cancel();
    if (current) current->Close();
  }

  void finish() {
    if (finishing) return;
    finishing = true;
    onCancel.reset();
    // After every callback already handed to the executor.
    if (stopped) deliver(std::move(stopped));
  }

  void notify(bool connected) {
    if (!onConnected) return;
    deliver([self = shared_from_this(), connected] { self->onConnected(connected); });
  }

  void report(RelayState state) {
    if (!onState) return;
    deliver([self = shared_from_this(), state = std::move(state)] { self->onState(state); });
  }

  const std::shared_ptr<Shared> shared;
  const std::string receiverID;
  const std::function<void(Frame)> onMessage;
  const std::function<void(bool)> onConnected;
  const DialOptions options;
  const std::shared_ptr<const Context> context;
  const Post deliver;
  const std::function<void(const RelayState&)> onState;
  std::function<void()> stopped;
  const std::chrono::nanoseconds initialBackoff;
  const std::chrono::nanoseconds maxBackoff;

  // The refusal the relay sent on the current connection, read on the
  // deliver executor and reported when the connection ends.
  std::string refused GUARDED_BY(shared->mu);

  // On the strand only.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(network());
  asio::steady_timer delayTimer{strand};
  Backoff backoff;
  bool attempting = false;    // a dial or a registration is under way
  bool redialAtOnce = false;  // the current connection ends for a new address
  std::shared_ptr<Conn> current;
  std::chrono::steady_clock::time_point registeredAt;
  std::optional<CancelCallback> onCancel;
  bool finishing = false;
};

PersistentReceiver::PersistentReceiver() : shared(std::make_shared<Shared>()) {}

void PersistentReceiver::SetRelayURL(std::string url) {
  std::shared_ptr<Loop> loop;
  {
    base::MutexLock lock(shared->mu);
    if (shared->relayURL == url) return;
    shared->relayURL = std::move(url);
    loop = shared->loop.lock();
  }
  if (loop) asio::post(loop->strand, [loop] { loop->addressChanged(); });
}

void PersistentReceiver::Start(std::shared_ptr<const Context> context, Post deliver,
                               std::function<void()> stopped) {
  auto loop = std::make_shared<Loop>(shared, *this, std::move(context), std::move(deliver),
                                     std::move(stopped));
  {
    base::MutexLock lock(shared->mu);
    shared->loop = loop;
  }
  loop->begin();
}

void PersistentReceiver::Run(const Context& context) {
  struct Inbox {
    base::Mutex mu;
    base::CondVar changed;
    std::deque<std::function<void()>> work GUARDED_BY(mu);
    bool stopped GUARDED_BY(mu) = false;
  };
  auto inbox = std::make_shared<Inbox>();
  const Post deliver = [inbox](std::function<void()> work) {
    {
      base::MutexLock lock(inbox->mu);
      inbox->work.push_back(std::move(work));
    }
    inbox->changed.notifyOne();
  };
  const auto stopped = [inbox] {
    base::MutexLock lock(inbox->mu);
    inbox->stopped = true;
  };
  // Run returns only after the loop has stopped, so the loop may use the
  // caller's context without owning it.
  std::shared_ptr<const Context> borrowed(std::shared_ptr<void>(), &context);
  auto loop = std::make_shared<Loop>(shared, *this, std::move(borrowed), deliver, stopped);
  {
    base::MutexLock lock(shared->mu);
    shared->loop = loop;
  }
  loop->begin();
  base::MutexLock lock(inbox->mu);
  while (!inbox->stopped) {
    while (inbox->work.empty()) inbox->changed.wait(inbox->mu);
    std::function<void()> work = std::move(inbox->work.front());
    inbox->work.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

base::Status PersistentReceiver::Send(int type, base::ByteView data) {
  std::shared_ptr<Conn> current;
  {
    base::MutexLock lock(shared->mu);
    current = shared->conn;
  }
  if (!current) return base::fail("relayclient: not connected");
  return current->Send(type, data);
}

void PersistentReceiver::SendAsync(int type, base::Bytes data,
                                   std::function<void(base::Status)> done) {
  std::shared_ptr<Conn> current;
  {
    base::MutexLock lock(shared->mu);
    current = shared->conn;
  }
  if (!current) return done(base::fail("relayclient: not connected"));
  current->SendAsync(type, std::move(data), std::move(done));
}

}  // namespace relayclient
