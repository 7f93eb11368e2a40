#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/folders.hpp"
#include "internal/base/log.hpp"
#include "internal/store/store.hpp"

namespace app {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr mode_t kDataFolderMode = 0700;  // as the store makes it
constexpr mode_t kLockFileMode = 0600;

}  // namespace

base::Result<std::optional<InstanceLock>> InstanceLock::tryTake(const std::string& dataDir) {
  if (auto made = base::makeFolders(dataDir, kDataFolderMode); !made) {
    return std::unexpected(made.error());
  }
  const std::string path = dataDir + "/" + kLockName;
  // Close-on-exec: a child process (a notification) must not keep the lock
  // alive after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return std::unexpected(base::systemError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(base::systemError("lock", path, error));
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Instance, int> claimInstance(InstanceKind kind, std::function<void()> onActivate) {
  auto dataDir = store::DefaultDataDir();
  if (!dataDir) return Instance{};  // start-up logs "data dir: ..." and opens no store
  auto lock = InstanceLock::tryTake(*dataDir);
  if (!lock) {
    base::logLine("glimmerdock: instance lock: " + lock.error().message);
    return std::unexpected(1);
  }
  const std::string socketPath = activationSocketPath(*dataDir);
  if (!*lock) {
    if (kind == InstanceKind::kWindow && requestActivation(socketPath)) return std::unexpected(0);
    std::fprintf(stderr, "glimmerdock: already running for %s\n", dataDir->c_str());
    return std::unexpected(1);
  }
  Instance instance{std::move(*lock), nullptr};
  if (kind == InstanceKind::kWindow) {
    // Without the socket the window runs on; a later start then only learns
    // that the folder is taken.
    auto listener = ActivationListener::start(socketPath, std::move(onActivate));
    if (listener) {
      instance.listener = std::move(*listener);
    } else {
      base::logLine("glimmerdock: activation socket: " + listener.error().message);
    }
  }
  return instance;
}

}  // namespace app
