#pragma once

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace headlesstest {

using namespace std::chrono_literals;

// One event line of glimmerdock-headless: its name and payload (null when it
// carries none).
struct Event {
  std::string name;
  boost::json::value payload;
};

struct Reply {
  boost::json::value result;
  std::optional<std::string> error;
};

// A glimmerdock-relay process and the URL it serves.
class Relay {
 public:
  // `extra` goes on the relay's command line (--cert and --key, say).
  explicit Relay(const std::string& listen = "127.0.0.1:0", std::vector<std::string> extra = {});
  const std::string& url() const { return url_; }
  std::string listenAddress() const;  // "127.0.0.1:PORT"
  void stop();

 private:
  std::unique_ptr<testsupport::Subprocess> process_;
  std::string url_;
};

// How far SetUp takes the app before a test begins; each suite names its
// start once, in its constructor.
struct Start {
  enum class Stage {
    kNothing,     // the relay runs; the test writes state and starts the app itself
    kStarted,     // a state file naming the test relay, the app started
    kRegistered,  // and its first status report taken: connected
    kPaired,      // and a phone "Test Phone" paired, its state in phone_, events taken
  };
  Stage stage = Stage::kNothing;
  std::string confirmMode = "auto";
};

// The app's back end in its own home folder, talking JSON lines, with a fake
// notify-send that records its arguments, and a relay on loopback.
class Headless : public ::testing::Test {
 protected:
  explicit Headless(Start start = {}) : start_(std::move(start)) {}
  void SetUp() override;
  void TearDown() override;
  // The relay address that SetUp writes into the state file: the test
  // relay's, or what a suite puts in front of it.
  virtual std::string appRelayUrl() { return relay_->url(); }

  // Writes config.json before the app starts: this relay, auto mode.
  void writeInitialState(const std::string& relayUrl, const std::string& confirmMode = "auto");
  void startApp();
  // The usual start: a state file naming `relayUrl` (auto mode), the app
  // started, and its first status report taken, which must say connected.
  void startRegistered(const std::string& relayUrl, const std::string& confirmMode = "auto");
  void startRegistered() { startRegistered(relay_->url()); }
  // The environment the app runs in: this test's home folder, the fake
  // notify-send first on PATH.
  std::map<std::string, std::optional<std::string>> appEnv() const;
  std::filesystem::path dataDir() const { return home_ / ".config/Glimmerdock"; }

  Reply call(const std::string& method, const std::string& argsJson = "[]");
  boost::json::value callOk(const std::string& method, const std::string& argsJson = "[]");
  // Waits for the next event of that name (events before it are kept).
  std::optional<Event> waitEvent(const std::string& name, std::chrono::milliseconds timeout = 10s);
  // Every event received so far, in order, and forgets them.
  std::vector<Event> takeEvents();
  std::string sendRaw(const std::string& line);  // the next non-event line

  // Pairs a simulated phone named `phoneName`; its state goes to `statePath`.
  void pairPhone(const std::string& phoneName, const std::filesystem::path& statePath);
  // Runs `glimmerdock-phone send` with extra arguments to its end.
  testsupport::RunResult phoneSend(const std::filesystem::path& statePath,
                                   const std::vector<std::string>& extra);
  std::unique_ptr<testsupport::Subprocess> phoneSendInBackground(
      const std::filesystem::path& statePath, const std::vector<std::string>& extra);

  std::vector<std::string> picturesIn(const std::filesystem::path& folder) const;
  std::string notifications() const;
  // The record once it holds `calls` calls (or after a generous wait):
  // notifications are shown off the photo's way, after its acknowledgement.
  std::string notifications(std::size_t calls) const;
  std::string appLog() const { return app_->stderrText(); }
  std::string stateFile() const;

  testsupport::TempDir home_;
  // The simulated phone's state file.
  std::filesystem::path phone_ = home_ / "phone.json";
  std::filesystem::path destination_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<testsupport::Subprocess> app_;
  std::string receiverID_ = std::string(64, 'c');

 private:
  Start start_;
  // Reads one line of the app's output, if one comes in time.
  bool pump(std::chrono::milliseconds timeout);
  std::vector<Event> events_;
  std::vector<std::pair<long long, Reply>> replies_;
  std::vector<std::string> otherLines_;
  long long nextID_ = 1;
};

}  // namespace headlesstest
