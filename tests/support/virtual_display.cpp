#include "tests/support/virtual_display.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id an X server wrote into its lock file, or 0.
pid_t lockHolder(const std::string& lockFile) {
  std::ifstream in(lockFile);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

VirtualDisplay::VirtualDisplay(int firstNumber) {
  for (int n = firstNumber; n < firstNumber + 100; ++n) {
    const auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // A lock whose server has gone is stale: the X server removes it itself.
    const pid_t holder = lockHolder(lock);
    if (holder > 0 && ::kill(holder, 0) == 0) continue;
    if (holder == 0 && fs::exists(lock)) continue;
    display_ = ":" + std::to_string(n);
    server_ = std::make_unique<Subprocess>(Subprocess::Options{
        .argv = {"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        .env = {},
        .echoStderr = false});
    // Tests run side by side: another one may have started a server on the
    // same number a moment ago. The display is ours only when the lock file,
    // which the server creates exclusively, names our server.
    // The lock may still be a stale one the server has yet to replace; once
    // it names a live process other than ours, the number is taken.
    const auto ours = [&] { return fs::exists(socket) && lockHolder(lock) == server_->pid(); };
    const auto takenByAnother = [&] {
      const pid_t other = lockHolder(lock);
      return other > 0 && other != server_->pid() && ::kill(other, 0) == 0;
    };
    for (int i = 0; i < 200 && !ours() && !takenByAnother(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (ours()) return;
    server_.reset();
  }
}

}  // namespace testsupport
