// 8 MiB photos end to end (glimmerdock-phone, the relay, glimmerdock-headless
// in auto mode, as in large_photos_bench.cpp) while the history page's
// previews are being made, against the same without them. The history holds
// 12-megapixel JPEGs saved in the pictures folder; during the runs "with", a
// thread keeps asking the app for GetPhotoPreview of each entry in turn, at
// 256 px (the desktop's shared cache keeps it after the first) and 1024 px
// (made afresh each time). Runs with and without alternate, and swap their
// order every round, so that both meet the same load on the machine.
// Each run's rate is taken between its first and last acknowledgement.
// "ratio" is the rate with previews over the rate without; "previews_per_s"
// is the previews made over the timed seconds of the runs with them;
// "load1" is the machine's load average when the benchmark began.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/bench_files.hpp"
#include "bench/app/headless_rig.hpp"
#include "bench/support/process_stats.hpp"

namespace benchapp {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPhotoSize = std::size_t{8} << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 4;
constexpr std::size_t kPhotosPerRun = 6;
constexpr std::size_t kWindow = 4;
constexpr int kHistoryPhotos = 8;
constexpr int kPreviewSizes[] = {256, 1024};

// A photo-like 12-megapixel JPEG: a test pattern with grain, so that it
// compresses as a camera's photo does.
base::Result<fs::path> makeJpeg(const fs::path& folder) {
  const fs::path path = folder / "photo-12mp.jpg";
  const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=4000x3000 "
                              "-vf noise=alls=15:allf=t -frames:v 1 -q:v 3 '" +
                              path.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return base::fail("ffmpeg could not make the photo");
  return path;
}

std::string historyName(int n) { return "IMG_" + std::to_string(200'000 + n) + ".jpg"; }

std::vector<store::LogEntry> historyOf(std::uintmax_t photoBytes) {
  std::vector<store::LogEntry> log;
  for (int n = 0; n < kHistoryPhotos; ++n) {
    log.push_back({.ID = "0123456789ab" + std::to_string(1000 + n),
                   .DeviceName = "Bench Phone",
                   .Filename = historyName(n),
                   .Size = static_cast<std::int64_t>(photoBytes),
                   .ReceivedAt = base::Time::now(),
                   .Status = "received",
                   .SavedName = historyName(n)});
  }
  return log;
}

// Puts the history's files back into the pictures folder (each round clears it).
base::Status restoreHistoryFiles(const fs::path& jpeg, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  for (int n = 0; n < kHistoryPhotos; ++n) {
    fs::copy_file(jpeg, destination / historyName(n), fs::copy_options::overwrite_existing, error);
    if (error) return base::fail("copy " + jpeg.string() + ": " + error.message());
  }
  ::sync();  // so that their write-back does not fall on the timed run
  return {};
}

// The history page's previews, asked one after the other until stopped.
class PreviewLoop {
 public:
  PreviewLoop(HeadlessRig& rig, const std::vector<std::string>& ids)
      : thread_([this, &rig, &ids] { run(rig, ids); }) {}
  ~PreviewLoop() { finish(); }
  PreviewLoop(const PreviewLoop&) = delete;
  PreviewLoop& operator=(const PreviewLoop&) = delete;

  // Asks the loop to stop after the preview it is making; does not wait.
  void requestStop() { stop_ = true; }

  // Stops the loop and waits for it; how many previews it made.
  base::Result<std::size_t> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) return base::fail(error_);
    return made_;
  }

 private:
  void run(HeadlessRig& rig, const std::vector<std::string>& ids) {
    for (std::size_t n = 0; !stop_; ++n) {
      const std::string& id = ids[n % ids.size()];
      const int size = kPreviewSizes[(n / ids.size()) % std::size(kPreviewSizes)];
      auto reply = rig.call("GetPhotoPreview", "[\"" + id + "\"," + std::to_string(size) + "]");
      if (!reply || !reply->is_object()) {
        error_ = reply ? "GetPhotoPreview: no preview" : reply.error().message;
        return;
      }
      ++made_;
    }
  }

  std::atomic<bool> stop_ = false;
  std::size_t made_ = 0;
  std::string error_;
  std::thread thread_;
};

struct Totals {
  double seconds[2] = {0, 0};  // without, with
  std::size_t photos[2] = {0, 0};
  std::size_t previews = 0;
};

base::Status runOnce(HeadlessRig& rig, bool withPreviews, const std::vector<std::string>& ids,
                     Totals& totals) {
  std::optional<PreviewLoop> loop;
  if (withPreviews) loop.emplace(rig, ids);
  // The previews stop with the last acknowledgement, so that they do not
  // hold up the rest of the run.
  auto run = rig.send(kPhotoSize, kPhotosPerRun, kWindow, HeadlessRig::PhotoSource::kFile,
                      [&](std::size_t acks) {
                        if (loop && acks == kPhotosPerRun) loop->requestStop();
                      });
  if (loop) {
    auto made = loop->finish();
    if (!made) return std::unexpected(made.error());
    totals.previews += *made;
  }
  if (!run) return std::unexpected(run.error());
  totals.seconds[withPreviews] += run->steadySeconds();
  totals.photos[withPreviews] += run->acks.size() - 1;
  rig.clearDestination();
  return {};
}

void BM_LargePhotosWithHistoryPreviews(benchmark::State& state) {
  const double load = benchsupport::loadAverage();
  const auto folder = benchFolder("previews-during-photos");
  auto jpeg = makeJpeg(folder);
  if (!jpeg) return state.SkipWithError(jpeg.error().message.c_str());
  auto rig = HeadlessRig::start(folder, historyOf(fs::file_size(*jpeg)));
  if (!rig) return state.SkipWithError(rig.error().message.c_str());

  auto log = (*rig)->call("ListTransferLog", "[]");
  if (!log || !log->is_array()) return state.SkipWithError("ListTransferLog: no history");
  std::vector<std::string> ids;
  for (const auto& entry : log->get_array()) {
    if (const auto* id = entry.is_object() ? entry.get_object().if_contains("id") : nullptr;
        id != nullptr && id->is_string()) {
      ids.emplace_back(id->get_string());
    }
  }
  if (ids.empty()) return state.SkipWithError("ListTransferLog: no entries");

  Totals totals;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (const bool withPreviews : {round % 2 == 1, round % 2 == 0}) {
        if (auto restored = restoreHistoryFiles(*jpeg, (*rig)->destination()); !restored) {
          return state.SkipWithError(restored.error().message.c_str());
        }
        if (auto ran = runOnce(**rig, withPreviews, ids, totals); !ran) {
          return state.SkipWithError(ran.error().message.c_str());
        }
      }
    }
    state.SetIterationTime(totals.seconds[0] + totals.seconds[1]);
  }
  const auto rate = [&](int with) {
    return static_cast<double>(totals.photos[with] * kPhotoSize) / kMiB / totals.seconds[with];
  };
  state.counters["MiB_per_s_without"] = rate(0);
  state.counters["MiB_per_s_with"] = rate(1);
  state.counters["ratio"] = rate(1) / rate(0);
  state.counters["previews_per_s"] = static_cast<double>(totals.previews) / totals.seconds[1];
  state.counters["load1"] = load;
  rig->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_LargePhotosWithHistoryPreviews)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
