#include "app/notices.hpp"

#include <algorithm>

#include "internal/notify/notify.hpp"
#include "internal/wire/log.hpp"

namespace app {

std::string noticeText(const std::string& deviceName, int photos, bool named) {
  std::string text = photos == 1 ? std::string("Received photo")
                                 : "Received " + std::to_string(photos) + " photos";
  if (named) text += " from " + deviceName;
  return text;
}

void PhotoNotices::Received(const std::string& deviceName) {
  {
    std::lock_guard lock(mu);
    auto sender = std::find_if(waiting.begin(), waiting.end(),
                               [&](const auto& w) { return w.first == deviceName; });
    if (sender != waiting.end()) {
      ++sender->second;
    } else if (waiting.size() < kMaxNoticeSenders) {
      waiting.emplace_back(deviceName, 1);
    } else {
      ++unnamedWaiting;
    }
    if (!worker.joinable()) worker = std::thread([this] { run(); });
  }
  changed.notify_one();
}

void PhotoNotices::run() {
  std::unique_lock lock(mu);
  std::chrono::steady_clock::time_point nextAllowed{};
  for (;;) {
    changed.wait(lock, [this] { return stopping || !waiting.empty() || unnamedWaiting > 0; });
    // The first photo of a quiet spell is announced at once; photos right
    // after a notification gather until the interval has passed.
    changed.wait_until(lock, nextAllowed, [this] { return stopping; });
    if (stopping) return;
    const auto senders = std::exchange(waiting, {});
    const int unnamed = std::exchange(unnamedWaiting, 0);
    lock.unlock();
    std::vector<std::string> texts;
    for (const auto& [name, photos] : senders) texts.push_back(noticeText(name, photos));
    if (unnamed > 0) texts.push_back(noticeText("", unnamed, false));
    for (const std::string& text : texts) {
      if (auto shown = notify::Show("Glimmerdock", text); !shown) {
        wire::logLine("glimmerdock: notify: " + shown.error().message);
      }
    }
    lock.lock();
    nextAllowed = std::chrono::steady_clock::now() + kNoticeInterval;
  }
}

PhotoNotices::~PhotoNotices() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
}

}  // namespace app
