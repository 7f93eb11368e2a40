/*
 * Counts photos by news and sender under one mutex, and turns the counts into notification texts
 * on a worker thread. tell() adds to a count and wakes the worker; run() takes all counts at once
 * and shows them with the mutex released. Photos told meanwhile start new counts for the next
 * round.
 */
#include "app/notices.hpp"

#include <algorithm>

#include "internal/base/log.hpp"
#include "internal/notify/notify.hpp"

namespace app {

std::string noticeText(const std::string& deviceName, int photos, bool named, PhotoNews news) {
  const std::string from = named ? " from " + deviceName : std::string();
  if (news == PhotoNews::kWaiting) {
    if (photos == 1)
      return (named ? "Photo" + from : std::string("A photo")) + " is waiting for your review";
    return std::to_string(photos) + " photos" + from + " are waiting for your review";
  }
  std::string text = photos == 1 ? std::string("Received photo")
                                 : "Received " + std::to_string(photos) + " photos";
  return text + from;
}

void PhotoNotices::tell(PhotoNews news, const std::string& deviceName) {
  {
    base::MutexLock lock(mu);
    Untold& of = untold[static_cast<int>(news)];
    auto sender = std::find_if(of.senders.begin(), of.senders.end(),
                               [&](const auto& w) { return w.first == deviceName; });
    // With eight senders listed, a ninth name goes to `unnamed`, while a listed one still raises
    // its own count.
    if (sender != of.senders.end()) {
      ++sender->second;
    } else if (of.senders.size() < kMaxNoticeSenders) {
      of.senders.emplace_back(deviceName, 1);
    } else {
      ++of.unnamed;
    }
    // Started under the lock, so two first photos told at once cannot start two workers.
    if (!worker.joinable()) worker = std::thread([this] { run(); });
  }
  changed.notifyOne();
}

bool PhotoNotices::anyUntold() const {
  return std::any_of(std::begin(untold), std::end(untold),
                     [](const Untold& u) { return !u.empty(); });
}

void PhotoNotices::run() {
  base::MutexLock lock(mu);
  // Starts in the past, so the first round does not wait out an interval.
  std::chrono::steady_clock::time_point nextAllowed{};
  for (;;) {
    while (!stopping && !anyUntold()) changed.wait(mu);
    // The first photo of a quiet spell is announced at once; photos right
    // after a notification gather until the interval has passed.
    while (!stopping && changed.waitUntil(mu, nextAllowed)) {
    }
    if (stopping) return;
    std::vector<std::string> texts;
    for (const PhotoNews news : {PhotoNews::kReceived, PhotoNews::kWaiting}) {
      const Untold taken = std::exchange(untold[static_cast<int>(news)], {});
      for (const auto& [name, photos] : taken.senders) {
        texts.push_back(noticeText(name, photos, true, news));
      }
      if (taken.unnamed > 0) texts.push_back(noticeText("", taken.unnamed, false, news));
    }
    lock.unlock();
    for (const std::string& text : texts) {
      if (auto shown = notify::Show("Glimmerdock", text); !shown) {
        base::logLine("glimmerdock: notify: " + shown.error().message);
      }
    }
    lock.lock();
    // Counted from the end of showing, so a slow notification does not use up the interval.
    nextAllowed = std::chrono::steady_clock::now() + kNoticeInterval;
  }
}

PhotoNotices::~PhotoNotices() {
  {
    // Set under the lock, so the worker cannot miss it between its check and its wait.
    base::MutexLock lock(mu);
    stopping = true;
  }
  changed.notifyAll();
  if (worker.joinable()) worker.join();
}

}  // namespace app
