/*
 * Moves each held photo through two stages under one mutex: waiting, in a map sorted by arrival
 * order, and then deciding, where only its key is left. restore and add put photos in, take moves
 * one on to deciding, and decided ends that stage; takeAllOf removes a device's photos with no
 * deciding stage. waitingKeys_ mirrors the map so that standing needs no scan, so a change to one
 * belongs with a change to the other under the same lock.
 */
#include "app/review_queue.hpp"

#include <algorithm>

namespace app {
namespace {
PhotoKey keyOf(const HeldFrame& frame) { return {frame.DeviceID, frame.Header.Nonce}; }
}  // namespace

void ReviewQueue::restore(std::vector<HeldFrame> frames) {
  {
    base::MutexLock lock(mu_);
    for (HeldFrame& frame : frames) {
      waitingKeys_.insert(keyOf(frame));
      // Copied out first, so that the map's key does not refer into the frame being moved.
      const std::uint64_t order = frame.Order;
      waiting_.emplace(order, std::move(frame));
    }
    restored_ = true;
  }
  restoredChanged_.notifyAll();
}

void ReviewQueue::add(HeldFrame frame) {
  base::MutexLock lock(mu_);
  waitingKeys_.insert(keyOf(frame));
  const std::uint64_t order = frame.Order;
  waiting_.emplace(order, std::move(frame));
}

void ReviewQueue::waitRestored() {
  // One deadline is set before the loop, so early wake-ups do not lengthen the wait. After it
  // passes, callers go on with whatever waiting_ holds.
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
  while (!restored_) {
    if (!restoredChanged_.waitUntil(mu_, deadline) && !restored_) return;
  }
}

std::vector<HeldFrame> ReviewQueue::list() {
  base::MutexLock lock(mu_);
  waitRestored();
  std::vector<HeldFrame> frames;
  frames.reserve(waiting_.size());
  for (const auto& [order, frame] : waiting_) frames.push_back(frame);
  return frames;
}

std::optional<HeldFrame> ReviewQueue::find(const std::string& id) {
  base::MutexLock lock(mu_);
  waitRestored();
  for (const auto& [order, frame] : waiting_) {
    if (frame.ID == id) return frame;
  }
  return std::nullopt;
}

std::optional<HeldFrame> ReviewQueue::take(const std::string& id) {
  base::MutexLock lock(mu_);
  waitRestored();
  auto found = std::find_if(waiting_.begin(), waiting_.end(),
                            [&](const auto& entry) { return entry.second.ID == id; });
  if (found == waiting_.end()) return std::nullopt;
  HeldFrame frame = std::move(found->second);
  waiting_.erase(found);
  PhotoKey key = keyOf(frame);
  waitingKeys_.erase(key);
  // Both sets change under one lock, so standing cannot catch the photo between them and answer
  // kNone.
  deciding_.insert(std::move(key));
  return frame;
}

void ReviewQueue::decided(const PhotoKey& key) {
  base::MutexLock lock(mu_);
  deciding_.erase(key);
}

std::vector<HeldFrame> ReviewQueue::takeAllOf(const std::string& deviceId) {
  base::MutexLock lock(mu_);
  waitRestored();
  std::vector<HeldFrame> taken;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.DeviceID != deviceId) {
      ++it;
      continue;
    }
    // The key is read before the move on the next line takes the frame's contents.
    waitingKeys_.erase(keyOf(it->second));
    taken.push_back(std::move(it->second));
    it = waiting_.erase(it);
  }
  return taken;
}

ReviewQueue::Standing ReviewQueue::standing(const PhotoKey& key) {
  base::MutexLock lock(mu_);
  // Answers at once, without waitRestored; a key in both sets counts as waiting.
  if (waitingKeys_.contains(key)) return Standing::kWaiting;
  if (deciding_.contains(key)) return Standing::kDeciding;
  return Standing::kNone;
}

}  // namespace app
