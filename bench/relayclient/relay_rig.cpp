/*
 * Runs a relay as a child process, opens registered connections to it and times photo frames from
 * one connection to another. The usual path is startRelay, then dialRegistered for the receiver
 * and the sender, then routeProbe until a frame gets through, and only then relaySeconds, which
 * sends from the calling thread while a second thread takes and acknowledges. A frame is encoded
 * once and afterwards only its nonce is rewritten in place, so encoding stays out of the measured
 * time. Failures come back as base::Result or base::Status.
 */
#include "bench/relayclient/relay_rig.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "internal/photoframe/photoframe.hpp"
#include "internal/base/buffer_pool.hpp"
#include "internal/wire/base64.hpp"

namespace benchrelay {
namespace {

// 12 bytes become exactly 16 base64 characters without padding, so every nonce has the same text
// length; BenchFrame::stamp relies on this.
constexpr std::size_t kNonceSize = 12;
constexpr std::string_view kNonceKey = "\"nonce\":\"";

std::string nonceText(std::uint64_t sequence) {
  base::Bytes nonce(kNonceSize, 0);
  // The sequence goes big-endian into the last 8 bytes: 258 puts 1 in byte 10 and 2 in byte 11,
  // and the first 4 bytes stay zero.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  return wire::base64Encode(nonce);
}

bool isReceiverOffline(const relayclient::Frame& frame) {
  if (frame.Type != relayclient::kTextMessage) return false;
  auto message = wire::readRelayMessage(base::asText(frame.Data));
  return message && message->Kind == wire::RelayMessageKind::kError &&
         message->Code == wire::relayErrorCodeText(wire::RelayErrorCode::kReceiverOffline);
}

}  // namespace

// The process is null in a RelayProcess that never started or was moved from; only the current
// owner stops the child.
RelayProcess::~RelayProcess() {
  if (process) process->signalAndWait(SIGTERM);
}

base::Result<RelayProcess> startRelay(const std::vector<std::string>& args) {
  RelayProcess relay;
  std::vector<std::string> argv{RELAY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    relay.process =
        std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{argv, {}, true});
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  // The first line the relay prints is taken as its URL. If none comes within 10 seconds, the
  // return destroys the local RelayProcess, which stops the child.
  auto url = relay.process->readLine(std::chrono::seconds(10));
  if (!url) return base::fail("glimmerdock-relay printed no URL");
  relay.url = *url;
  return relay;
}

std::vector<std::string> unlimitedConnectionsPerAddress() {
  return {"--max-connections-per-address", "1000000"};
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A process may raise its soft limit up to the hard one without privileges. Failure is ignored,
  // leaving the old limit in force.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Returns once the registration is sent, without waiting for an answer, so the relay may not have
// acted on it yet; routeProbe covers that gap.
base::Result<std::shared_ptr<relayclient::Conn>> dialRegistered(
    const std::string& url, wire::RelayMessageKind kind, const std::string& receiverID,
    const relayclient::DialOptions& options) {
  relayclient::Context context;
  auto conn = relayclient::Dial(context, url, options);
  if (!conn) return std::unexpected(conn.error());
  if (auto sent = (*conn)->SendJSON({.Kind = kind, .ReceiverID = receiverID}); !sent) {
    return std::unexpected(sent.error());
  }
  return conn;
}

BenchFrame BenchFrame::make(std::size_t size) {
  photoframe::Header header;
  header.DeviceName = "Bench Phone";
  header.Filename = "IMG_0001.jpg";
  header.Timestamp = "2024-05-01T12:00:00Z";
  header.Nonce = nonceText(0);
  header.OriginalSize = static_cast<std::int64_t>(size);
  // Encoding with an empty ciphertext gives the size of everything before it, which is then taken
  // off the requested size.
  const std::size_t headerPart = photoframe::Encode(header, {}).size();
  // The comparison keeps the unsigned subtraction from wrapping; a size below the header part
  // gives a frame of the header part alone.
  base::Bytes ciphertext(size > headerPart ? size - headerPart : 0);
  for (std::size_t i = 0; i < ciphertext.size(); ++i) {
    // The product repeats every 256 bytes; the shift adds 1 per 8 KiB, so byte 0 is 0 and byte
    // 8192 is 1.
    ciphertext[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  }
  BenchFrame frame;
  frame.bytes_ = photoframe::Encode(header, ciphertext);
  const std::string_view head = base::asText(base::ByteView(frame.bytes_).first(headerPart));
  frame.nonceAt_ = head.find(kNonceKey) + kNonceKey.size();
  return frame;
}

void BenchFrame::stamp(std::uint64_t sequence) {
  const std::string nonce = nonceText(sequence);
  std::copy(nonce.begin(), nonce.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(nonceAt_));
}

// Sends again only when the relay answers that the receiver is offline, so a probe merely slow to
// arrive is not duplicated. There is no sleep here: the pace of the 100 attempts is set by how
// long `arrived` waits.
base::Status routeProbe(relayclient::Conn& sender, const std::function<bool()>& arrived) {
  auto probe = BenchFrame::make(256);
  if (auto sent = sender.Send(relayclient::kBinaryMessage, probe.bytes()); !sent) return sent;
  auto answers = sender.Messages();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (arrived()) return {};
    while (answers->Size() > 0) {
      auto answer = answers->Next();
      if (!answer || !isReceiverOffline(*answer)) continue;
      if (auto sent = sender.Send(relayclient::kBinaryMessage, probe.bytes()); !sent) return sent;
    }
  }
  return base::fail("no probe frame reached the receiver through the relay");
}

// Sends `count` frames, each with a nonce of its own, and gives the seconds
// until the receiver's consumer has taken the last.
base::Result<double> relaySeconds(relayclient::Conn& sender, relayclient::Conn& receiver,
                                  BenchFrame& frame, std::size_t count, std::uint64_t& sequence) {
  auto queue = receiver.Messages();
  // Written by the consumer thread and read here only after join, so they need no lock.
  std::size_t taken = 0, unexpected = 0;
  std::chrono::steady_clock::time_point lastTaken;
  std::thread consumer([&] {
    // Unexpected messages count towards the end too, so a stray one ends in an error below instead
    // of a wait for more.
    while (taken + unexpected < count) {
      auto next = queue->Next();
      if (!next) return;
      if (next->Type == relayclient::kBinaryMessage && next->Data.size() == frame.bytes().size()) {
        ++taken;
      } else {
        ++unexpected;
      }
      // Taken before the acknowledgement is sent, so the last frame's acknowledgement is not
      // timed.
      lastTaken = std::chrono::steady_clock::now();
      if (next->Type != relayclient::kBinaryMessage) continue;
      // Acknowledged as a desktop does: the relay reads no further from a
      // sender with several frames unanswered.
      auto header = photoframe::DecodeHeader(next->Data);
      if (!header) continue;
      (void)receiver.SendJSON({.Kind = wire::RelayMessageKind::kPhotoAck,
                               .Nonce = header->Nonce,
                               .Status = "received"});
    }
  });
  // As a phone does, each frame is built in a buffer from a pool, whose
  // pages the previous frame has touched, and sent from there: Send waits
  // for the write, and the buffer is back in the pool when it returns.
  const std::shared_ptr<base::BufferPool> pool = base::BufferPool::make({.kept = 1});
  const auto start = std::chrono::steady_clock::now();
  base::Status sent;
  for (std::size_t i = 0; i < count && sent; ++i) {
    // The caller keeps the counter across runs, so nonces do not repeat: from 0, a run of 8 uses 1
    // to 8 and the next begins at 9.
    frame.stamp(++sequence);
    base::PooledBuffer built = pool->take();
    sent = built.resize(frame.bytes().size());
    if (!sent) break;
    std::copy(frame.bytes().begin(), frame.bytes().end(), built.data());
    sent = sender.Send(relayclient::kBinaryMessage, std::move(built));
  }
  // The consumer waits for frames that will never come: ending the queue
  // releases it.
  if (!sent) (void)receiver.Close();
  consumer.join();
  // The acknowledgements that came back to the sender are not needed.
  auto answers = sender.Messages();
  while (answers->Size() > 0) (void)answers->Next();
  if (!sent) return std::unexpected(sent.error());
  if (taken != count) return base::fail("the receiver got other messages than the frames sent");
  return std::chrono::duration<double>(lastTaken - start).count();
}

}  // namespace benchrelay
