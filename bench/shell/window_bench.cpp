// Start-up time and memory of the desktop window (the real shell, back end
// and page) against the same back end without a window, glimmerdock-headless,
// measured in the same run on the same loopback relay. Ratios are window over
// headless; the absolute figures are kept beside them for the record.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::Subprocess;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The memory of one process, in MiB, from /proc/PID/smaps_rollup. Rss counts
// every page the process maps, so a library that three processes map counts
// three times in a sum of Rss; Pss gives each process its share of a page, so
// the sum of Pss is what the processes hold together.
struct Memory {
  double rss = 0;
  double pss = 0;
};

Memory processMemory(pid_t pid) {
  Memory memory;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:")) memory.rss = std::stod(line.substr(4)) / 1024;
    if (line.starts_with("Pss:")) memory.pss = std::stod(line.substr(4)) / 1024;
  }
  return memory;
}

// A process and all its descendants (the window's web and network
// processes), by name as /proc/PID/comm gives it (shortened to 15 bytes).
std::map<std::string, Memory> treeMemory(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state;
    pid_t parent;
    fields >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::map<std::string, Memory> byName;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    Memory memory = processMemory(pid);
    byName[name].rss += memory.rss;
    byName[name].pss += memory.pss;
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return byName;
}

Memory total(const std::map<std::string, Memory>& byName) {
  Memory sum;
  for (const auto& [name, memory] : byName) {
    sum.rss += memory.rss;
    sum.pss += memory.pss;
  }
  return sum;
}

// The machine's load average over the last minute, noted beside the figures.
double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::map<std::string, std::optional<std::string>> profileEnv(const fs::path& home,
                                                             const std::string& display) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"DISPLAY", display},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_AT_BRIDGE", "1"},
          {"PATH", "/nonexistent"}};  // no notify-send
}

// A relay on loopback and a fresh profile that points at it.
struct Rig {
  testsupport::TempDir folder;
  std::unique_ptr<Subprocess> relay;
  std::string relayUrl;
  fs::path home = folder / "home";
  fs::path destination = folder / "Photos";
  fs::path phoneState = folder / "phone.json";

  bool start() {
    relay = std::make_unique<Subprocess>(Subprocess::Options{
        .argv = {RELAY_BINARY, "--listen", "127.0.0.1:0"}, .env = {}, .echoStderr = false});
    auto url = relay->readLine(10s);
    if (!url) return false;
    relayUrl = *url;
    fs::create_directories(home / ".config/Glimmerdock");
    fs::create_directories(destination);
    auto receiver = base::randomHex(32);
    std::ofstream(home / ".config/Glimmerdock/config.json")
        << R"({"receiverId":")" << receiver.value_or("")
        << R"(","devices":[],"settings":{"destinationFolder":")" << destination.string()
        << R"(","confirmMode":"auto","relayAddress":")" << relayUrl << R"("},"log":[]})";
    return true;
  }
};

std::unique_ptr<Subprocess> startHeadless(const Rig& rig) {
  return std::make_unique<Subprocess>(Subprocess::Options{
      .argv = {HEADLESS_BINARY}, .env = profileEnv(rig.home, ""), .echoStderr = false});
}

std::unique_ptr<Subprocess> startWindow(const Rig& rig, const std::string& display) {
  return std::make_unique<Subprocess>(Subprocess::Options{
      .argv = {WINDOW_HOST_BINARY, PAGE_DIR, GLIMMERDOCK_SOURCE_DIR "/frontend/bridge/bridge.js"},
      .env = profileEnv(rig.home, display),
      .echoStderr = false});
}

bool waitLine(Subprocess& process, const std::string& part) {
  while (auto line = process.readLine(60s)) {
    if (line->find(part) != std::string::npos) return true;
  }
  return false;
}

const std::string kConnected = R"("event":"relay:status","payload":[true])";

// Pairs the phone with the profile through the back end's QR code.
bool pair(Rig& rig) {
  auto app = startHeadless(rig);
  app->writeLine(R"({"id":1,"method":"StartPairing","args":["Bench Phone"]})");
  std::optional<std::string> png;
  while (auto line = app->readLine(30s)) {
    if (!line->starts_with(R"({"id":1,)")) continue;
    auto reply = wire::parseJson(*line);
    if (!reply || !reply->is_object()) return false;
    const auto* result = reply->get_object().if_contains("result");
    if (result == nullptr || !result->is_object()) return false;
    const auto* qr = result->get_object().if_contains("qrCodePngBase64");
    if (qr == nullptr || !qr->is_string()) return false;
    auto bytes = wire::base64Decode(std::string(qr->get_string()));
    if (!bytes) return false;
    png = std::string(bytes->begin(), bytes->end());
    break;
  }
  if (!png) return false;
  testsupport::writeFile(rig.folder / "qr.png", *png);
  auto paired =
      testsupport::runToEnd({PHONE_BINARY, "pair", "--qr-png", (rig.folder / "qr.png").string(),
                             "--name", "Bench Phone", "--state", rig.phoneState.string()});
  bool ok = paired.status == 0 && waitLine(*app, "pairing:paired");
  app->closeStdin();
  app->wait();
  return ok;
}

// Small photos, so that what grows is what the window keeps per photo
// rather than the photos' bytes passing through.
constexpr int kPhotos = 1000;

bool sendPhotos(const Rig& rig) {
  auto sent = testsupport::runToEnd({PHONE_BINARY, "send", "--state", rig.phoneState.string(),
                                     "--timeout", "120", "--window", "4", "--generate", "10000",
                                     "--count", std::to_string(kPhotos)});
  return sent.status == 0;
}

void BM_WindowStartup(benchmark::State& state) {
  testsupport::VirtualDisplay display(190);
  if (!display.ready()) return state.SkipWithError("Xvfb did not start");
  double pageMs = 0, windowMs = 0, headlessMs = 0;
  for (auto _ : state) {
    Rig rig;
    if (!rig.start()) return state.SkipWithError("relay did not start");
    auto headlessStart = Clock::now();
    auto headless = startHeadless(rig);
    if (!waitLine(*headless, kConnected)) return state.SkipWithError("headless never registered");
    headlessMs += millisSince(headlessStart);
    headless->closeStdin();
    headless->wait();

    auto windowStart = Clock::now();
    auto window = startWindow(rig, display.display());
    // The two marks come in either order.
    std::optional<double> page, registered;
    while (!page || !registered) {
      auto line = window->readLine(60s);
      if (!line) return state.SkipWithError("the window did not load or register");
      if (*line == "page") page = millisSince(windowStart);
      if (*line == "registered") registered = millisSince(windowStart);
    }
    pageMs += *page;
    windowMs += *registered;
    window->signalAndWait(SIGTERM);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["page_loaded_ms"] = pageMs / n;
  state.counters["window_registered_ms"] = windowMs / n;
  state.counters["headless_registered_ms"] = headlessMs / n;
  state.counters["registered_ratio"] = windowMs / headlessMs;
}
BENCHMARK(BM_WindowStartup)->Iterations(5)->Unit(benchmark::kMillisecond);

// Memory of the window, all its processes together, at rest and after
// kPhotos photos, against the headless back end in the same run. The page
// shows every photo in its history, so what the window keeps per photo shows
// as growth here.
void BM_WindowMemory(benchmark::State& state) {
  testsupport::VirtualDisplay display(190);
  if (!display.ready()) return state.SkipWithError("Xvfb did not start");
  for (auto _ : state) {
    Rig rig;
    if (!rig.start() || !pair(rig)) return state.SkipWithError("pairing failed");
    auto headless = startHeadless(rig);
    if (!waitLine(*headless, kConnected)) return state.SkipWithError("headless never registered");
    std::this_thread::sleep_for(2s);  // let start-up's allocations settle
    Memory headlessIdle = total(treeMemory(headless->pid()));
    if (!sendPhotos(rig)) return state.SkipWithError("headless: photos not acknowledged");
    std::this_thread::sleep_for(2s);
    Memory headlessAfter = total(treeMemory(headless->pid()));
    headless->closeStdin();
    headless->wait();

    auto window = startWindow(rig, display.display());
    if (!waitLine(*window, "registered")) return state.SkipWithError("window never registered");
    std::this_thread::sleep_for(2s);
    state.counters["load_at_idle"] = loadAverage();
    auto idleByName = treeMemory(window->pid());
    if (!sendPhotos(rig)) return state.SkipWithError("window: photos not acknowledged");
    // The page takes the last photos into its history after the phone has
    // its acknowledgements.
    std::this_thread::sleep_for(2s);
    state.counters["load_after"] = loadAverage();
    auto afterByName = treeMemory(window->pid());
    window->signalAndWait(SIGTERM);

    Memory windowIdle = total(idleByName);
    Memory windowAfter = total(afterByName);
    state.counters["window_idle_rss_MiB"] = windowIdle.rss;
    state.counters["window_idle_pss_MiB"] = windowIdle.pss;
    state.counters["window_after_rss_MiB"] = windowAfter.rss;
    state.counters["window_after_pss_MiB"] = windowAfter.pss;
    state.counters["window_growth_rss_MiB"] = windowAfter.rss - windowIdle.rss;
    state.counters["window_growth_pss_MiB"] = windowAfter.pss - windowIdle.pss;
    // Each process alone: the app (UI), WebKit's web and network processes.
    for (const auto& [name, label] :
         {std::pair{"bench_window_ho", "ui"}, std::pair{"WebKitWebProces", "web"},
          std::pair{"WebKitNetworkPr", "network"}}) {
      state.counters[std::string(label) + "_idle_pss_MiB"] = idleByName[name].pss;
      state.counters[std::string(label) + "_after_pss_MiB"] = afterByName[name].pss;
    }
    state.counters["headless_idle_rss_MiB"] = headlessIdle.rss;
    state.counters["headless_after_rss_MiB"] = headlessAfter.rss;
    state.counters["idle_rss_ratio"] = windowIdle.rss / headlessIdle.rss;
    state.counters["after_rss_ratio"] = windowAfter.rss / headlessAfter.rss;
  }
}
BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
