#pragma once

// The real pipeline on loopback: a glimmerdock-relay, a glimmerdock-headless
// in a home folder of its own (on the build's disk, auto mode, a notify-send
// that does nothing) and a glimmerdock-phone paired with it through the QR
// code the app made.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/store/store.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/support/subprocess.hpp"

namespace benchapp {

using Clock = std::chrono::steady_clock;

// One `glimmerdock-phone send` run: when each acknowledgement reached the
// phone (read from its output as it prints them).
struct SendRun {
  std::vector<Clock::time_point> acks;

  // Between the first and the last acknowledgement: the steady rate, free of
  // the phone's start, its dial and the first photo's way through.
  double steadySeconds() const;
};

class HeadlessRig {
 public:
  // Starts the three programs in `folder` and pairs the phone. The state file
  // starts with `logEntries` history entries.
  static base::Result<std::unique_ptr<HeadlessRig>> start(const std::filesystem::path& folder,
                                                          int logEntries);
  // The same, with the state file's history given, and `relayArgs` added to
  // the relay's command line (to make it a node of a cluster, say).
  static base::Result<std::unique_ptr<HeadlessRig>> start(
      const std::filesystem::path& folder, std::vector<store::LogEntry> log,
      const std::vector<std::string>& relayArgs = {});
  ~HeadlessRig();
  HeadlessRig(const HeadlessRig&) = delete;
  HeadlessRig& operator=(const HeadlessRig&) = delete;

  pid_t appPid() const { return app_->pid(); }
  const std::string& relayURL() const { return relayURL_; }
  const std::string& receiverID() const { return receiverID_; }
  pid_t relayPid() const { return relay_->pid(); }
  const std::filesystem::path& destination() const { return destination_; }

  // Where the phone takes its photos from: noise it makes for each photo
  // (--generate), or a file of noise written beforehand and named `count`
  // times, so that the phone only reads it.
  enum class PhotoSource { kGenerated, kFile };

  // Sends `count` photos of `photoBytes` with at most `window` unacknowledged;
  // fails unless every one is acknowledged "received". `onAck`, when given,
  // is called as each acknowledgement comes, with how many have come so far;
  // it must not wait, since the phone's next lines wait for it.
  base::Result<SendRun> send(std::size_t photoBytes, std::size_t count, std::size_t window,
                             PhotoSource source,
                             const std::function<void(std::size_t)>& onAck = {});

  // Removes the pictures received so far and syncs the removal.
  void clearDestination();

  // Calls one of the app's bound methods; its result. May be called from
  // another thread while `send` runs.
  base::Result<wire::JsonValue> call(const std::string& method, const std::string& argsJson);

 private:
  HeadlessRig() = default;
  base::Status launch(const std::filesystem::path& folder, std::vector<store::LogEntry> log,
                      const std::vector<std::string>& relayArgs);
  base::Status pair();
  // Reads the app's output until an event of that name comes; its payload.
  base::Result<wire::JsonValue> waitEvent(const std::string& name, std::chrono::seconds timeout);
  // Drops the app's output lines read so far (events of received photos).
  void drainOutput();

  std::string relayURL_;
  std::string receiverID_ = std::string(64, 'b');
  std::filesystem::path home_;
  std::filesystem::path destination_;
  std::filesystem::path phoneState_;
  std::unique_ptr<testsupport::Subprocess> relay_;
  std::unique_ptr<testsupport::Subprocess> app_;
  // Held by whoever writes to the app or reads its output.
  std::mutex appIO_;
  long long nextID_ = 1;
};

}  // namespace benchapp
