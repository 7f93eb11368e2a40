#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/photo_file.hpp"
#include "app/photo_key.hpp"
#include "internal/base/mutex.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/store/store.hpp"

namespace app {

// Photos written and flushed under their temporary names that may wait for
// their history write; the pipeline waits for room beyond that.
inline constexpr std::size_t kMaxUnrecordedPhotos = 64;

// A photo written and flushed under its temporary name, with the history
// entry that will make it final.
struct StagedSave {
  store::LogEntry Entry;
  photoframe::Header Header;
  StagedPhoto Picture;
};

// The photos on their way to the history, and the turns that record them:
// the photos staged while one turn writes share the next turn's write (group
// commit), and each photo is acknowledged after the write that holds its
// entry, once for itself and once for every copy that came meanwhile.
// Any thread adds; turns run one at a time where `post` puts them (the
// recorder strand).
class Recorder {
 public:
  struct Turn {
    std::deque<StagedSave> photos;
    // Entries of frames no device could open; only the newest
    // kMaxUnauthenticatedLogEntries, since older ones would give way to
    // them in the history at once.
    std::deque<store::LogEntry> unopened;
  };
  // Writes a turn: its photos' history entries in one write, their final
  // names, and the entries of the frames nobody opened. Returns each photo's
  // status, in the turn's order.
  using WriteTurn = std::function<std::vector<store::PhotoStatus>(Turn&)>;
  using Acknowledge = std::function<void(const std::string& nonce, store::PhotoStatus)>;
  using Post = std::function<void(std::function<void()>)>;

  Recorder(Post post, WriteTurn write, Acknowledge acknowledge);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues a staged photo; waits first while kMaxUnrecordedPhotos photos
  // wait, which holds back the pipeline and, through it, the connection.
  void add(StagedSave save) EXCLUDES(mu_);
  void addUnopened(store::LogEntry entry) EXCLUDES(mu_);
  // A copy of a photo on its way to the history is answered as that photo
  // is; false when the photo is not on its way.
  bool countCopy(const PhotoKey& key) EXCLUDES(mu_);
  // Returns once no turn is queued or running.
  void waitIdle() EXCLUDES(mu_);

 private:
  // Starts a turn unless one is queued or running; true when the caller
  // must post it.
  bool claimTurn() REQUIRES(mu_);
  void runTurn() EXCLUDES(mu_);

  const Post post_;
  const WriteTurn write_;
  const Acknowledge acknowledge_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<StagedSave> waiting_ GUARDED_BY(mu_);
  std::deque<store::LogEntry> unopened_ GUARDED_BY(mu_);
  // The photos waiting or being written, each with the copies that came
  // meanwhile.
  std::map<PhotoKey, int> onTheirWay_ GUARDED_BY(mu_);
  bool turnQueued_ GUARDED_BY(mu_) = false;
};

}  // namespace app
