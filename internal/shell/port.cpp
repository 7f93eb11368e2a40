/*
 * Passes calls on to the window's callbacks: each function copies its callback under the lock and
 * runs the copy unlocked, so the callback may use the port again.
 */
#include <utility>

#include "internal/shell/shell.hpp"

namespace shell {

void deliver(Port& port, std::string message) {
  std::function<void(std::string)> send;
  {
    base::MutexLock lock(port.mu);
    send = port.deliver;
  }
  if (send) send(std::move(message));
}

void chooseFolder(Port& port, FolderDone done) {
  std::function<void(FolderDone)> choose;
  {
    base::MutexLock lock(port.mu);
    choose = port.chooseFolder;
  }
  // Here `done` runs before this returns, on the caller's own thread.
  if (!choose) return done(base::fail("shell: the window is not open"));
  choose(std::move(done));
}

void present(Port& port) {
  std::function<void()> bringToFront;
  {
    base::MutexLock lock(port.mu);
    bringToFront = port.present;
  }
  if (bringToFront) bringToFront();
}

}  // namespace shell
