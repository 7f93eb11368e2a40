#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "internal/base/buffer_pool.hpp"
#include "internal/base/mutex.hpp"
#include "internal/relayclient/context.hpp"

namespace relayclient {

inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

// One received WebSocket message, in the buffer it was read into. Its
// consumer may work on the bytes where they lie (a photo is decrypted in
// place); the buffer goes back to its pool with the frame.
struct Frame {
  int Type = 0;             // kTextMessage or kBinaryMessage
  base::PooledBuffer Data;  // the whole payload, fragments joined
};

// The bounded queue between a connection's read task (the only producer) and
// its one consumer. While it is full the read task reads nothing more from
// the network, so a busy consumer holds back the sender instead of filling
// memory. After the read task ends it, the frames still on it are handed out
// before the consumer sees the end.
class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Waits for the next frame; nullopt once the queue has ended and is empty.
  std::optional<Frame> Next();
  // The same, but also gives nullopt as soon as `context` is cancelled.
  std::optional<Frame> Next(const Context& context);

  // Frames waiting to be taken.
  std::size_t Size() const;

  // For a consumer that runs on an executor rather than waiting: `ready` is
  // called (outside the lock, on the read task's thread) when a frame arrives
  // or the queue ends while the consumer has found it empty. Set it before
  // the first TryNext.
  void OnReady(std::function<void()> ready);
  // The next frame without waiting. When there is none, `finished` tells
  // whether the queue has ended; if it has not, the next frame or the end
  // calls `ready` once.
  std::optional<Frame> TryNext(bool& finished);

  // Read task side. Puts a frame on the queue and tells whether the read task
  // may read the next message now. When the queue is full afterwards it gives
  // false and keeps `resumeReading`, which the consumer calls (outside the
  // lock) once it has made room. A frame put after the end is dropped.
  bool put(Frame frame, std::function<void()> resumeReading);
  // Ends the queue; a read task waiting for room is not resumed any more.
  void end();

 private:
  // Takes the front frame; `resume` is the waiting read task's resumption,
  // to call once the lock is let go.
  std::optional<Frame> takeLocked(std::function<void()>& resume) REQUIRES(mu);
  // Hands out a taken frame after resuming the read task (outside the lock).
  static std::optional<Frame> handOut(std::optional<Frame> frame, std::function<void()> resume);
  // The `ready` call owed to a waiting consumer, if any, to make after the
  // lock is let go.
  std::function<void()> readyLocked() REQUIRES(mu);

  mutable base::Mutex mu;
  base::StoppableCondVar changed;
  std::deque<Frame> frames GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  std::function<void()> resumeReading GUARDED_BY(mu);
  std::function<void()> ready GUARDED_BY(mu);
  bool consumerWaiting GUARDED_BY(mu) = false;  // TryNext found nothing; `ready` is owed
};

}  // namespace relayclient
