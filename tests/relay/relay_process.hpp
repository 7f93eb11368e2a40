#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace relaytest {

// Every relay process here is started with --threads
// $GLIMMERDOCK_RELAY_THREADS (1 when unset) before its own arguments.
//
// A glimmerdock-relay process started with `args`. The constructor returns
// once the relay has printed its URL line; it throws when the relay ends
// without printing one. Standard error is the test's own, so sanitizer
// reports from the relay show in the test output.
class RelayProcess {
 public:
  // With `errPath`, the relay's standard error goes to that file. With a
  // `launcher` (such as {"prlimit", "--nofile=100"}), the relay runs under it:
  // the launcher's command line, then the relay's.
  explicit RelayProcess(const std::vector<std::string>& args = {}, const std::string& errPath = "",
                        const std::vector<std::string>& launcher = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& url() const { return url_; }
  std::uint16_t port() const;

  // Sends SIGTERM and waits: the exit status, or 128 + the signal that
  // killed it. A relay that exits 0 here neither crashed nor leaked.
  int stop();
  void signal(int number);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

struct ExitResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the relay with `args` to its end (for command lines it refuses).
ExitResult runRelayToExit(const std::vector<std::string>& args);

}  // namespace relaytest
