#include "internal/relayclient/persistent_receiver.hpp"

#include "internal/relayclient/backoff.hpp"

namespace relayclient {
namespace {

// Waits for `delay` unless the context ends first; true when it passed.
bool sleepCtx(const Context& context, std::chrono::nanoseconds delay) {
  return context.sleepFor(delay);
}

}  // namespace

void PersistentReceiver::SetRelayURL(std::string url) {
  std::lock_guard lock(mu);
  RelayURL = std::move(url);
}

void PersistentReceiver::Run(const Context& context) {
  Backoff backoff(InitialBackoff, MaxBackoff);
  while (!context.cancelled()) {
    auto registered = connectAndRegister(context);
    if (!registered) {
      notify(false);
      if (!sleepCtx(context, jitter(backoff.afterFailedAttempt()))) return;
      continue;
    }

    std::shared_ptr<Conn> current = std::move(*registered);
    setConn(current);
    notify(true);
    const auto registeredAt = std::chrono::steady_clock::now();
    const std::shared_ptr<FrameQueue> messages = current->Messages();
    for (;;) {
      std::optional<Frame> frame = messages->Next(context);
      if (frame) {
        if (OnMessage) OnMessage(std::move(*frame));
        continue;
      }
      // The queue ended (the connection's reading is over) or the context
      // did; only the latter leaves a connection to close.
      if (context.cancelled()) current->Close();
      break;
    }
    setConn(nullptr);
    current.reset();
    notify(false);
    const auto lasted = std::chrono::steady_clock::now() - registeredAt;
    if (!sleepCtx(context, jitter(backoff.afterConnection(lasted)))) return;
  }
}

wire::Result<std::shared_ptr<Conn>> PersistentReceiver::connectAndRegister(const Context& context) {
  std::string url;
  {
    std::lock_guard lock(mu);
    url = RelayURL;
  }
  auto dialed = Dial(context, url, Options);
  if (!dialed) return std::unexpected(dialed.error());
  std::shared_ptr<Conn> registered = std::move(*dialed);
  if (auto sent = registered->SendJSON(
          {.Kind = wire::RelayMessageKind::kRegisterReceiver, .ReceiverID = ReceiverID});
      !sent) {
    registered->Close();
    return std::unexpected(sent.error());
  }
  return registered;
}

wire::Status PersistentReceiver::Send(int type, wire::ByteView data) {
  std::shared_ptr<Conn> current;
  {
    std::lock_guard lock(mu);
    current = conn;
  }
  if (!current) return wire::fail("relayclient: not connected");
  return current->Send(type, data);
}

void PersistentReceiver::setConn(std::shared_ptr<Conn> current) {
  std::lock_guard lock(mu);
  conn = std::move(current);
}

void PersistentReceiver::notify(bool connected) const {
  if (OnConnected) OnConnected(connected);
}

}  // namespace relayclient
