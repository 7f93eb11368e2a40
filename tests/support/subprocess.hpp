#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A child process with pipes on its standard input, output and error.
// Output is read by background threads: lines of standard output queue up for
// readLine; standard error collects into one text (and is echoed to the
// test's own standard error when `echoStderr` is set, so sanitizer reports
// from the child show in the test's output).
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Variables set (or, with nullopt, removed) on top of this process's own.
    std::map<std::string, std::optional<std::string>> env;
    bool echoStderr = false;
  };

  explicit Subprocess(Options options);
  ~Subprocess();  // kills a child that still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool writeLine(const std::string& line);
  void closeStdin();
  // The next line of standard output, or nullopt at its end or the time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  std::string stderrText();
  // Waits for the child to end; its exit status, or 128 + signal.
  int wait();
  int signalAndWait(int signal);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool stdoutEnded_ = false;
  std::string stderr_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end with the given extra environment.
RunResult runToEnd(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace testsupport
