/*
 * Runs the relay, the app and the simulated phone as child processes and drives them for the
 * tests. The app speaks JSON lines: call and sendRaw write one, and pump reads one back and sorts
 * it into a queue of events, replies or other lines, from which the waiting methods take what they
 * need. The queues fill only while one of those methods runs pump. SetUp starts the relay before
 * the app, because the state file has to name the relay's URL.
 */
#include "tests/headless/headless_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <thread>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"

namespace headlesstest {

namespace fs = std::filesystem;

Relay::Relay(const std::string& listen, std::vector<std::string> extra) {
  std::vector<std::string> argv{RELAY_BINARY, "--listen", listen};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The relay's first output line is its URL. With the default port 0 the system picks the port,
  // so the URL can only be learned from the process.
  process_ = std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{std::move(argv), {}, true});
  auto url = process_->readLine(10s);
  if (!url) throw std::runtime_error("relay did not start");
  url_ = *url;
}

std::string Relay::listenAddress() const {
  // "ws://127.0.0.1:PORT/ws" -> "127.0.0.1:PORT"
  const std::size_t start = url_.find("//") + 2;
  return url_.substr(start, url_.find('/', start) - start);
}

void Relay::stop() { process_->signalAndWait(SIGTERM); }

void Headless::SetUp() {
  destination_ = home_ / "Pictures/Glimmerdock";
  fs::create_directories(home_ / "bin");
  // Each call becomes one line with a bar after every argument: "notify-send a b" records "a|b|".
  // notifications(calls) counts these line ends.
  testsupport::writeScript(home_ / "bin/notify-send",
                           "printf '%s|' \"$@\" >> \"" + (home_ / "notify.log").string() +
                               "\"\necho >> \"" + (home_ / "notify.log").string() + "\"\n");
  relay_ = std::make_unique<Relay>();
  using Stage = Start::Stage;
  switch (start_.stage) {
    case Stage::kNothing:
      return;
    case Stage::kStarted:
      writeInitialState(appRelayUrl(), start_.confirmMode);
      startApp();
      return;
    case Stage::kRegistered:
    case Stage::kPaired:
      startRegistered(appRelayUrl(), start_.confirmMode);
      // A failed ASSERT in startRegistered returns only from that method, so the failure has to be
      // checked here before pairing.
      if (HasFatalFailure() || start_.stage == Stage::kRegistered) return;
      pairPhone("Test Phone", phone_);
      takeEvents();
      return;
  }
}

void Headless::TearDown() {
  if (app_) {
    app_->closeStdin();
    const int status = app_->wait();
    EXPECT_EQ(status, 0) << app_->stderrText();
  }
}

void Headless::writeInitialState(const std::string& relayUrl, const std::string& confirmMode) {
  fs::create_directories(home_ / ".config/Glimmerdock");
  // The values go in without JSON escaping, so they must hold no quotes or backslashes. An
  // existing file is overwritten, pairings and log included. The temporary stream closes at the
  // end of the statement, so the file is complete before startApp.
  std::ofstream(home_ / ".config/Glimmerdock/config.json")
      << R"({"receiverId":")" << receiverID_
      << R"(","devices":[],"settings":{"destinationFolder":")" << destination_.string()
      << R"(","confirmMode":")" << confirmMode << R"(","relayAddress":")" << relayUrl
      << R"("},"log":[]})";
}

std::map<std::string, std::optional<std::string>> Headless::appEnv() const {
  const char* path = std::getenv("PATH");
  return {{"HOME", home_.path().string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          // No session bus: notifications go to the fake notify-send.
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", std::nullopt},
          // No desktop applications or MIME types: a saved photo opened goes
          // to xdg-open, a fake one when a test puts it in bin/.
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_DATA_DIRS", (home_ / "no-desktop").string()},
          {"PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

void Headless::startApp() {
  // The new process starts before the assignment drops the old one, so a restart has to end the
  // old app first. The queues and nextID_ carry over: events already read from the old app stay,
  // and call IDs do not repeat.
  app_ = std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{{HEADLESS_BINARY}, appEnv(), false});
}

void Headless::startRegistered(const std::string& relayUrl, const std::string& confirmMode) {
  writeInitialState(relayUrl, confirmMode);
  startApp();
  auto up = waitEvent("relay:status");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->payload, boost::json::value(true));
}

bool Headless::pump(std::chrono::milliseconds timeout) {
  auto line = app_->readLine(timeout);
  if (!line) return false;
  auto value = wire::parseJson(*line);
  if (!value || !value->is_object()) {
    otherLines_.push_back(*line);
    return true;
  }
  const auto& object = value->get_object();
  if (const auto* event = object.if_contains("event")) {
    const auto& payload = object.at("payload").as_array();
    // Only the first payload element is kept: {"event":"relay:status","payload":[true]} becomes
    // "relay:status" with true, and an empty array becomes null.
    events_.push_back(
        {std::string(event->as_string()), payload.empty() ? boost::json::value() : payload[0]});
    return true;
  }
  const auto& id = object.at("id");
  // call sends integer IDs only, so a reply with another kind of ID can only answer a sendRaw line
  // and is kept as text.
  if (!id.is_int64()) {
    otherLines_.push_back(*line);
    return true;
  }
  Reply reply;
  if (const auto* error = object.if_contains("error")) {
    reply.error = std::string(error->as_string());
  } else {
    reply.result = object.at("result");
  }
  replies_.emplace_back(id.as_int64(), std::move(reply));
  return true;
}

Reply Headless::call(const std::string& method, const std::string& argsJson) {
  const long long id = nextID_++;
  app_->writeLine(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" +
                  argsJson + "}");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Replies are matched by ID, so one to another call stays queued, as do events read meanwhile.
    auto found = std::find_if(replies_.begin(), replies_.end(),
                              [&](const auto& r) { return r.first == id; });
    if (found != replies_.end()) {
      Reply reply = std::move(found->second);
      replies_.erase(found);
      return reply;
    }
    pump(100ms);
  }
  ADD_FAILURE() << "no reply to " << method << "\n" << app_->stderrText();
  return Reply{{}, "no reply"};
}

boost::json::value Headless::callOk(const std::string& method, const std::string& argsJson) {
  Reply reply = call(method, argsJson);
  // The message, and with it *reply.error, is evaluated only when the check fails. The caller then
  // gets a null result.
  EXPECT_FALSE(reply.error) << method << ": " << *reply.error;
  return reply.result;
}

std::optional<Event> Headless::waitEvent(const std::string& name,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto found = std::find_if(events_.begin(), events_.end(),
                              [&](const Event& e) { return e.name == name; });
    if (found != events_.end()) {
      Event event = std::move(*found);
      // Events queued before the match are dropped with it: waiting for B in A, B, C leaves C. So
      // a test must wait for events in the order they come. A timeout drops nothing.
      events_.erase(events_.begin(), found + 1);
      return event;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(50ms);
  }
}

std::vector<Event> Headless::takeEvents() {
  // Reads until no line has come for 200 ms, so events still on their way are included.
  while (pump(200ms)) {
  }
  std::vector<Event> taken;
  taken.swap(events_);
  return taken;
}

std::string Headless::sendRaw(const std::string& line) {
  app_->writeLine(line);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (otherLines_.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::size_t before = replies_.size();
    pump(100ms);
    // pump adds at most one reply, so a grown queue means the last one is new.
    if (replies_.size() > before) {
      // A reply to a raw line: hand it back as text.
      auto [id, reply] = replies_.back();
      replies_.pop_back();
      return reply.error ? "error:" + *reply.error
                         : "result:" + boost::json::serialize(reply.result);
    }
  }
  if (otherLines_.empty()) return "";
  std::string other = otherLines_.front();
  otherLines_.erase(otherLines_.begin());
  return other;
}

void Headless::pairPhone(const std::string& phoneName, const fs::path& statePath) {
  auto info = callOk("StartPairing", R"(["Test Desk"])");
  ASSERT_TRUE(info.is_object());
  auto png = wire::base64Decode(std::string(info.at("qrCodePngBase64").as_string()));
  ASSERT_TRUE(png);
  const fs::path pngPath = home_ / "qr.png";
  // The temporary stream is closed at the end of this statement, so the phone finds the whole
  // image.
  std::ofstream(pngPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  auto result = testsupport::runToEnd({PHONE_BINARY, "pair", "--qr-png", pngPath.string(), "--name",
                                       phoneName, "--state", statePath.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "paired with Test Desk\n");
  // The order matters, since waitEvent drops what came before its match.
  ASSERT_TRUE(waitEvent("pairing:peer_joined"));
  ASSERT_TRUE(waitEvent("pairing:paired"));
}

testsupport::RunResult Headless::phoneSend(const fs::path& statePath,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv{PHONE_BINARY, "send", "--state", statePath.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testsupport::runToEnd(argv);
}

// For a phone that must still be running while the test acts, as when its photos wait for a
// decision.
std::unique_ptr<testsupport::Subprocess> Headless::phoneSendInBackground(
    const fs::path& statePath, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{PHONE_BINARY, "send", "--state", statePath.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{argv, {}, false});
}

std::vector<std::string> Headless::picturesIn(const fs::path& folder) const {
  std::vector<std::string> names;
  // A folder that does not exist counts as empty.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Headless::notifications() const {
  return fs::exists(home_ / "notify.log") ? testsupport::readFile(home_ / "notify.log") : "";
}

std::string Headless::notifications(std::size_t calls) const {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string log = notifications();
  // After 20 seconds the record is returned as it stands, so the caller's own check reports what
  // is missing.
  while (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) < calls &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    log = notifications();
  }
  return log;
}

std::string Headless::stateFile() const {
  return testsupport::readFile(home_ / ".config/Glimmerdock/config.json");
}

}  // namespace headlesstest
