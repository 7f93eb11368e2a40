#include "tests/support/virtual_display.hpp"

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
    if (fs::exists(socket) || fs::exists(lock)) continue;
    // Appended, not added to a literal: GCC 12 at -O3 gives a false
    // -Wrestrict for ":" + std::to_string(n).
    display_ = std::string(1, ':').append(std::to_string(n));
    server_ = std::make_unique<Subprocess>(Subprocess::Options{
        .argv = {"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        .env = {},
        .echoStderr = false});
    // Tests run side by side: another one may have started a server on the
    // same number a moment ago. The display is ours only when the lock file,
    // which the server creates exclusively, names our server.
    for (int i = 0; i < 200 && !(fs::exists(socket) && lockHolder(lock) != 0); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (fs::exists(socket) && lockHolder(lock) == server_->pid()) return;
    server_.reset();
  }
}

}  // namespace testsupport
