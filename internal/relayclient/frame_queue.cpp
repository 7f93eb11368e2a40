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

bool FrameQueue::put(Frame frame, std::function<void()> resume) {
  bool roomLeft = true;
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    frames.push_back(std::move(frame));
    if (frames.size() >= kCapacity) {
      resumeReading = std::move(resume);
      roomLeft = false;
    }
  }
  changed.notify_one();
  return roomLeft;
}

void FrameQueue::end() {
  {
    std::lock_guard lock(mu);
    ended = true;
    resumeReading = nullptr;
  }
  changed.notify_all();
}

}  // namespace relayclient
