#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app {

// After a notification, the next one waits this long, so that a burst of
// photos is summed up instead of shown one bubble each.
inline constexpr std::chrono::seconds kNoticeInterval{1};
// Senders whose photos wait for a notification of their own; photos of any
// further sender are counted into one notification that names nobody.
inline constexpr std::size_t kMaxNoticeSenders = 8;

// Announces received photos with desktop notifications, shown by one worker
// of its own so that no photo ever waits for the notification service, and
// a hung one only holds up notifications. Photos that come while a
// notification is on its way, or within kNoticeInterval after one, are
// announced together, one notification per sending device: "Received 5
// photos from Anna's phone". What waits is bounded by kMaxNoticeSenders,
// however many photos come.
struct PhotoNotices {
  PhotoNotices() = default;
  // Drops what still waits; a notification on its way ends first (it is
  // bounded by notify::kCommandTimeout).
  ~PhotoNotices();
  PhotoNotices(const PhotoNotices&) = delete;
  PhotoNotices& operator=(const PhotoNotices&) = delete;

  // A photo from the device of this name (as its header gives it) was saved.
  void Received(const std::string& deviceName);

 private:
  void run();

  std::mutex mu;                                     // guards the fields below
  std::vector<std::pair<std::string, int>> waiting;  // sender, photos; in order of arrival
  int unnamedWaiting = 0;                            // photos beyond kMaxNoticeSenders
  bool stopping = false;
  std::condition_variable changed;
  std::thread worker;  // started with the first photo
};

// "Received photo from Anna", or "Received 3 photos from Anna"; with no
// name, "Received 3 photos".
std::string noticeText(const std::string& deviceName, int photos, bool named = true);

}  // namespace app
