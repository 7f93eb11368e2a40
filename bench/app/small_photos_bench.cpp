// 100 KiB photos. End to end (phone with a window of 4, relay, headless app in
// auto mode with a full 500-entry history, pictures on the build's disk):
// photos per second between the first and the last acknowledgement of each
// phone run, against the bare receiver of bare_receive.hpp run in this
// process in alternating rounds.
//
// In the same rounds, in this process, the time per photo of each building
// block the app runs for it:
//   decrypt_ms  photoframe::Decode, the nonce's Base64 and crypto::DecryptInPlace
//               on the frame in a pooled buffer, as the app gets it from its
//               connection;
//   file_ms     app::writeNewPhotoFile (temporary file, write, fsync, rename,
//               fsync of the folder);
//   state_ms    Store::AppendLogEntry on a full 500-entry history, one write
//               per photo (the app's photos that come together share one);
//   notify_ms   notify::Show with a notify-send that exits 0 at once; shown
//               by a worker of its own, off the photo's way, so not a part.
// "parts_share" is the sum of the first three over the end-to-end time per
// photo; the rest is the relay, the WebSocket reads, the events and the
// acknowledgement, less what the overlap of the app's two tasks (the
// receiver's and the recorder's) and the shared history writes save.
// The app's CPU time and page faults per photo are read from /proc beside
// the bare receiver's own.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/photo_file.hpp"
#include "bench/app/bare_receive.hpp"
#include "bench/app/bench_files.hpp"
#include "bench/app/headless_rig.hpp"
#include "bench/app/sealed_photo.hpp"
#include "bench/support/process_stats.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/notify/notify.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/store/store.hpp"
#include "internal/wire/base64.hpp"

namespace benchapp {
namespace {

constexpr std::size_t kPhotoSize = 100 * 1024;
constexpr int kFullLog = 500;
constexpr int kRounds = 3;
constexpr std::size_t kPhotosPerRun = 100;
constexpr std::size_t kBaselinePhotosPerRound = 50;
constexpr int kSplitPhotosPerRound = 50;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The seconds each building block took, summed over the photos.
struct Split {
  double decrypt = 0, file = 0, state = 0, notify = 0;
  int photos = 0;
};

// The app's building blocks run on their own: a store holding a full log, a
// destination folder on the build's disk and a notify-send that exits 0.
class BuildingBlocks {
 public:
  static base::Result<std::unique_ptr<BuildingBlocks>> open(const std::filesystem::path& folder) {
    std::unique_ptr<BuildingBlocks> blocks(new BuildingBlocks(folder));
    std::filesystem::create_directories(blocks->destination_);
    if (auto written = writeFakeNotifySend(folder / "bin"); !written) {
      return std::unexpected(written.error());
    }
    if (auto written = writeStateFile(
            folder / "data", std::string(64, 'b'), {},
            {blocks->destination_.string(), "auto", "ws://127.0.0.1:1/ws"}, sampleLog(kFullLog));
        !written) {
      return std::unexpected(written.error());
    }
    auto opened = store::Open((folder / "data").string());
    if (!opened) return std::unexpected(opened.error());
    blocks->store_ = *opened;
    return blocks;
  }

  // Takes `photo` through each block in turn, `count` times.
  base::Status measure(const SealedPhoto& photo, int count, Split& split) {
    const char* path = std::getenv("PATH");
    ScopedEnv fakeNotifySend("PATH",
                             (folder_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    const std::vector<store::LogEntry> entries = sampleLog(count);
    for (int n = 0; n < count; ++n) {
      // As the connection hands it over; not timed.
      relayclient::Frame frame = receivedFrame(*pool_, photo.frame);
      auto start = Clock::now();
      auto decoded = photoframe::Decode(frame.Data);
      if (!decoded) return std::unexpected(decoded.error());
      auto nonce = wire::base64Decode(decoded->Header.Nonce);
      if (!nonce) return std::unexpected(nonce.error());
      const auto at = static_cast<std::size_t>(decoded->Ciphertext.data() - frame.Data.data());
      auto size = crypto::DecryptInPlace(photo.secret, *nonce, frame.Data.bytes().subspan(at));
      if (!size) return std::unexpected(size.error());
      const base::ByteView plain = frame.Data.view().subspan(at, *size);
      split.decrypt += secondsSince(start);

      start = Clock::now();
      auto name = app::writeNewPhotoFile(destination_.string(), decoded->Header.DeviceName, plain);
      if (!name) return std::unexpected(name.error());
      split.file += secondsSince(start);

      start = Clock::now();
      if (auto appended = store_->AppendLogEntry(entries[static_cast<std::size_t>(n)]); !appended) {
        return std::unexpected(appended.error());
      }
      split.state += secondsSince(start);

      start = Clock::now();
      if (auto shown = notify::Show("Glimmerdock", "Received photo from Bench Phone"); !shown) {
        return std::unexpected(shown.error());
      }
      split.notify += secondsSince(start);
      ++split.photos;
    }
    return {};
  }

 private:
  explicit BuildingBlocks(std::filesystem::path folder)
      : folder_(std::move(folder)), destination_(folder_ / "pictures") {}

  std::filesystem::path folder_;
  std::filesystem::path destination_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<base::BufferPool> pool_ = base::BufferPool::make({.kept = 1});
};

void BM_SmallPhotos(benchmark::State& state) {
  auto photo = sealPhoto(base::Bytes(32, 0x5a), "Bench Phone", kPhotoSize);
  if (!photo) return state.SkipWithError(photo.error().message.c_str());
  const auto folder = benchFolder("small-photos");
  const auto baselineFolder = folder / "baseline";
  std::filesystem::create_directories(baselineFolder);
  auto rig = HeadlessRig::start(folder / "rig", kFullLog);
  if (!rig) return state.SkipWithError(rig.error().message.c_str());
  auto blocks = BuildingBlocks::open(folder / "blocks");
  if (!blocks) return state.SkipWithError(blocks.error().message.c_str());

  double pipelineSeconds = 0, baselineSeconds = 0, baselineCpu = 0;
  double appCpu = 0;
  std::int64_t appFaults = 0, baselineFaults = 0;
  std::size_t steadyPhotos = 0, sentPhotos = 0, baselinePhotos = 0;
  Split split;
  for (auto _ : state) {
    // Rounds alternate the three so that all meet the same load on the machine.
    for (int round = 0; round < kRounds; ++round) {
      auto baseline = bareReceive(*photo, baselineFolder, kBaselinePhotosPerRound);
      if (!baseline) return state.SkipWithError(baseline.error().message.c_str());
      baselineSeconds += baseline->seconds;
      baselineCpu += baseline->cpuSeconds;
      baselineFaults += baseline->pageFaults;
      baselinePhotos += kBaselinePhotosPerRound;

      const pid_t app = (*rig)->appPid();
      auto cpuBefore = benchsupport::processCpuSeconds(app);
      auto faultsBefore = benchsupport::processPageFaults(app);
      auto run = (*rig)->send(kPhotoSize, kPhotosPerRun, 4, HeadlessRig::PhotoSource::kFile);
      if (!run) return state.SkipWithError(run.error().message.c_str());
      auto cpuAfter = benchsupport::processCpuSeconds(app);
      auto faultsAfter = benchsupport::processPageFaults(app);
      if (!cpuBefore || !cpuAfter || !faultsBefore || !faultsAfter) {
        return state.SkipWithError("cannot read the app's CPU time or page faults");
      }
      appCpu += *cpuAfter - *cpuBefore;
      appFaults += *faultsAfter - *faultsBefore;
      pipelineSeconds += run->steadySeconds();
      steadyPhotos += run->acks.size() - 1;
      sentPhotos += run->acks.size();
      (*rig)->clearDestination();

      if (auto measured = (*blocks)->measure(*photo, kSplitPhotosPerRound, split); !measured) {
        return state.SkipWithError(measured.error().message.c_str());
      }
    }
    state.SetIterationTime(pipelineSeconds);
  }

  const double photosPerSecond = static_cast<double>(steadyPhotos) / pipelineSeconds;
  const double baselinePerSecond = static_cast<double>(baselinePhotos) / baselineSeconds;
  const double msPerPhoto = 1000 / photosPerSecond;
  const auto perPhotoMs = [&](double seconds) { return 1000 * seconds / split.photos; };
  const double parts = perPhotoMs(split.decrypt + split.file + split.state);
  state.counters["photos_per_s"] = photosPerSecond;
  state.counters["baseline_photos_per_s"] = baselinePerSecond;
  state.counters["ratio"] = photosPerSecond / baselinePerSecond;
  state.counters["ms_per_photo"] = msPerPhoto;
  state.counters["decrypt_ms"] = perPhotoMs(split.decrypt);
  state.counters["file_ms"] = perPhotoMs(split.file);
  state.counters["state_ms"] = perPhotoMs(split.state);
  state.counters["notify_ms"] = perPhotoMs(split.notify);
  state.counters["parts_ms"] = parts;
  state.counters["parts_share"] = parts / msPerPhoto;
  const auto per = [](double total, std::size_t photos) {
    return total / static_cast<double>(photos);
  };
  state.counters["app_cpu_ms_per_photo"] = per(1000 * appCpu, sentPhotos);
  state.counters["baseline_cpu_ms_per_photo"] = per(1000 * baselineCpu, baselinePhotos);
  state.counters["app_faults_per_photo"] = per(static_cast<double>(appFaults), sentPhotos);
  state.counters["baseline_faults_per_photo"] =
      per(static_cast<double>(baselineFaults), baselinePhotos);
  rig->reset();
  blocks->reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SmallPhotos)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
