// The cost of many paired devices. Two apps run in this process, each started
// as the desktop starts it (HOME on a folder of its own with a written
// config.json, auto mode, pictures on the build's disk, a notify-send that
// exits 0, a relay address nobody answers): one with a single paired device,
// one with 50. The single device is the same as the last of the 50, and every
// photo is sealed with its secret. Rounds time a photo from App::receive until
// App::waitRecorded returns, rotating the order, for:
//   one_device_ms     the single device's app;
//   fifty_devices_ms  the 50 devices' app, the header naming the last device;
//   fifty_no_name_ms  the same, the header naming no stored device, so every
//                     other secret is tried first (the worst case).
// Medians; "ratio" is fifty / one (target at most 1.3), "no_name_ratio" is
// fifty_no_name / one. That covers the whole photo: decryption, file,
// history entry, notification and the (failing, unconnected) ack.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "bench/app/bench_files.hpp"
#include "bench/app/sealed_photo.hpp"
#include "bench/app/started_app.hpp"

namespace benchapp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kManyDevices = 50;
// Small photos take a few milliseconds each, so more rounds steady the median.
int roundsFor(std::size_t photoSize) { return photoSize <= (std::size_t{1} << 20) ? 60 : 20; }

void BM_ManyDevices(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const store::Device last = pairedDevice(kManyDevices);
  auto named = sealPhoto(last.SharedSecret, last.Name, size);
  auto unnamed = sealPhoto(last.SharedSecret, "Unknown Phone", size);
  if (!named || !unnamed) return state.SkipWithError("sealing the photos failed");
  const std::array<base::ByteView, 3> frames{named->frame, named->frame, unnamed->frame};

  const fs::path folder = benchFolder("many-devices-" + std::to_string(size));
  const char* path = std::getenv("PATH");
  if (auto written = writeFakeNotifySend(folder / "bin"); !written) {
    return state.SkipWithError(written.error().message.c_str());
  }
  ScopedEnv fakeNotifySend("PATH",
                           (folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  std::vector<store::Device> devices;
  for (int n = 1; n <= kManyDevices; ++n) devices.push_back(pairedDevice(n));
  auto one = StartedApp::start(folder / "one", {last});
  auto fifty = StartedApp::start(folder / "fifty", devices);
  if (!one) return state.SkipWithError(one.error().message.c_str());
  if (!fifty) return state.SkipWithError(fifty.error().message.c_str());
  const std::array<StartedApp*, 3> apps{one->get(), fifty->get(), fifty->get()};

  const int rounds = roundsFor(size);
  std::array<std::vector<double>, 3> seconds;
  for (auto _ : state) {
    // Each photo's acknowledgement fails (no relay) with a log line; keep
    // those out of the report.
    StderrToFile quiet(folder / "app-log.txt");
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        const int which = (round + k) % 3;
        seconds[which].push_back(apps[which]->secondsToHandle(frames[which]));
      }
    }
    state.SetIterationTime(mean(seconds[1]) * rounds);
  }
  const std::size_t expected = seconds[0].size();
  if ((*one)->pictures() != expected || (*fifty)->pictures() != 2 * expected) {
    return state.SkipWithError("not every photo was saved; see app-log.txt");
  }
  const double oneMs = 1000 * median(seconds[0]);
  const double fiftyMs = 1000 * median(seconds[1]);
  const double noNameMs = 1000 * median(seconds[2]);
  state.counters["one_device_ms"] = oneMs;
  state.counters["fifty_devices_ms"] = fiftyMs;
  state.counters["fifty_no_name_ms"] = noNameMs;
  state.counters["ratio"] = fiftyMs / oneMs;
  state.counters["no_name_ratio"] = noNameMs / oneMs;
  one->reset();
  fifty->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_ManyDevices)
    ->ArgName("bytes")
    ->Arg(100 * 1024)
    ->Arg(8 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
