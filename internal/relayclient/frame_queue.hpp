#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/relayclient/context.hpp"
#include "internal/wire/buffer_pool.hpp"

namespace relayclient {

inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

// One received WebSocket message, in the buffer it was read into. Its
// consumer may work on the bytes where they lie (a photo is decrypted in
// place); the buffer goes back to its pool with the frame.
struct Frame {
  int Type = 0;             // kTextMessage or kBinaryMessage
  wire::PooledBuffer Data;  // the whole payload, fragments joined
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
  std::optional<Frame> takeLocked(std::unique_lock<std::mutex>& lock);
  // The `ready` call owed to a waiting consumer, if any, to make after the
  // lock is let go.
  std::function<void()> readyLocked();

  mutable std::mutex mu;  // guards every field below
  std::condition_variable_any changed;
  std::deque<Frame> frames;
  bool ended = false;
  std::function<void()> resumeReading;
  std::function<void()> ready;
  bool consumerWaiting = false;  // TryNext found nothing; `ready` is owed
};

}  // namespace relayclient
