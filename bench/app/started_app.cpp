/*
 * Runs an app::App inside the benchmark process on a prepared home folder and feeds it photo
 * messages. start() writes the state file first, because the app's startup reads its devices from
 * there. Messages then go in through receive() in frames from one buffer pool, and waitRecorded()
 * ends each run.
 */
#include "bench/app/started_app.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/app/bench_files.hpp"
#include "bench/app/sealed_photo.hpp"

namespace benchapp {

namespace fs = std::filesystem;

store::Device pairedDevice(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "Phone %02d", n);
  char id[40];
  // Zero-padded hex, while the name is decimal: n = 10 gives "Phone 10" and an id of thirty zeros
  // followed by "0a".
  std::snprintf(id, sizeof id, "%032x", n);
  return {.ID = id,
          .Name = name,
          .SharedSecret = base::Bytes(32, static_cast<std::uint8_t>(n)),
          .PairedAt = base::Time::now()};
}

base::Result<std::unique_ptr<StartedApp>> StartedApp::start(
    const fs::path& home, const std::vector<store::Device>& devices) {
  const store::Settings settings{.DestinationFolder = (home / "pictures").string(),
                                 .ConfirmMode = "auto",
                                 .RelayAddress = "ws://127.0.0.1:1/ws"};
  if (auto written = writeStateFile(home / ".config/Glimmerdock", std::string(64, 'b'), devices,
                                    settings, sampleLog(500));
      !written) {
    return std::unexpected(written.error());
  }
  std::unique_ptr<StartedApp> started(new StartedApp(home));
  {
    // Start-up finds the data folder through these; nothing reads them later.
    ScopedEnv homeFolder("HOME", home.string());
    // By the XDG convention a set value would take the place of HOME/.config, where the state file
    // was just written.
    ScopedEnv configFolder("XDG_CONFIG_HOME", std::nullopt);
    started->app_->startup(started->context_);
  }
  // No result is taken from startup, so the device count shows whether the state file was loaded.
  if (started->app_->ListDevices().size() != devices.size()) {
    return base::fail("the app did not load its " + std::to_string(devices.size()) + " devices");
  }
  return started;
}

StartedApp::StartedApp(fs::path home)
    : home_(std::move(home)),
      context_(std::make_shared<relayclient::Context>()),
      app_(std::make_unique<app::App>(app::Host{[](auto, auto) {}, nullptr})) {}

StartedApp::~StartedApp() {
  context_->cancel();
  // Members are destroyed in reverse order, so without this reset pool_ would be released before
  // the app.
  app_.reset();
}

double StartedApp::secondsToHandle(base::ByteView message) {
  // The app takes the frame and decrypts the photo where it lies; the copy
  // stands for the connection's read, and is not timed.
  relayclient::Frame frame = receivedFrame(*pool_, message);
  const auto start = std::chrono::steady_clock::now();
  app_->receive(std::move(frame));
  app_->waitRecorded();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void StartedApp::handleAll(const std::vector<base::ByteView>& messages) {
  // With no wait in between, photos that come together can share one history write.
  for (base::ByteView message : messages) app_->receive(receivedFrame(*pool_, message));
  app_->waitRecorded();
}

std::size_t StartedApp::pictures() const {
  std::size_t count = 0;
  // Throws if the folder does not exist; subfolders are not searched.
  for (const auto& entry : fs::directory_iterator(home_ / "pictures")) {
    if (entry.path().extension() == ".jpg") ++count;
  }
  return count;
}

}  // namespace benchapp
