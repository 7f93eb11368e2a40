#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.hpp"

namespace app {

// After a notification, the next one waits this long, so that a burst of
// photos is summed up instead of shown one bubble each.
inline constexpr std::chrono::seconds kNoticeInterval{1};
// Senders whose photos wait for a notification of their own; photos of any
// further sender are counted into one notification that names nobody.
inline constexpr std::size_t kMaxNoticeSenders = 8;

// What a notification tells of a photo: that it was saved, or that it waits
// for the user's review.
enum class PhotoNews { kReceived, kWaiting };

// Announces received photos, and photos that wait for review, with desktop
// notifications, shown by one worker of its own so that no photo ever waits
// for the notification service, and a hung one only holds up notifications.
// Photos that come while a notification is on its way, or within
// kNoticeInterval after one, are announced together, one notification per
// sending device and news: "Received 5 photos from Anna's phone". What waits
// is bounded by kMaxNoticeSenders per news, however many photos come.
struct PhotoNotices {
  PhotoNotices() = default;
  // Drops what still waits; a notification on its way ends first (it is
  // bounded by notify::kCommandTimeout).
  ~PhotoNotices();
  PhotoNotices(const PhotoNotices&) = delete;
  PhotoNotices& operator=(const PhotoNotices&) = delete;

  // A photo from the device of this name (as its header gives it) was saved.
  void received(const std::string& deviceName) { tell(PhotoNews::kReceived, deviceName); }
  // A photo from the device of this name waits for the user's review.
  void waiting(const std::string& deviceName) { tell(PhotoNews::kWaiting, deviceName); }

 private:
  // The photos of one news not yet announced.
  struct Untold {
    std::vector<std::pair<std::string, int>> senders;  // sender, photos; in order of arrival
    int unnamed = 0;                                   // photos beyond kMaxNoticeSenders
    bool empty() const { return senders.empty() && unnamed == 0; }
  };
  void tell(PhotoNews news, const std::string& deviceName) EXCLUDES(mu);
  void run() EXCLUDES(mu);
  bool anyUntold() const REQUIRES(mu);

  base::Mutex mu;
  Untold untold[2] GUARDED_BY(mu);  // by PhotoNews
  bool stopping GUARDED_BY(mu) = false;
  base::CondVar changed;
  std::thread worker GUARDED_BY(mu);  // started with the first photo
};

// "Received photo from Anna", or "Received 3 photos from Anna"; with no
// name, "Received 3 photos". For photos that wait: "Photo from Anna is
// waiting for your review", "3 photos from Anna are waiting for your
// review", "3 photos are waiting for your review".
std::string noticeText(const std::string& deviceName, int photos, bool named = true,
                       PhotoNews news = PhotoNews::kReceived);

}  // namespace app
