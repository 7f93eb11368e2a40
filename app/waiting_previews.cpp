/*
 * Uses the presence of an id in the map as the mark that its photo waits, and the inner optional
 * for the preview, if one is made yet: expect adds the empty slot, keep fills it, and forget
 * removes both.
 */
#include "app/waiting_previews.hpp"

namespace app {

void WaitingPreviews::expect(const std::string& id) {
  base::MutexLock lock(mu_);
  // A repeated call leaves a preview already kept in place.
  previews_.try_emplace(id);
}

void WaitingPreviews::keep(const std::string& id, const preview::Preview& made) {
  base::MutexLock lock(mu_);
  if (auto found = previews_.find(id); found != previews_.end()) found->second = made;
}

void WaitingPreviews::forget(const std::string& id) {
  base::MutexLock lock(mu_);
  previews_.erase(id);
}

std::optional<preview::Preview> WaitingPreviews::find(const std::string& id) const {
  base::MutexLock lock(mu_);
  auto found = previews_.find(id);
  // An unknown id and a slot not yet filled both give nullopt.
  return found == previews_.end() ? std::nullopt : found->second;
}

}  // namespace app
