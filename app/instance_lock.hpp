#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/activation.hpp"
#include "internal/base/error.hpp"

// One running instance per data folder, for the window and the headless host
// alike: two processes writing the same state file would each overwrite the
// other's changes.
namespace app {

// A lock (flock) on "instance.lock" in the data folder. The system releases
// it when the process ends, however it ends, so a crash leaves nothing stale.
class InstanceLock {
 public:
  // Takes the lock of `dataDir`, creating the folder (0700) and the lock file
  // when missing; nothing else is written. No value when another process
  // holds it.
  static base::Result<std::optional<InstanceLock>> tryTake(const std::string& dataDir);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

enum class InstanceKind { kWindow, kHeadless };

// What a program keeps for as long as it runs as the data folder's instance.
struct Instance {
  // None only when there is no data folder to lock; start-up then reports
  // that, and opens no store.
  std::optional<InstanceLock> lock;
  // A window's answer to later starts, when its socket could be bound.
  std::unique_ptr<ActivationListener> listener;
};

// Makes this process the instance of its data folder (store::DefaultDataDir),
// before anything is written there. Otherwise the program must end at once,
// with the status given as the error:
//   - a window while another window runs: that window is asked to come to the
//     front, and this one ends with 0;
//   - otherwise (a second headless host, or a window beside a headless host):
//     "glimmerdock: already running for DIR" on standard error, status 1;
//   - the lock cannot be taken (say the folder is not writable): a log line
//     "glimmerdock: instance lock: ...", status 1.
// A window calls `onActivate`, from a thread of the listener's, whenever a
// later start asks it to come to the front.
std::expected<Instance, int> claimInstance(InstanceKind kind, std::function<void()> onActivate);

}  // namespace app
