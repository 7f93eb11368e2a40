#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.hpp"

// A second start of the window hands over to the running one: it connects to
// a local stream socket in the data folder and asks the window there to come
// to the front. The exchange is one line each way: "activate\n", then "ok\n".
namespace app {

// The socket's path in the data folder `dataDir`.
std::string activationSocketPath(const std::string& dataDir);

// Answers activation requests until it is destroyed.
//
// One thread of its own serves the connections one after another. It reads at
// most a few bytes from each, waits at most a second for them, answers only
// the exact request from a process of this user and closes everything else
// unanswered, so a stray or hostile client can delay a request by a second at
// most and never reaches the application. The thread never touches the
// window: `onActivate` is expected to hand the work to the UI thread.
class ActivationListener {
 public:
  // Binds `socketPath` and starts serving. Only for the holder of the data
  // folder's instance lock: a socket file found there belongs to a process
  // that died, and is removed first. A path longer than a socket address
  // takes fails with "bind PATH: File name too long".
  static base::Result<std::unique_ptr<ActivationListener>> start(const std::string& socketPath,
                                                                 std::function<void()> onActivate);
  // Stops the thread and removes the socket file.
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

 private:
  ActivationListener(std::string path, int listenFd, int wakeRead, int wakeWrite,
                     std::function<void()> onActivate);
  void serveConnections();
  void serveOne(int client);

  const std::string path_;
  const int listenFd_;
  const int wakeRead_;  // readable once the destructor closes wakeWrite_
  int wakeWrite_;
  const std::function<void()> onActivate_;
  std::thread thread_;
};

// Asks the window listening on `socketPath` to come to the front. True when it
// answered that it will; false when nothing listens there (no socket, or the
// instance holding the data folder has no window) or no answer came in time.
bool requestActivation(const std::string& socketPath);

}  // namespace app
