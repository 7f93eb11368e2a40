#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "internal/base/thread_annotations.hpp"

namespace base {

// std::mutex with the attributes Clang's thread-safety analysis needs
// (libstdc++'s own carry none).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  friend class StoppableCondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() lets it go early (for a call made
// without it) and lock() takes it again; the scope's end lets it go if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a Mutex the caller holds. The waits take no
// predicate: the caller loops on its condition in its own scope, where the
// analysis sees the lock held,
//   while (!ready) changed.wait(mu);
class CondVar {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  // Releases `mu` while it waits, and holds it again on return; may return
  // without a notification.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // As wait(); false once `deadline` has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  std::condition_variable cv_;
};

// CondVar's waits that also end once a stop is requested (as
// std::condition_variable_any's with a std::stop_token), for waits a
// cancellation must cut short. They give false once `stop` is requested,
// before the wait or during it; otherwise they may return without a
// notification, and the caller loops on its condition:
//   while (!ready) if (!changed.wait(mu, stop)) return cancelled;
class StoppableCondVar {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  // As CondVar::wait(), for the waits no stop cuts short.
  void wait(Mutex& mu) REQUIRES(mu) { wait(mu, std::stop_token()); }

  bool wait(Mutex& mu, std::stop_token stop) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    // A predicate that holds from its second look on: one wait at most.
    bool looked = false;
    cv_.wait(lock, stop, [&looked] { return std::exchange(looked, true); });
    lock.release();
    return !stop.stop_requested();
  }

  // As wait(), ending at `deadline` at the latest (true then, unless stopped).
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    bool looked = false;
    cv_.wait_until(lock, stop, deadline, [&looked] { return std::exchange(looked, true); });
    lock.release();
    return !stop.stop_requested();
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
