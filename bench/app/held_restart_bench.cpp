// Start-up with photos waiting for review. Two homes on the build's disk,
// each with a state file that pairs one device and a relay address nobody
// answers: one with no photo waiting, one with 200 photos of 8 MiB waiting
// (their frames written by the app's own HeldSpool, sealed under the
// device's secret). Rounds alternate the two, so that both meet the same load
// on the machine: each starts glimmerdock-headless, asks ListPendingPhotos at
// once and stops the clock when the answer comes (a start-up restores the
// queue before it answers).
//   none_ms      median start-up to the answer, no photo waiting;
//   waiting_ms   the same with the 200 photos waiting;
//   extra_ms     waiting_ms - none_ms (goal: at most 2,000).
// The frames were just written, so most of them are in the page cache; the
// restore reads only each frame's header, so a cold cache adds a seek per
// photo rather than 8 MiB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/held_spool.hpp"
#include "bench/app/bench_files.hpp"
#include "bench/app/sealed_photo.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/support/subprocess.hpp"

namespace benchapp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWaitingPhotos = 200;
constexpr std::size_t kPhotoSize = std::size_t{8} << 20;
constexpr int kRounds = 5;

const store::Device kDevice{.ID = "00000000000000000000000000000001",
                            .Name = "Bench Phone",
                            .SharedSecret = base::Bytes(32, 0x42),
                            .PairedAt = base::Time::now(),
                            .Sealing = "glimmerdock-photo-v1"};

base::Status writeHome(const fs::path& home, int waiting) {
  const fs::path data = home / ".config/Glimmerdock";
  const store::Settings settings{.DestinationFolder = (home / "pictures").string(),
                                 .ConfirmMode = "manual",
                                 .RelayAddress = "ws://127.0.0.1:1/ws"};
  if (auto written = writeStateFile(data, std::string(64, 'b'), {kDevice}, settings, {});
      !written) {
    return written;
  }
  auto spool = app::HeldSpool::open((data / app::kHeldFolderName).string());
  if (!spool) return std::unexpected(spool.error());
  for (int i = 0; i < waiting; ++i) {
    auto photo = sealPhoto(kDevice.SharedSecret, kDevice.Name, kPhotoSize);
    if (!photo) return std::unexpected(photo.error());
    auto header = photoframe::DecodeHeader(photo->frame);
    if (!header) return std::unexpected(header.error());
    auto added = (*spool)->add(kDevice.ID, *header, static_cast<std::int64_t>(kPhotoSize),
                               photo->frame, {.minFreeBytes = 0});
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

// Starts the app in `home` and times it to its answer to ListPendingPhotos;
// fails unless the answer lists `expected` photos.
base::Result<double> secondsToFirstList(const fs::path& home, std::size_t expected) {
  const char* path = std::getenv("PATH");
  const auto start = Clock::now();
  testsupport::Subprocess app(
      {{HEADLESS_BINARY},
       {{"HOME", home.string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"PATH", (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
       false});
  app.writeLine(R"({"id":1,"method":"ListPendingPhotos","args":[]})");
  std::optional<double> seconds;
  std::size_t listed = 0;
  while (auto line = app.readLine(std::chrono::seconds(60))) {
    auto reply = wire::parseJson(*line);
    if (!reply || !reply->is_object()) continue;
    const auto* id = reply->as_object().if_contains("id");
    if (id == nullptr || !id->is_int64() || id->as_int64() != 1) continue;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (const auto* result = reply->as_object().if_contains("result");
        result && result->is_array()) {
      listed = result->as_array().size();
    }
    break;
  }
  app.closeStdin();
  const int status = app.wait();
  if (!seconds) return base::fail("no answer to ListPendingPhotos: " + app.stderrText());
  if (status != 0) return base::fail("the app ended with " + std::to_string(status));
  if (listed != expected) {
    return base::fail("listed " + std::to_string(listed) + " photos, not " +
                      std::to_string(expected));
  }
  return *seconds;
}

void BM_StartupWithPhotosWaiting(benchmark::State& state) {
  const fs::path folder = benchFolder("held-restart");
  const fs::path none = folder / "none";
  const fs::path waiting = folder / "waiting";
  for (const auto& home : {none, waiting}) {
    if (auto written = writeFakeNotifySend(home / "bin"); !written) {
      return state.SkipWithError(written.error().message.c_str());
    }
  }
  if (auto written = writeHome(none, 0); !written) {
    return state.SkipWithError(written.error().message.c_str());
  }
  if (auto written = writeHome(waiting, kWaitingPhotos); !written) {
    return state.SkipWithError(written.error().message.c_str());
  }
  std::vector<double> noneSeconds, waitingSeconds;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Alternating which goes first in a round keeps a trend in the load
      // from favouring either.
      for (int k = 0; k < 2; ++k) {
        const bool withPhotos = (round + k) % 2 == 1;
        auto seconds =
            secondsToFirstList(withPhotos ? waiting : none, withPhotos ? kWaitingPhotos : 0);
        if (!seconds) return state.SkipWithError(seconds.error().message.c_str());
        (withPhotos ? waitingSeconds : noneSeconds).push_back(*seconds);
      }
    }
    state.SetIterationTime(mean(waitingSeconds) * kRounds);
  }
  const double noneMs = 1000 * median(noneSeconds);
  const double waitingMs = 1000 * median(waitingSeconds);
  state.counters["none_ms"] = noneMs;
  state.counters["waiting_ms"] = waitingMs;
  state.counters["extra_ms"] = waitingMs - noneMs;
  fs::remove_all(folder);
}
BENCHMARK(BM_StartupWithPhotosWaiting)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
