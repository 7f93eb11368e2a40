#include "bench/app/junk_flood.hpp"

#include <chrono>
#include <random>

#include "internal/photoframe/photoframe.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/wire/bytes.hpp"

namespace benchapp {

namespace {

// The relay reads a sender no further while its frames wait for answers
// that never come, so a Send may wait for minutes; so may the reading side,
// which hears nothing from the relay.
relayclient::DialOptions patientOptions() {
  relayclient::DialOptions options;
  options.writeTimeout = std::chrono::hours(1);
  options.pingAfterSilence = std::chrono::hours(1);
  return options;
}

}  // namespace

JunkFlood::JunkFlood(const std::string& relayURL, const std::string& receiverID, Shape shape)
    : shape_(shape) {
  for (int i = 0; i < shape.connections; ++i) {
    // The frames split as evenly as they go, the first connections taking
    // one more.
    const int frames = shape.frames / shape.connections + (i < shape.frames % shape.connections);
    threads_.emplace_back(
        [this, relayURL, receiverID, i, frames] { run(relayURL, receiverID, i, frames); });
  }
}

JunkFlood::~JunkFlood() { stop(); }

void JunkFlood::stop() {
  std::vector<std::shared_ptr<relayclient::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conns = conns_;
  }
  stopped_.notify_all();
  // Ends a Send that waits for the relay to read.
  for (const auto& conn : conns) (void)conn->Close();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::string JunkFlood::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void JunkFlood::fail(std::string message) {
  std::lock_guard lock(mu_);
  if (!stopping_ && error_.empty()) error_ = std::move(message);
}

void JunkFlood::run(const std::string& relayURL, const std::string& receiverID, int index,
                    int frames) {
  relayclient::Context context;
  auto dialed = relayclient::Dial(context, relayURL, patientOptions());
  if (!dialed) {
    fail("junk connection: " + dialed.error().message);
    return;
  }
  const std::shared_ptr<relayclient::Conn> conn = *dialed;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      (void)conn->Close();
      return;
    }
    conns_.push_back(conn);
  }
  if (auto registered = conn->SendJSON(
          {.Kind = wire::RelayMessageKind::kRegisterSender, .ReceiverID = receiverID});
      !registered) {
    fail("junk registration: " + registered.error().message);
    return;
  }
  std::mt19937_64 random(static_cast<std::uint64_t>(index) + 1);
  wire::Bytes nonce(12);
  wire::Bytes body(shape_.frameBytes);
  photoframe::Header header;
  header.DeviceName = "Mallory";
  header.Filename = "junk.jpg";
  header.OriginalSize = static_cast<std::int64_t>(shape_.frameBytes);
  for (int i = 0; i < frames; ++i) {
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    for (auto& b : body) b = static_cast<std::uint8_t>(random());
    header.Nonce = wire::base64Encode(nonce);
    if (auto sent = conn->Send(relayclient::kBinaryMessage, photoframe::Encode(header, body));
        !sent) {
      fail("junk frame: " + sent.error().message);
      return;
    }
    handedOver_.fetch_add(1);
  }
  connectionsDone_.fetch_add(1);
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [this] { return stopping_; });
}

}  // namespace benchapp
