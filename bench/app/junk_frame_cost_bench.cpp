// What a frame no paired device opens costs the desktop: the app's CPU per
// junk frame of 1 KiB, against the least any receiver must spend on one
// (read the header, decode the nonce, and one AES-GCM open that fails, with
// its key derivation). One paired device; each junk frame is sealed under a
// secret nobody paired.
//   app_cpu_us_per_frame   the whole process's CPU (every thread) per frame:
//                          decoding, the failed open, the log line, the
//                          history entry and its event;
//   bare_cpu_us_per_frame  the same frames read and opened on this thread;
//   ratio                  app / bare (goal: at most 2).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <vector>

#include "bench/app/bench_files.hpp"
#include "bench/app/sealed_photo.hpp"
#include "bench/app/started_app.hpp"
#include "bench/support/process_stats.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/base64.hpp"

namespace benchapp {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrames = 10000;
constexpr std::size_t kJunkSize = 1024;
// Frames handed over together, as a flood keeps the connection's queue full.
constexpr std::size_t kBurst = 256;

// CPU time of the whole process so far (every thread), to the microsecond.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The bare cost of refusing `frames` on this thread.
base::Result<double> bareCpuSeconds(std::vector<base::Bytes>& frames, base::ByteView secret) {
  const double start = benchsupport::threadCpuSeconds();
  for (base::Bytes& frame : frames) {
    auto decoded = photoframe::Decode(frame);
    if (!decoded) return std::unexpected(decoded.error());
    auto nonce = wire::base64Decode(decoded->Header.Nonce);
    if (!nonce) return std::unexpected(nonce.error());
    const auto at = static_cast<std::size_t>(decoded->Ciphertext.data() - frame.data());
    // A failed open leaves the ciphertext as it was, so the frame serves again.
    auto opened =
        crypto::DecryptInPlace(secret, *nonce, std::span<std::uint8_t>(frame).subspan(at));
    if (opened) return base::fail("a junk frame opened");
  }
  return benchsupport::threadCpuSeconds() - start;
}

void BM_JunkFrameCost(benchmark::State& state) {
  const store::Device paired = pairedDevice(1);
  std::vector<base::Bytes> frames;
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto junk = sealPhoto(pairedDevice(2).SharedSecret, paired.Name, kJunkSize);
    if (!junk) return state.SkipWithError(junk.error().message.c_str());
    frames.push_back(std::move(junk->frame));
  }
  const fs::path folder = benchFolder("junk-frame-cost");
  auto started = StartedApp::start(folder / "app", {paired});
  if (!started) return state.SkipWithError(started.error().message.c_str());

  double appSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    // Each frame leaves a log line; keep them out of the report.
    StderrToFile quiet(folder / "app-log.txt");
    auto bare = bareCpuSeconds(frames, paired.SharedSecret);
    if (!bare) return state.SkipWithError(bare.error().message.c_str());
    bareSeconds = *bare;
    const double before = processCpuSeconds();
    for (std::size_t at = 0; at < frames.size(); at += kBurst) {
      std::vector<base::ByteView> burst;
      for (std::size_t i = at; i < frames.size() && i < at + kBurst; ++i) burst.push_back(frames[i]);
      (*started)->handleAll(burst);
    }
    appSeconds = processCpuSeconds() - before;
    state.SetIterationTime(appSeconds);
  }
  const double frameCount = static_cast<double>(frames.size());
  state.counters["app_cpu_us_per_frame"] = 1e6 * appSeconds / frameCount;
  state.counters["bare_cpu_us_per_frame"] = 1e6 * bareSeconds / frameCount;
  state.counters["ratio"] = appSeconds / bareSeconds;
  state.counters["load"] = benchsupport::loadAverage();
  started->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_JunkFrameCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
