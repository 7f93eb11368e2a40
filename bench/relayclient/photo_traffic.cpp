/*
 * Plays both ends of a photo transfer through a relay. The phone side encrypts its frames before
 * dialing and then sends them in rotation; the receiving side decodes each frame and sends its
 * nonce back as an acknowledgement. On the phone, the sending thread and the answer-reading thread
 * meet in unanswered_: waitForRoom raises it, readAnswers lowers it, and answered_ wakes whoever
 * waits. Both classes start their thread in the constructor and end it by closing the connection
 * before joining.
 */
#include "bench/relayclient/photo_traffic.hpp"

#include <chrono>

#include "bench/relayclient/relay_rig.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/base64.hpp"

namespace benchrelay {
namespace {

constexpr auto kDrainWait = std::chrono::seconds(10);

// A photo-like body: not compressible, as a JPEG is not.
base::Bytes photoBody(std::size_t size, std::uint64_t seed) {
  base::Bytes body(size);
  // Xorshift can never leave state 0; the + 1 makes seed 0 start from 1. Each seed repeats its own
  // bytes, so runs carry the same plaintext.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& byte : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return body;
}

}  // namespace

base::Result<std::unique_ptr<AckingReceiver>> AckingReceiver::start(const std::string& url,
                                                                    const std::string& receiverID) {
  auto conn = dialRegistered(url, wire::RelayMessageKind::kRegisterReceiver, receiverID);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<AckingReceiver>(new AckingReceiver(std::move(*conn)));
}

// The thread starts inside the initializer list, so thread_ must stay the last member: run() uses
// conn_ and the counters at once.
AckingReceiver::AckingReceiver(std::shared_ptr<relayclient::Conn> conn)
    : conn_(std::move(conn)), thread_([this] { run(); }) {}

// Close comes first because run() waits in Next() and leaves only when the queue ends or a send
// fails; joining before that would hang.
AckingReceiver::~AckingReceiver() {
  (void)conn_->Close();
  thread_.join();
}

void AckingReceiver::run() {
  auto queue = conn_->Messages();
  while (auto frame = queue->Next()) {
    if (frame->Type != relayclient::kBinaryMessage) continue;
    auto decoded = photoframe::Decode(frame->Data);
    if (!decoded) {
      ++unreadable_;
      continue;
    }
    if (!conn_->SendJSON({.Kind = wire::RelayMessageKind::kPhotoAck,
                          .Nonce = decoded->Header.Nonce,
                          .Status = "received"})) {
      return;
    }
    ++acknowledged_;
  }
}

// Failures in encryption come back before any connection is made. photos must be at least 1, since
// the send methods take next_ modulo the number of frames.
base::Result<std::unique_ptr<SendingPhone>> SendingPhone::start(const std::string& url,
                                                                const std::string& receiverID,
                                                                std::size_t photoBytes,
                                                                std::size_t photos) {
  auto secret = crypto::GenerateSharedSecret();
  if (!secret) return std::unexpected(secret.error());
  std::vector<base::Bytes> frames;
  for (std::size_t i = 0; i < photos; ++i) {
    const base::Bytes body = photoBody(photoBytes, i + 1);
    auto sealed = crypto::Encrypt(*secret, body);
    if (!sealed) return std::unexpected(sealed.error());
    photoframe::Header header;
    header.DeviceName = "Bench Phone";
    header.Filename = "IMG_" + std::to_string(1000 + i) + ".jpg";
    header.Timestamp = "2024-05-01T12:00:00Z";
    // The receiver echoes this nonce, but the phone only counts answers and never matches them, so
    // resending the same frame is fine.
    header.Nonce = wire::base64Encode(sealed->Nonce);
    header.OriginalSize = static_cast<std::int64_t>(photoBytes);
    frames.push_back(photoframe::Encode(header, sealed->Ciphertext));
  }
  auto conn = dialRegistered(url, wire::RelayMessageKind::kRegisterSender, receiverID);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<SendingPhone>(new SendingPhone(std::move(*conn), std::move(frames)));
}

SendingPhone::SendingPhone(std::shared_ptr<relayclient::Conn> conn, std::vector<base::Bytes> frames)
    : conn_(std::move(conn)), frames_(std::move(frames)), reader_([this] { readAnswers(); }) {}

SendingPhone::~SendingPhone() {
  (void)conn_->Close();
  reader_.join();
}

// Either kind of answer frees a place in the window, an offline one included; other messages leave
// the counts alone. When the queue ends, ended_ is set under the lock and announced, so that no
// sender waits for answers that cannot come.
void SendingPhone::readAnswers() {
  auto queue = conn_->Messages();
  while (auto frame = queue->Next()) {
    if (frame->Type != relayclient::kTextMessage) continue;
    auto answer = wire::readRelayMessage(base::asText(frame->Data));
    if (!answer) continue;
    const bool ack = answer->Kind == wire::RelayMessageKind::kPhotoAck;
    const bool offline =
        answer->Kind == wire::RelayMessageKind::kError &&
        answer->Code == wire::relayErrorCodeText(wire::RelayErrorCode::kReceiverOffline);
    if (!ack && !offline) continue;
    {
      std::lock_guard lock(mu_);
      if (unanswered_ > 0) --unanswered_;
      ++(ack ? acknowledged_ : offline_);
    }
    answered_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  answered_.notify_all();
}

// Claims the place before the caller sends, so an answer cannot arrive ahead of its count. With
// window 4 and 3 unanswered it returns at once and leaves 4; the next call waits. stop may be
// null, and false means either stopped or ended.
bool SendingPhone::waitForRoom(std::size_t window, const std::atomic<bool>* stop) {
  std::unique_lock lock(mu_);
  answered_.wait(lock, [&] { return ended_ || unanswered_ < window || (stop && *stop); });
  if (ended_ || (stop && *stop)) return false;
  ++unanswered_;
  return true;
}

base::Status SendingPhone::sendUntil(const std::atomic<bool>& stop, std::size_t window) {
  while (waitForRoom(window, &stop)) {
    const base::Bytes& frame = frames_[next_++ % frames_.size()];
    if (auto sent = conn_->Send(relayclient::kBinaryMessage, frame); !sent) return sent;
  }
  // waitForRoom does not tell a stop from a lost connection, so ended_ is checked again after the
  // drain. Offline answers also count towards reaching 0.
  std::unique_lock lock(mu_);
  if (!answered_.wait_for(lock, kDrainWait, [&] { return ended_ || unanswered_ == 0; })) {
    return base::fail("acknowledgements did not come back");
  }
  if (ended_) return base::fail("the phone's connection ended");
  return {};
}

base::Status SendingPhone::sendUntilAcknowledged() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t before = acknowledged();
    // A window of 1 lets nothing else be outstanding, so the answer awaited below belongs to this
    // frame.
    if (!waitForRoom(1, nullptr)) return base::fail("the phone's connection ended");
    if (auto sent = conn_->Send(relayclient::kBinaryMessage, frames_[next_++ % frames_.size()]);
        !sent) {
      return sent;
    }
    std::unique_lock lock(mu_);
    if (!answered_.wait_for(lock, kDrainWait, [&] { return ended_ || unanswered_ == 0; })) {
      return base::fail("no answer to a photo");
    }
    // Reads the field directly, as acknowledged() would lock mu_ a second time. An offline answer
    // leaves the count at before, and the loop tries again.
    if (acknowledged_ > before) return {};
    // Released before the pause so that the reader thread is not held up.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::fail("no photo reached the receiver through the relay");
}

std::uint64_t SendingPhone::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::uint64_t SendingPhone::offline() const {
  std::lock_guard lock(mu_);
  return offline_;
}

}  // namespace benchrelay
