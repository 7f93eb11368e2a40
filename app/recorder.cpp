/*
 * Queues staged photos and entries of unopened frames under one mutex, and hands them in batches
 * to the write callback. Adding to an idle recorder posts a turn; later additions wait for the
 * next one. A turn empties both queues, writes without the lock, acknowledges its photos, then
 * reposts itself if more came.
 */
#include "app/recorder.hpp"

namespace app {

Recorder::Recorder(Post post, WriteTurn write, Acknowledge acknowledge)
    : post_(std::move(post)), write_(std::move(write)), acknowledge_(std::move(acknowledge)) {}

void Recorder::add(StagedSave save) {
  bool startTurn = false;
  {
    base::MutexLock lock(mu_);
    while (waiting_.size() >= kMaxUnrecordedPhotos) changed_.wait(mu_);
    // Registered under the same lock that queues the photo, so countCopy finds it until its turn
    // has a status.
    onTheirWay_.emplace(PhotoKey{save.Entry.DeviceID, save.Header.Nonce}, 0);
    waiting_.push_back(std::move(save));
    startTurn = claimTurn();
  }
  if (startTurn) post_([this] { runTurn(); });
}

void Recorder::addUnopened(store::LogEntry entry) {
  bool startTurn = false;
  {
    base::MutexLock lock(mu_);
    unopened_.push_back(std::move(entry));
    if (unopened_.size() > store::kMaxUnauthenticatedLogEntries) unopened_.pop_front();
    startTurn = claimTurn();
  }
  if (startTurn) post_([this] { runTurn(); });
}

bool Recorder::countCopy(const PhotoKey& key) {
  base::MutexLock lock(mu_);
  auto found = onTheirWay_.find(key);
  if (found == onTheirWay_.end()) return false;
  ++found->second;
  return true;
}

void Recorder::waitIdle() {
  base::MutexLock lock(mu_);
  while (turnQueued_) changed_.wait(mu_);
}

bool Recorder::claimTurn() {
  if (turnQueued_) return false;
  turnQueued_ = true;
  return true;
}

void Recorder::runTurn() {
  Turn turn;
  {
    base::MutexLock lock(mu_);
    turn.photos.swap(waiting_);
    turn.unopened.swap(unopened_);
  }
  // Room for the pipeline's next photos while these are written.
  changed_.notifyAll();
  const std::vector<store::PhotoStatus> statuses = write_(turn);
  for (std::size_t i = 0; i < turn.photos.size(); ++i) {
    const StagedSave& save = turn.photos[i];
    // A photo the callback returned no status for is acknowledged as an error.
    const store::PhotoStatus status =
        i < statuses.size() ? statuses[i] : store::PhotoStatus::kError;
    int copies = 0;
    {
      base::MutexLock lock(mu_);
      auto found = onTheirWay_.find({save.Entry.DeviceID, save.Header.Nonce});
      if (found != onTheirWay_.end()) {
        copies = found->second;
        // Reading the count and erasing the key under one lock means a copy is either counted here
        // or finds no key.
        onTheirWay_.erase(found);
      }
    }
    // With two copies counted, n runs 0, 1, 2: three acknowledgements.
    for (int n = 0; n <= copies; ++n) acknowledge_(save.Header.Nonce, status);
  }
  bool again = false;
  {
    base::MutexLock lock(mu_);
    again = !waiting_.empty() || !unopened_.empty();
    // Set under the lock that checked the queues, so an entry added afterwards claims its own
    // turn.
    turnQueued_ = again;
  }
  changed_.notifyAll();
  // Photos staged during the write share the next one.
  if (again) post_([this] { runTurn(); });
}

}  // namespace app
