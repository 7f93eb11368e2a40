// Previews against the reference tools, on the same files in one run:
// - a 12-megapixel JPEG at 256 px against vipsthumbnail (Debian's
//   libvips-tools), the same library's own command;
// - a HEIC photo at 256 px against heif-thumbnailer.
// The tools get many files in one start where they can (vipsthumbnail), so
// that their start-up weighs little; heif-thumbnailer takes one file a run,
// and its start-up counts. "speed_ratio" is the tool's time over ours: 1 is
// as fast, above 1 faster. "load1" is the machine's load average when the
// benchmark began, for reading the figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/preview/preview.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPreviewSize = 256;
constexpr int kFiles = 12;  // each run of a tool, and of ours

fs::path benchFolder() {
  static const fs::path folder = [] {
    fs::path f = fs::path(GLIMMERDOCK_BINARY_DIR) / "bench-preview";
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// A photo-like picture: a test pattern with grain, so it compresses as a
// camera's photo does rather than as a flat picture.
fs::path makeOnce(const std::string& name, const std::string& command) {
  const fs::path path = benchFolder() / name;
  if (!fs::exists(path)) {
    if (!shell("cd '" + benchFolder().string() + "' && " + command)) return {};
  }
  return path;
}

// Copies of `source` under names of their own, so no cache sees one file twice.
std::string copiesOf(const fs::path& source, const std::string& stem) {
  std::string names;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path copy =
        benchFolder() / (stem + "-" + std::to_string(i) + source.extension().string());
    if (!fs::exists(copy)) fs::copy_file(source, copy);
    names += " '" + copy.string() + "'";
  }
  return names;
}

double oursSeconds(const std::string& bytes, benchmark::State& state) {
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    auto made = preview::makePreview(base::asBytes(bytes), kPreviewSize);
    if (!made) state.SkipWithError(made.error().message.c_str());
    benchmark::DoNotOptimize(made);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double toolSeconds(const std::string& command, benchmark::State& state) {
  const auto start = Clock::now();
  if (!shell(command)) state.SkipWithError(("failed: " + command).c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double ours, double tool, double load) {
  state.counters["ours_ms_per_photo"] = 1000 * ours / (kFiles * state.iterations());
  state.counters["tool_ms_per_photo"] = 1000 * tool / (kFiles * state.iterations());
  state.counters["speed_ratio"] = tool / ours;
  state.counters["load1"] = load;
}

void BM_Jpeg12MegapixelsAgainstVipsthumbnail(benchmark::State& state) {
  const double load = loadAverage();
  const fs::path photo = makeOnce("photo-12mp.jpg",
                                  "ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=4000x3000 "
                                  "-vf noise=alls=15:allf=t -frames:v 1 -q:v 3 photo-12mp.jpg");
  if (photo.empty()) return state.SkipWithError("ffmpeg could not make the photo");
  const std::string bytes = readAll(photo);
  const std::string files = copiesOf(photo, "jpeg");
  const std::string command = "cd '" + benchFolder().string() + "' && vipsthumbnail" + files +
                              " -s " + std::to_string(kPreviewSize) +
                              " -o 'tn_%s.jpg[Q=82,strip]' --vips-cache-max=0";
  (void)oursSeconds(bytes, state);  // the library's start and the file in memory
  double ours = 0, tool = 0;
  for (auto _ : state) {
    ours += oursSeconds(bytes, state);
    tool += toolSeconds(command, state);
  }
  report(state, ours, tool, load);
}
BENCHMARK(BM_Jpeg12MegapixelsAgainstVipsthumbnail)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HeicAgainstHeifThumbnailer(benchmark::State& state) {
  const double load = loadAverage();
  // heif-enc takes long over a large picture; 3 megapixels keep the set-up
  // short and still decode far more than the preview needs.
  const fs::path photo = makeOnce(
      "photo-3mp.heic",
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=2000x1500 -vf noise=alls=15:allf=t "
      "-frames:v 1 heic-source.png && heif-enc -q 60 -o photo-3mp.heic heic-source.png");
  if (photo.empty()) return state.SkipWithError("heif-enc could not make the photo");
  const std::string bytes = readAll(photo);
  std::string command = "cd '" + benchFolder().string() + "'";
  for (int i = 0; i < kFiles; ++i) {
    command += " && heif-thumbnailer -s " + std::to_string(kPreviewSize) + " photo-3mp.heic tn.png";
  }
  (void)oursSeconds(bytes, state);
  double ours = 0, tool = 0;
  for (auto _ : state) {
    ours += oursSeconds(bytes, state);
    tool += toolSeconds(command, state);
  }
  report(state, ours, tool, load);
}
BENCHMARK(BM_HeicAgainstHeifThumbnailer)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
