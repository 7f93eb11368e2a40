#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/relayclient/relayclient.hpp"

// Phones and desktops as the relay sees them, for measuring the relay: real
// connections, real photo frames and real acknowledgements, with as little
// work on this side as that allows, so that the relay is what limits the
// traffic. A receiver reads each frame's header and acknowledges it without
// decrypting or saving anything; a phone sends frames it encrypted once, at
// the start, keeping a few unacknowledged at a time as the phone web app does.
namespace benchrelay {

// A desktop's receiver connection that answers every photo frame with a
// "received" acknowledgement on its own thread.
class AckingReceiver {
 public:
  static base::Result<std::unique_ptr<AckingReceiver>> start(const std::string& url,
                                                             const std::string& receiverID);
  ~AckingReceiver();

  std::uint64_t acknowledged() const { return acknowledged_; }
  // Binary messages whose header could not be read; none is expected.
  std::uint64_t unreadable() const { return unreadable_; }

 private:
  explicit AckingReceiver(std::shared_ptr<relayclient::Conn> conn);
  void run();

  std::shared_ptr<relayclient::Conn> conn_;
  std::atomic<std::uint64_t> acknowledged_ = 0;
  std::atomic<std::uint64_t> unreadable_ = 0;
  std::thread thread_;
};

// A phone's sender connection with a set of encrypted photo frames to send
// over and over. A thread of its own reads the acknowledgements.
class SendingPhone {
 public:
  // `photos` frames of `photoBytes` each, encrypted with a secret of its own.
  static base::Result<std::unique_ptr<SendingPhone>> start(const std::string& url,
                                                           const std::string& receiverID,
                                                           std::size_t photoBytes,
                                                           std::size_t photos);
  ~SendingPhone();

  // Sends frames, never more than `window` unacknowledged, until `stop` is
  // set; then waits (up to a few seconds) for the outstanding acknowledgements.
  base::Status sendUntil(const std::atomic<bool>& stop, std::size_t window);
  // Sends one frame and waits for its answer, until one is acknowledged:
  // frames sent before the relay took the receiver's registration are
  // answered "receiver_offline".
  base::Status sendUntilAcknowledged();

  std::uint64_t acknowledged() const;
  std::uint64_t offline() const;
  std::size_t frameBytes() const { return frames_.front().size(); }

 private:
  SendingPhone(std::shared_ptr<relayclient::Conn> conn, std::vector<base::Bytes> frames);
  void readAnswers();
  // Waits until fewer than `window` frames are unanswered; false when the
  // connection has ended.
  bool waitForRoom(std::size_t window, const std::atomic<bool>* stop);

  std::shared_ptr<relayclient::Conn> conn_;
  std::vector<base::Bytes> frames_;
  std::size_t next_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable answered_;
  std::size_t unanswered_ = 0;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t offline_ = 0;
  bool ended_ = false;

  std::thread reader_;
};

}  // namespace benchrelay
