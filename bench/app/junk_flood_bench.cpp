// A real photo's way through while someone who knows only the receiver ID
// floods it with frames no paired device can open. End to end (phone with a
// window of 1, relay, headless app in auto mode with a full history): the
// time between acknowledgements of 100 KiB photos while a second sender
// pushes 10,000 junk frames of 1 KiB, against the same photos with no flood,
// alternating in the same run.
//
// "ratio" is the flood's time per photo over the idle one (the goal is at
// most 2); only acknowledgements that came while the junk was still being
// sent count for the flood.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/app/bench_files.hpp"
#include "bench/app/headless_rig.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/relayclient/conn.hpp"
#include "internal/wire/bytes.hpp"

namespace benchapp {
namespace {

constexpr std::size_t kPhotoSize = 100 * 1024;
constexpr std::size_t kPhotosPerRun = 30;
constexpr int kJunkFrames = 10'000;
constexpr std::size_t kJunkSize = 1024;
constexpr int kRounds = 3;

// Sends kJunkFrames frames of random bytes, each with a fresh nonce, as a
// registered sender for `receiverID`.
class JunkSender {
 public:
  JunkSender(const std::string& relayURL, const std::string& receiverID) {
    thread_ = std::thread([this, relayURL, receiverID] { run(relayURL, receiverID); });
  }
  ~JunkSender() { thread_.join(); }

  int sent() const { return sent_.load(); }
  bool done() const { return done_.load(); }
  Clock::time_point finishedAt() const { return finishedAt_; }
  const std::string& error() const { return error_; }

 private:
  void run(const std::string& relayURL, const std::string& receiverID) {
    relayclient::Context context;
    auto conn = relayclient::Dial(context, relayURL);
    if (!conn) {
      error_ = conn.error().message;
      finish();
      return;
    }
    (void)(*conn)->SendJSON(
        {.Kind = wire::RelayMessageKind::kRegisterSender, .ReceiverID = receiverID});
    std::mt19937_64 random(42);
    wire::Bytes body(kJunkSize);
    for (int i = 0; i < kJunkFrames; ++i) {
      wire::Bytes nonce(12);
      for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
      for (auto& b : body) b = static_cast<std::uint8_t>(random());
      photoframe::Header header;
      header.DeviceName = "Mallory";
      header.Filename = "junk.jpg";
      header.Nonce = wire::base64Encode(nonce);
      header.OriginalSize = kJunkSize;
      if (auto sent = (*conn)->Send(relayclient::kBinaryMessage, photoframe::Encode(header, body));
          !sent) {
        error_ = sent.error().message;
        break;
      }
      sent_.fetch_add(1);
    }
    (*conn)->Close();
    finish();
  }
  void finish() {
    finishedAt_ = Clock::now();
    done_.store(true);
  }

  std::atomic<int> sent_{0};
  std::atomic<bool> done_{false};
  Clock::time_point finishedAt_;
  std::string error_;
  std::thread thread_;
};

double msPerPhoto(const std::vector<Clock::time_point>& acks) {
  if (acks.size() < 2) return 0;
  return std::chrono::duration<double, std::milli>(acks.back() - acks.front()).count() /
         static_cast<double>(acks.size() - 1);
}

void BM_AckTimeDuringJunkFlood(benchmark::State& state) {
  const std::filesystem::path folder = benchFolder("junk-flood");
  auto rig = HeadlessRig::start(folder, 500);
  if (!rig) {
    state.SkipWithError(rig.error().message.c_str());
    return;
  }
  double idleMs = 0, floodMs = 0;
  int floodSamples = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto idle = (*rig)->send(kPhotoSize, kPhotosPerRun, 1, HeadlessRig::PhotoSource::kFile);
      if (!idle) {
        state.SkipWithError(idle.error().message.c_str());
        return;
      }
      idleMs += msPerPhoto(idle->acks);

      JunkSender junk((*rig)->relayURL(), (*rig)->receiverID());
      while (junk.sent() < kJunkFrames / 10 && !junk.done()) std::this_thread::yield();
      auto flood = (*rig)->send(kPhotoSize, kPhotosPerRun, 1, HeadlessRig::PhotoSource::kFile);
      if (!flood) {
        state.SkipWithError(flood.error().message.c_str());
        return;
      }
      while (!junk.done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!junk.error().empty()) {
        state.SkipWithError(junk.error().c_str());
        return;
      }
      std::vector<Clock::time_point> during;
      for (auto at : flood->acks) {
        if (at <= junk.finishedAt()) during.push_back(at);
      }
      if (during.size() >= 2) {
        floodMs += msPerPhoto(during);
        ++floodSamples;
      }
      (*rig)->clearDestination();
    }
  }
  const double idle = idleMs / (kRounds * static_cast<double>(state.iterations()));
  const double flood = floodSamples > 0 ? floodMs / floodSamples : 0;
  state.counters["idle_ms"] = idle;
  state.counters["flood_ms"] = flood;
  state.counters["flood_rounds"] = floodSamples;
  state.counters["ratio"] = idle > 0 ? flood / idle : 0;
}

BENCHMARK(BM_AckTimeDuringJunkFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
