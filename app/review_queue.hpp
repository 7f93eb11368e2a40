#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/held_spool.hpp"
#include "app/photo_key.hpp"
#include "internal/base/mutex.hpp"

namespace app {

// The photos that wait for the user's review, in the order they came, and
// those the user has decided on whose decision is not yet in the history.
// Holds only what the page sees of each photo (its frame stays in the
// HeldSpool); any thread may call.
class ReviewQueue {
 public:
  // Where a photo stands in the queue.
  enum class Standing {
    kNone,      // not in it
    kWaiting,   // waits for the user
    kDeciding,  // decided, on its way to the history
  };

  // Start-up's restored photos join the queue, and calls that waited for
  // them go on; restore({}) when there is nothing to restore.
  void restore(std::vector<HeldFrame> frames) EXCLUDES(mu_);
  void add(HeldFrame frame) EXCLUDES(mu_);
  // The waiting photos, in the order they came. This and the calls below
  // that look for waiting photos answer once start-up has restored the
  // queue, or after a wait of `kRestoreWait` for it.
  std::vector<HeldFrame> list() EXCLUDES(mu_);
  // The waiting photo `id`, left in the queue.
  std::optional<HeldFrame> find(const std::string& id) EXCLUDES(mu_);
  // Takes the waiting photo `id` out for the user's decision.
  std::optional<HeldFrame> take(const std::string& id) EXCLUDES(mu_);
  // The decision on `key` is in the history.
  void decided(const PhotoKey& key) EXCLUDES(mu_);
  // Takes out every waiting photo of the device.
  std::vector<HeldFrame> takeAllOf(const std::string& deviceId) EXCLUDES(mu_);
  Standing standing(const PhotoKey& key) EXCLUDES(mu_);

  static constexpr std::chrono::seconds kRestoreWait{10};

 private:
  void waitRestored() REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar restoredChanged_;
  bool restored_ GUARDED_BY(mu_) = false;
  std::map<std::uint64_t, HeldFrame> waiting_ GUARDED_BY(mu_);  // by arrival order
  std::set<PhotoKey> waitingKeys_ GUARDED_BY(mu_);
  std::set<PhotoKey> deciding_ GUARDED_BY(mu_);
};

}  // namespace app
