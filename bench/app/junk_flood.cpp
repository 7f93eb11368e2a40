/*
 * Keeps a fixed set of prepared frames flowing at one receiver, with one thread per connection.
 * The frames are built first, then the constructor hands each thread its share, and the thread
 * dials, registers, sends and finally sleeps until the stop. The stop flag, the connection list
 * and the first error are shared under one mutex, so a stop can reach a thread at whatever step it
 * is.
 */
#include "bench/app/junk_flood.hpp"

#include <chrono>
#include <random>

#include "internal/photoframe/photoframe.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"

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

JunkFlood::Frames JunkFlood::make(Shape shape) {
  Frames frames(static_cast<std::size_t>(shape.connections));
  // The fixed seed makes equal shapes yield equal frames, so runs can be compared.
  std::mt19937_64 random(42);
  base::Bytes nonce(12);
  base::Bytes body(shape.frameBytes);
  photoframe::Header header;
  header.DeviceName = "Mallory";
  header.Filename = "junk.jpg";
  header.OriginalSize = static_cast<std::int64_t>(shape.frameBytes);
  // With 10 frames over 4 connections the shares are 3, 3, 2 and 2. The connection count must not
  // be zero here, since it is the divisor.
  for (int i = 0; i < shape.frames; ++i) {
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    for (auto& b : body) b = static_cast<std::uint8_t>(random());
    header.Nonce = wire::base64Encode(nonce);
    // Dealt out in turn: the connections' shares differ by one at most.
    frames[static_cast<std::size_t>(i % shape.connections)].push_back(
        photoframe::Encode(header, body));
  }
  return frames;
}

JunkFlood::JunkFlood(const std::vector<std::string>& relayURLs, const std::string& receiverID,
                     Frames frames)
    : frames_(std::move(frames)) {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const std::string& relayURL = relayURLs[i % relayURLs.size()];
    const std::vector<base::Bytes>& share = frames_[i];
    // The strings are copied because the caller's may be gone before the thread ends; the share is
    // only referenced, as frames_ never changes and outlives the joined threads.
    threads_.emplace_back([this, relayURL, receiverID, &share] { run(relayURL, receiverID, share); });
  }
}

JunkFlood::~JunkFlood() { stop(); }

void JunkFlood::stop() {
  std::vector<std::shared_ptr<relayclient::Conn>> conns;
  {
    // The lock must be released before the joins, since a waiting run() has to retake mu_ to
    // finish.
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
  // Closing makes pending sends fail, so errors after the stop are dropped.
  if (!stopping_ && error_.empty()) error_ = std::move(message);
}

void JunkFlood::run(const std::string& relayURL, const std::string& receiverID,
                    const std::vector<base::Bytes>& frames) {
  relayclient::Context context;
  auto dialed = relayclient::Dial(context, relayURL, patientOptions());
  if (!dialed) {
    fail("junk connection: " + dialed.error().message);
    return;
  }
  const std::shared_ptr<relayclient::Conn> conn = *dialed;
  {
    std::lock_guard lock(mu_);
    // A stop during the dial copied conns_ without this connection, so it is closed here.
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
  for (const base::Bytes& frame : frames) {
    if (auto sent = conn->Send(relayclient::kBinaryMessage, frame); !sent) {
      fail("junk frame: " + sent.error().message);
      return;
    }
    handedOver_.fetch_add(1);
  }
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [this] { return stopping_; });
}

}  // namespace benchapp
