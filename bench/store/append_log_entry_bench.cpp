// Cost of AppendLogEntry on a full log, against the bare minimum any durable
// whole-file replace must pay: write the same number of bytes to a temporary
// file, flush it, rename it over the target and flush the folder. The two
// alternate within every iteration so that both see the same disk; the
// "ratio" counter is the store's total time over the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFullLog = 500;

store::LogEntry entry(int n) {
  return {.ID = base::hexLower(base::asBytes(std::to_string(1'000'000 + n))).substr(0, 16),
          .DeviceName = "Ann's Pixel 8",
          .Filename = "IMG_20240506_" + std::to_string(100000 + n) + ".jpg",
          .Size = 3'500'000 + n,
          .ReceivedAt = base::Time::now(),
          .Status = "received"};
}

void bareReplace(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    std::abort();
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) std::abort();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Lies on the build's own disk rather than in a temporary folder, which may
// be memory-backed and make every flush free.
std::filesystem::path benchFolder() {
  auto folder = std::filesystem::path(GLIMMERDOCK_BINARY_DIR) / "bench-store";
  std::filesystem::remove_all(folder);
  return folder;
}

void BM_AppendLogEntryFullLog(benchmark::State& state) {
  const auto folder = benchFolder();
  ::setenv("HOME", folder.c_str(), 1);
  auto opened = store::Open((folder / "data").string());
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  auto& st = *opened;
  for (int n = 0; n < kFullLog; ++n) (void)st->AppendLogEntry(entry(n));
  const std::string statePath = (folder / "data" / "config.json").string();
  const std::string baselinePath = (folder / "baseline.json").string();
  const std::string bytes(std::filesystem::file_size(statePath), 'x');

  Clock::duration storeTime{}, baselineTime{};
  int n = kFullLog;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto appended = st->AppendLogEntry(entry(n++));
    const auto stored = Clock::now();
    bareReplace(baselinePath, bytes);
    const auto replaced = Clock::now();
    if (!appended) state.SkipWithError(appended.error().message.c_str());
    storeTime += stored - start;
    baselineTime += replaced - stored;
    state.SetIterationTime(seconds(stored - start));
  }
  state.counters["ratio"] = seconds(storeTime) / seconds(baselineTime);
  state.counters["store_ms"] = 1000 * seconds(storeTime) / static_cast<double>(state.iterations());
  state.counters["baseline_ms"] =
      1000 * seconds(baselineTime) / static_cast<double>(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AppendLogEntryFullLog)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Photos that come together: kAppenders threads append one entry each at
// the same moment, as the pipeline's recorder and the user's accepts may.
// Their writes are shared (group commit), so the time per entry falls well
// below one durable replace; "ratio" is the time per entry over the bare
// replace of the same bytes, measured alternately in the same run.
void BM_AppendLogEntryTogether(benchmark::State& state) {
  constexpr int kAppenders = 8;
  const auto folder = benchFolder();
  ::setenv("HOME", folder.c_str(), 1);
  auto opened = store::Open((folder / "data").string());
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  auto& st = *opened;
  for (int n = 0; n < kFullLog; ++n) (void)st->AppendLogEntry(entry(n));
  const std::string statePath = (folder / "data" / "config.json").string();
  const std::string baselinePath = (folder / "baseline.json").string();
  const std::string bytes(std::filesystem::file_size(statePath), 'x');

  Clock::duration storeTime{}, baselineTime{};
  std::atomic<int> n = kFullLog;
  std::int64_t entries = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> appenders;
    for (int a = 0; a < kAppenders; ++a) {
      appenders.emplace_back([&] { (void)st->AppendLogEntry(entry(n++)); });
    }
    for (auto& appender : appenders) appender.join();
    const auto stored = Clock::now();
    bareReplace(baselinePath, bytes);
    const auto replaced = Clock::now();
    storeTime += stored - start;
    baselineTime += replaced - stored;
    entries += kAppenders;
    state.SetIterationTime(seconds(stored - start));
  }
  const double perEntry = seconds(storeTime) / static_cast<double>(entries);
  const double baselinePerWrite = seconds(baselineTime) / static_cast<double>(state.iterations());
  state.counters["ratio"] = perEntry / baselinePerWrite;
  state.counters["store_ms_per_entry"] = 1000 * perEntry;
  state.counters["baseline_ms"] = 1000 * baselinePerWrite;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AppendLogEntryTogether)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
