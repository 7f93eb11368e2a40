#include "internal/relayclient/frame_queue.hpp"

namespace relayclient {

std::optional<Frame> FrameQueue::Next() {
  std::unique_lock lock(mu);
  changed.wait(lock, [this] { return !frames.empty() || ended; });
  return takeLocked(lock);
}

std::optional<Frame> FrameQueue::Next(const Context& context) {
  std::unique_lock lock(mu);
  if (!changed.wait(lock, context.token(), [this] { return !frames.empty() || ended; })) {
    return std::nullopt;  // cancelled
  }
  return takeLocked(lock);
}

std::optional<Frame> FrameQueue::takeLocked(std::unique_lock<std::mutex>& lock) {
  if (frames.empty()) return std::nullopt;
  Frame frame = std::move(frames.front());
  frames.pop_front();
  std::function<void()> resume = std::move(resumeReading);
  resumeReading = nullptr;
  lock.unlock();
  if (resume) resume();
  return frame;
}

std::size_t FrameQueue::Size() const {
  std::lock_guard lock(mu);
  return frames.size();
}

void FrameQueue::OnReady(std::function<void()> notify) {
  std::lock_guard lock(mu);
  ready = std::move(notify);
}

std::optional<Frame> FrameQueue::TryNext(bool& finished) {
  std::unique_lock lock(mu);
  finished = frames.empty() && ended;
  if (frames.empty()) {
    consumerWaiting = !ended;
    return std::nullopt;
  }
  return takeLocked(lock);
}

std::function<void()> FrameQueue::readyLocked() {
  if (!consumerWaiting) return nullptr;
  consumerWaiting = false;
  return ready;
}

bool FrameQueue::put(Frame frame, std::function<void()> resume) {
  bool roomLeft = true;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    frames.push_back(std::move(frame));
    if (frames.size() >= kCapacity) {
      resumeReading = std::move(resume);
      roomLeft = false;
    }
    wake = readyLocked();
  }
  changed.notify_one();
  if (wake) wake();
  return roomLeft;
}

void FrameQueue::end() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    resumeReading = nullptr;
    wake = readyLocked();
  }
  changed.notify_all();
  if (wake) wake();
}

}  // namespace relayclient
