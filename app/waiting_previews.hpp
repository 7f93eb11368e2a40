#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.hpp"
#include "internal/preview/preview.hpp"

namespace app {

// The small previews of the photos that wait for review, kept in memory
// only, so that the queue shows at once however long it is: each is made in
// the background when its photo starts to wait, and goes with the decision.
// A preview is kept only for a photo still marked as waiting, so one made
// while the user decided is dropped. Owns its map under its own lock, which
// is held only for the map.
class WaitingPreviews {
 public:
  // The photo `id` waits: a preview made for it from now on is kept.
  void expect(const std::string& id);
  // Keeps `made` if the photo still waits.
  void keep(const std::string& id, const preview::Preview& made);
  // The photo no longer waits; its preview goes.
  void forget(const std::string& id);
  std::optional<preview::Preview> find(const std::string& id) const;

 private:
  mutable base::Mutex mu_;
  // A waiting photo's preview, or nothing yet.
  std::map<std::string, std::optional<preview::Preview>> previews_ GUARDED_BY(mu_);
};

}  // namespace app
