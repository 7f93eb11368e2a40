/*
 * Passes frames from one producer to one consumer under a single mutex. put keeps the producer's
 * resumption when the queue fills, and the next take hands it back to be run. A consumer that does
 * not wait is woken through the ready function, which an empty TryNext arms and put or end fires.
 * Both callbacks run after the mutex is released, so they may call back into the queue.
 */
#include "internal/relayclient/frame_queue.hpp"

namespace relayclient {

std::optional<Frame> FrameQueue::Next() {
  base::MutexLock lock(mu);
  while (frames.empty() && !ended) changed.wait(mu);
  std::function<void()> resume;
  std::optional<Frame> frame = takeLocked(resume);
  lock.unlock();
  return handOut(std::move(frame), std::move(resume));
}

std::optional<Frame> FrameQueue::Next(const Context& context) {
  base::MutexLock lock(mu);
  while (frames.empty() && !ended) {
    // Cancellation counts only while waiting: a frame already queued is still handed out.
    if (!changed.wait(mu, context.token())) return std::nullopt;  // cancelled
  }
  std::function<void()> resume;
  std::optional<Frame> frame = takeLocked(resume);
  lock.unlock();
  return handOut(std::move(frame), std::move(resume));
}

std::optional<Frame> FrameQueue::takeLocked(std::function<void()>& resume) {
  if (frames.empty()) return std::nullopt;
  Frame frame = std::move(frames.front());
  frames.pop_front();
  resume = std::move(resumeReading);
  // A moved-from std::function has no specified content; clearing it keeps one resumption from
  // running twice.
  resumeReading = nullptr;
  return frame;
}

std::optional<Frame> FrameQueue::handOut(std::optional<Frame> frame, std::function<void()> resume) {
  if (resume) resume();
  return frame;
}

std::size_t FrameQueue::Size() const {
  base::MutexLock lock(mu);
  return frames.size();
}

void FrameQueue::OnReady(std::function<void()> notify) {
  base::MutexLock lock(mu);
  ready = std::move(notify);
}

std::optional<Frame> FrameQueue::TryNext(bool& finished) {
  base::MutexLock lock(mu);
  finished = frames.empty() && ended;
  if (frames.empty()) {
    consumerWaiting = !ended;
    return std::nullopt;
  }
  std::function<void()> resume;
  std::optional<Frame> frame = takeLocked(resume);
  lock.unlock();
  return handOut(std::move(frame), std::move(resume));
}

std::function<void()> FrameQueue::readyLocked() {
  if (!consumerWaiting) return nullptr;
  // One empty TryNext earns one call, however many frames arrive before the consumer looks again.
  // The function itself is copied, as later calls need it too.
  consumerWaiting = false;
  return ready;
}

bool FrameQueue::put(Frame frame, std::function<void()> resume) {
  bool roomLeft = true;
  std::function<void()> wake;
  {
    base::MutexLock lock(mu);
    if (ended) return false;
    frames.push_back(std::move(frame));
    // The 16th frame is still accepted but stops the reading; taking one leaves 15 and resumes it.
    if (frames.size() >= kCapacity) {
      resumeReading = std::move(resume);
      roomLeft = false;
    }
    wake = readyLocked();
  }
  changed.notifyOne();
  if (wake) wake();
  return roomLeft;
}

void FrameQueue::end() {
  std::function<void()> wake;
  {
    base::MutexLock lock(mu);
    if (ended) return;
    ended = true;
    resumeReading = nullptr;
    wake = readyLocked();
  }
  changed.notifyAll();
  if (wake) wake();
}

}  // namespace relayclient
