// 8 MiB photos end to end: glimmerdock-phone seals and sends them, the relay
// passes them on, glimmerdock-headless (auto mode, pictures on the build's
// disk) opens, saves, records and acknowledges them; the phone's output
// stamps each acknowledgement. Rounds alternate a bare receiver in this
// process (HKDF key per photo, bare EVP AES-256-GCM, write and fsync of each
// file; see bare_receive.hpp) with one phone run, so that both meet the same
// load on the machine. The pipeline's rate is taken between the first and the
// last acknowledgement of each run; "ratio" is pipeline / baseline MiB/s.
//
// The phone takes its photos from a noise file ("generated:0") or makes the
// noise itself ("generated:1", glimmerdock-phone --generate, whose generator
// costs the phone tens of milliseconds per photo).
//
// The CPU time and page faults each process took per photo show where a
// 2-core machine's time goes; a photo path that falls back to fresh buffers
// shows at once as about 2,000 faults per 8 MiB. "app_cpu_ratio" is the app's
// CPU time per photo over the bare receiver's (decrypt, write, fsync).
// Memory: the app's VmRSS once started and paired (idle), then its VmHWM
// (reset to the idle level before the first photo) after the last round;
// "peak_per_photo" is (peak - idle) / 8 MiB. "rest_above_idle_MiB" is VmRSS
// above idle once the app has been quiet for longer than its idle release
// of message buffers.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/app/bare_receive.hpp"
#include "bench/app/bench_files.hpp"
#include "bench/app/headless_rig.hpp"
#include "bench/app/sealed_photo.hpp"
#include "bench/support/process_stats.hpp"
#include "internal/relayclient/conn.hpp"

namespace benchapp {
namespace {

constexpr std::size_t kPhotoSize = std::size_t{8} << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 4;
constexpr std::size_t kPhotosPerRun = 6;
constexpr std::size_t kBaselinePhotosPerRound = 3;

// What the rounds add up to.
struct Totals {
  double pipelineSeconds = 0;
  std::size_t steadyPhotos = 0;
  double baselineSeconds = 0;
  double baselineCpu = 0;
  std::int64_t baselineFaults = 0;
  std::size_t baselinePhotos = 0;
  std::size_t sentPhotos = 0;
  double appCpu = 0, relayCpu = 0, phoneCpu = 0;
  std::int64_t appFaults = 0, relayFaults = 0, phoneFaults = 0;
};

base::Status runRound(HeadlessRig& rig, const SealedPhoto& photo,
                      const std::filesystem::path& baselineFolder, std::size_t window,
                      HeadlessRig::PhotoSource source, Totals& totals) {
  auto baseline = bareReceive(photo, baselineFolder, kBaselinePhotosPerRound);
  if (!baseline) return std::unexpected(baseline.error());
  totals.baselineSeconds += baseline->seconds;
  totals.baselineCpu += baseline->cpuSeconds;
  totals.baselineFaults += baseline->pageFaults;
  totals.baselinePhotos += kBaselinePhotosPerRound;

  auto appBefore = benchsupport::processCpuSeconds(rig.appPid());
  auto relayBefore = benchsupport::processCpuSeconds(rig.relayPid());
  auto appFaultsBefore = benchsupport::processPageFaults(rig.appPid());
  auto relayFaultsBefore = benchsupport::processPageFaults(rig.relayPid());
  const double phoneBefore = benchsupport::endedChildrenCpuSeconds();
  const std::int64_t phoneFaultsBefore = benchsupport::endedChildrenPageFaults();
  auto run = rig.send(kPhotoSize, kPhotosPerRun, window, source);
  if (!run) return std::unexpected(run.error());
  auto appAfter = benchsupport::processCpuSeconds(rig.appPid());
  auto relayAfter = benchsupport::processCpuSeconds(rig.relayPid());
  auto appFaultsAfter = benchsupport::processPageFaults(rig.appPid());
  auto relayFaultsAfter = benchsupport::processPageFaults(rig.relayPid());
  if (!appBefore || !appAfter || !relayBefore || !relayAfter || !appFaultsBefore ||
      !appFaultsAfter || !relayFaultsBefore || !relayFaultsAfter) {
    return base::fail("cannot read the CPU times or page faults of the app or the relay");
  }
  totals.appFaults += *appFaultsAfter - *appFaultsBefore;
  totals.relayFaults += *relayFaultsAfter - *relayFaultsBefore;
  totals.phoneFaults += benchsupport::endedChildrenPageFaults() - phoneFaultsBefore;
  totals.pipelineSeconds += run->steadySeconds();
  totals.steadyPhotos += run->acks.size() - 1;
  totals.sentPhotos += run->acks.size();
  totals.appCpu += *appAfter - *appBefore;
  totals.relayCpu += *relayAfter - *relayBefore;
  totals.phoneCpu += benchsupport::endedChildrenCpuSeconds() - phoneBefore;
  rig.clearDestination();
  return {};
}

void BM_LargePhotosEndToEnd(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  const auto source =
      state.range(1) == 0 ? HeadlessRig::PhotoSource::kFile : HeadlessRig::PhotoSource::kGenerated;
  auto photo = sealPhoto(base::Bytes(32, 0x5a), "Bench Phone", kPhotoSize);
  if (!photo) return state.SkipWithError(photo.error().message.c_str());
  const auto folder = benchFolder("large-photos-" + std::to_string(state.range(0)) + "-" +
                                  std::to_string(state.range(1)));
  const auto baselineFolder = folder / "baseline";
  std::filesystem::create_directories(baselineFolder);
  auto rig = HeadlessRig::start(folder, 0);
  if (!rig) return state.SkipWithError(rig.error().message.c_str());
  const pid_t app = (*rig)->appPid();

  Totals totals;
  benchsupport::ProcessMemory idle, after, rest;
  for (auto _ : state) {
    // Let the pairing's connection and threads wind down before the idle look.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto idleRead = benchsupport::readProcessMemory(app);
    if (!idleRead) return state.SkipWithError(idleRead.error().message.c_str());
    idle = *idleRead;
    if (auto reset = benchsupport::resetPeakMemory(app); !reset) {
      return state.SkipWithError(reset.error().message.c_str());
    }
    for (int round = 0; round < kRounds; ++round) {
      if (auto ran = runRound(**rig, *photo, baselineFolder, window, source, totals); !ran) {
        return state.SkipWithError(ran.error().message.c_str());
      }
    }
    auto afterRead = benchsupport::readProcessMemory(app);
    if (!afterRead) return state.SkipWithError(afterRead.error().message.c_str());
    after = *afterRead;
    // Quiet for longer than the idle release of the message buffers.
    std::this_thread::sleep_for(relayclient::kMessageBuffersIdleRelease + std::chrono::seconds(1));
    auto restRead = benchsupport::readProcessMemory(app);
    if (!restRead) return state.SkipWithError(restRead.error().message.c_str());
    rest = *restRead;
    state.SetIterationTime(totals.pipelineSeconds);
  }
  const auto perSentPhoto = [&](double seconds) {
    return 1000 * seconds / static_cast<double>(totals.sentPhotos);
  };
  const double pipelineRate =
      static_cast<double>(totals.steadyPhotos * kPhotoSize) / kMiB / totals.pipelineSeconds;
  const double baselineRate =
      static_cast<double>(totals.baselinePhotos * kPhotoSize) / kMiB / totals.baselineSeconds;
  state.counters["MiB_per_s"] = pipelineRate;
  state.counters["baseline_MiB_per_s"] = baselineRate;
  state.counters["ratio"] = pipelineRate / baselineRate;
  state.counters["ms_per_photo"] =
      1000 * totals.pipelineSeconds / static_cast<double>(totals.steadyPhotos);
  state.counters["baseline_ms_per_photo"] =
      1000 * totals.baselineSeconds / static_cast<double>(totals.baselinePhotos);
  state.counters["app_cpu_ms_per_photo"] = perSentPhoto(totals.appCpu);
  state.counters["relay_cpu_ms_per_photo"] = perSentPhoto(totals.relayCpu);
  state.counters["phone_cpu_ms_per_photo"] = perSentPhoto(totals.phoneCpu);
  const double baselineCpuMs =
      1000 * totals.baselineCpu / static_cast<double>(totals.baselinePhotos);
  state.counters["baseline_cpu_ms_per_photo"] = baselineCpuMs;
  state.counters["app_cpu_ratio"] = perSentPhoto(totals.appCpu) / baselineCpuMs;
  const auto faultsPerPhoto = [&](std::int64_t faults, std::size_t photos) {
    return static_cast<double>(faults) / static_cast<double>(photos);
  };
  state.counters["app_faults_per_photo"] = faultsPerPhoto(totals.appFaults, totals.sentPhotos);
  state.counters["relay_faults_per_photo"] = faultsPerPhoto(totals.relayFaults, totals.sentPhotos);
  state.counters["phone_faults_per_photo"] = faultsPerPhoto(totals.phoneFaults, totals.sentPhotos);
  state.counters["baseline_faults_per_photo"] =
      faultsPerPhoto(totals.baselineFaults, totals.baselinePhotos);
  state.counters["idle_rss_MiB"] = static_cast<double>(idle.rssBytes) / kMiB;
  state.counters["peak_above_idle_MiB"] =
      static_cast<double>(after.peakBytes - idle.rssBytes) / kMiB;
  state.counters["peak_per_photo"] =
      static_cast<double>(after.peakBytes - idle.rssBytes) / static_cast<double>(kPhotoSize);
  state.counters["rss_after_MiB"] = static_cast<double>(after.rssBytes) / kMiB;
  state.counters["rest_above_idle_MiB"] = static_cast<double>(rest.rssBytes - idle.rssBytes) / kMiB;
  rig->reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LargePhotosEndToEnd)
    ->ArgNames({"window", "generated"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
