/*
 * Runs the relay, the headless app and the phone program as real processes and times photos sent
 * through them. start launches the relay, writes the app's state file with the relay's URL, starts
 * the app and then pairs the phone; after that send can be called repeatedly. The app is driven by
 * JSON lines, with replies and events mixed on one output, so a reader that looks for one line
 * uses up those before it.
 */
#include "bench/app/headless_rig.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "bench/app/bench_files.hpp"
#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"

namespace benchapp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double SendRun::steadySeconds() const {
  // Measures from the first acknowledgement to the last, which leaves out the phone's start. Five
  // acknowledgements span four photos' worth of time, so a rate divides by one less than their
  // number. Needs at least one entry.
  return std::chrono::duration<double>(acks.back() - acks.front()).count();
}

base::Result<std::unique_ptr<HeadlessRig>> HeadlessRig::start(const fs::path& folder,
                                                              int logEntries) {
  return start(folder, sampleLog(logEntries));
}

base::Result<std::unique_ptr<HeadlessRig>> HeadlessRig::start(
    const fs::path& folder, std::vector<store::LogEntry> log,
    const std::vector<std::string>& relayArgs) {
  // Owned from the start, so that if launch or pair fails, the destructor stops the processes
  // already running.
  std::unique_ptr<HeadlessRig> rig(new HeadlessRig());
  try {
    if (auto launched = rig->launch(folder, std::move(log), relayArgs); !launched) {
      return std::unexpected(launched.error());
    }
    if (auto paired = rig->pair(); !paired) return std::unexpected(paired.error());
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return rig;
}

HeadlessRig::~HeadlessRig() {
  // Either process may be missing after a failed launch. The app is ended first, by closing its
  // input, and the relay after it, so the app does not lose its relay while it shuts down.
  if (app_) {
    app_->closeStdin();
    app_->wait();
  }
  if (relay_) relay_->signalAndWait(SIGTERM);
}

base::Status HeadlessRig::launch(const fs::path& folder, std::vector<store::LogEntry> log,
                                 const std::vector<std::string>& relayArgs) {
  home_ = folder / "home";
  destination_ = folder / "pictures";
  phoneState_ = folder / "phone.json";
  if (auto written = writeFakeNotifySend(home_ / "bin"); !written) return written;

  // Port 0 lets the system pick a free port. The real one is known only from the URL the relay
  // prints, so the relay must be up before the app's settings can be written.
  std::vector<std::string> relayArgv{RELAY_BINARY, "--listen", "127.0.0.1:0"};
  relayArgv.insert(relayArgv.end(), relayArgs.begin(), relayArgs.end());
  relay_ = std::make_unique<testsupport::Subprocess>(
      testsupport::Subprocess::Options{std::move(relayArgv), {}, false});
  auto url = relay_->readLine(10s);
  if (!url) return base::fail("glimmerdock-relay printed no URL: " + relay_->stderrText());
  relayURL_ = *url;

  const store::Settings settings{
      .DestinationFolder = destination_.string(), .ConfirmMode = "auto", .RelayAddress = *url};
  // Goes under .config in the home folder because XDG_CONFIG_HOME is removed for the app below,
  // and it must be there before the app starts.
  if (auto written = writeStateFile(home_ / ".config/Glimmerdock", receiverID_, {}, settings,
                                    log);
      !written) {
    return written;
  }

  // The fake notify-send's folder is put in front of the caller's PATH, so it is found before an
  // installed one while other programs are still found.
  const char* path = std::getenv("PATH");
  app_ = std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{
      {HEADLESS_BINARY},
      {{"HOME", home_.string()},
       {"XDG_CONFIG_HOME", std::nullopt},
       // No session bus: notifications go to the fake notify-send.
       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
       {"XDG_RUNTIME_DIR", std::nullopt},
       {"PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
      false});
  // The receiver reports true once it is registered with the relay.
  while (true) {
    // A false status is passed over and the wait begins again, with a new limit of 15 seconds for
    // each event.
    auto up = waitEvent("relay:status", 15s);
    if (!up) return std::unexpected(up.error());
    if (up->is_bool() && up->get_bool()) return {};
  }
}

base::Status HeadlessRig::pair() {
  // The reply must come first, since it carries the QR image that the phone reads.
  auto info = call("StartPairing", R"(["Bench Desk"])");
  if (!info) return std::unexpected(info.error());
  const auto* png64 =
      info->is_object() ? info->get_object().if_contains("qrCodePngBase64") : nullptr;
  if (png64 == nullptr || !png64->is_string()) return base::fail("StartPairing: no QR image");
  auto png = wire::base64Decode(std::string(png64->get_string()));
  if (!png) return std::unexpected(png.error());
  const fs::path pngPath = home_ / "qr.png";
  // The stream is a temporary, closed at the end of this statement, so the image is written out
  // before the phone opens it.
  std::ofstream(pngPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  auto paired = testsupport::runToEnd({PHONE_BINARY, "pair", "--qr-png", pngPath.string(), "--name",
                                       "Bench Phone", "--state", phoneState_.string()});
  if (paired.status != 0) return base::fail("glimmerdock-phone pair: " + paired.err);
  // The phone starts only after the StartPairing reply has been read, so call cannot have
  // swallowed this event while it looked for its reply.
  if (auto done = waitEvent("pairing:paired", 15s); !done) return std::unexpected(done.error());
  return {};
}

base::Result<wire::JsonValue> HeadlessRig::waitEvent(const std::string& name,
                                                     std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Short reads let the loop check its deadline while the app is silent. Lines that do not match
    // are dropped, so events have to be awaited in the order they come.
    auto line = app_->readLine(100ms);
    if (!line) continue;
    auto value = wire::parseJson(*line);
    if (!value || !value->is_object()) continue;
    const auto& object = value->get_object();
    const auto* event = object.if_contains("event");
    if (event == nullptr || !event->is_string() || event->get_string() != name) continue;
    const auto* payload = object.if_contains("payload");
    if (payload == nullptr || !payload->is_array() || payload->get_array().empty()) {
      // An event without a payload still counts as arrived and gives JSON null.
      return wire::JsonValue();
    }
    return payload->get_array()[0];
  }
  return base::fail("no \"" + name + "\" event from glimmerdock-headless: " + app_->stderrText());
}

base::Result<wire::JsonValue> HeadlessRig::call(const std::string& method,
                                                const std::string& argsJson) {
  // Held from the request to its reply, so that two callers cannot read each other's replies.
  std::lock_guard lock(appIO_);
  const long long id = nextID_++;
  // The arguments are pasted in as they are, so argsJson must already be a JSON array:
  // StartPairing with ["Bench Desk"] sends {"id":N,"method":"StartPairing","args":["Bench Desk"]}.
  app_->writeLine(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" +
                  argsJson + "}");
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    auto line = app_->readLine(100ms);
    if (!line) continue;
    auto value = wire::parseJson(*line);
    if (!value || !value->is_object()) continue;
    const auto& object = value->get_object();
    const auto* replyID = object.if_contains("id");
    // Events carry no matching id and are dropped here, as are replies to other requests.
    if (replyID == nullptr || !replyID->is_int64() || replyID->get_int64() != id) continue;
    if (const auto* error = object.if_contains("error")) {
      return base::fail(method + ": " + std::string(error->as_string()));
    }
    return object.at("result");
  }
  return base::fail("no reply to " + method + ": " + app_->stderrText());
}

void HeadlessRig::drainOutput() {
  std::lock_guard lock(appIO_);
  // Takes what is ready now and stops at the first empty read, without waiting for more.
  while (app_->readLine(0ms)) {
  }
}

base::Result<SendRun> HeadlessRig::send(std::size_t photoBytes, std::size_t count,
                                        std::size_t window, PhotoSource source,
                                        const std::function<void(std::size_t)>& onAck) {
  // A single acknowledgement would be both first and last, and steadySeconds would give zero.
  if (count < 2) return base::fail("a steady rate needs at least two photos");
  std::vector<std::string> argv{PHONE_BINARY,         "send",     "--state",
                                phoneState_.string(), "--window", std::to_string(window)};
  if (source == PhotoSource::kGenerated) {
    argv.insert(argv.end(),
                {"--generate", std::to_string(photoBytes), "--count", std::to_string(count)});
  } else {
    const fs::path file = home_ / ("noise-" + std::to_string(photoBytes) + ".jpg");
    // Made once for each size and used again by later runs, so only the first pays for writing it.
    if (!fs::exists(file)) {
      if (auto written = writeNoiseFile(file, photoBytes); !written) {
        return std::unexpected(written.error());
      }
      ::sync();  // so that its write-back does not fall on the timed run
    }
    // The same path is given `count` times, so one file serves as all the photos.
    argv.insert(argv.end(), count, file.string());
  }
  try {
    SendRun run;
    std::string unexpected;
    testsupport::Subprocess phone({argv, {}, false});
    phone.closeStdin();
    // The 60 seconds apply to each line, not to the whole run.
    while (auto line = phone.readLine(60s)) {
      if (line->starts_with("ack received ")) {
        // The time is taken before onAck runs, so the callback's own work does not count towards
        // this acknowledgement.
        run.acks.push_back(Clock::now());
        if (onAck) onAck(run.acks.size());
      } else {
        unexpected += *line + "\n";
      }
    }
    const int status = phone.wait();
    // Clears out the events of this run, so that a later wait does not take an old one for its
    // own.
    drainOutput();
    // Both the exit status and the number of acknowledgements must be right. Other lines from the
    // phone do not fail the run by themselves; they only go into the message.
    if (status != 0 || run.acks.size() != count) {
      return base::fail("glimmerdock-phone send ended with status " + std::to_string(status) +
                        " after " + std::to_string(run.acks.size()) +
                        " acknowledgements: " + unexpected + phone.stderrText());
    }
    return run;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

void HeadlessRig::clearDestination() {
  std::error_code ignored;
  // If the folder does not exist, the error code form gives an empty range and the loop does
  // nothing.
  for (const auto& entry : fs::directory_iterator(destination_, ignored)) {
    fs::remove(entry.path(), ignored);
  }
  // The removals' journal work would otherwise fall on whatever is timed next.
  ::sync();
}

}  // namespace benchapp
