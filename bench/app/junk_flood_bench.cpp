// A real photo's way through while someone who knows only the receiver ID
// floods it with frames no paired device can open. End to end (phone with a
// window of 1, relay, headless app in auto mode with a full history): the
// time per photo of 100 KiB photos while 8 connections send 10,000 junk
// frames of 1 KiB between them (1,250 each, all at once), against the same
// photos with no flood, alternating in the same run.
//
// The relay reads a sender no further while 8 of its frames wait for an
// answer (photo_ack, photo_held, receiver_offline), and gives up waiting for
// one after 30 s. The desktop answers no junk frame, so each junk connection
// gets 8 frames through at once and 8 more every 30 s; the rest waits in
// the relay's socket buffers and its own, and the whole flood would take
// over an hour to arrive. So that the flood photos all meet a flood still
// being delivered, the junk connections stay open, frames unsent, until the
// last flood photo is acknowledged, and are closed only then. (A release
// after 30 s is the same burst of 64 frames as the first, so runs are not
// stretched to include one.)
//
// "Still being delivered", exactly: from the moment the junk connections
// start (they dial, register and send at once) until the relay has passed
// all 10,000 junk frames to the desktop; the measure ends with the last
// flood photo, after which the junk connections are closed. The relay's
// glimmerdock_relay_frames_relayed_total is polled every 10 ms (in idle runs
// too, so that both pay for the polling); less the honest photos
// acknowledged by then, it is at least the junk relayed so far, so the end
// is never put late. A flood photo counts when its send began in that time;
// with a window of 1 the phone begins each photo as the previous
// acknowledgement comes, which is when it counts as begun. The phone has 3
// photos acknowledged before the flood starts, so that the flood meets it at
// its steady rate rather than while it starts; idle runs leave out the same
// first photos. The junk frames are made before the flood run, so that only
// sending them competes with the photos for the machine.
//
// Each round has a relay and app of its own: a junk connection that closes
// while the relay is not reading it stays open at the relay, which still
// passes on the frames in its socket buffer, 8 every 30 s, and would flood
// the next round's idle photos. A warm-up run, not timed, comes first.
//
// Counters: "ratio" is the flood's time per counted photo over the idle one
// (the goal is at most 2), "photos" the flood photos counted over all
// rounds, "junk_relayed" the junk frames that reached the desktop per round
// (from the flood's start to its last photo's acknowledgement), "junk_sent"
// those the junk connections had handed to their sockets by then, and the
// mean and the worst time per photo of each kind; "load_1min" the machine's
// load average at the end.
//
// BM_AckTimeDuringJunkFloodAcrossNodes is the same with the relay one node of
// a cluster of three through a real nats-server: the desktop and the phone on
// the rig's node A, the 8 junk connections on nodes B and C (4 each), so that
// every junk frame reaches A through NATS. Each round starts its own NATS and
// nodes. Its "ratio" against its own idle photos, on the same cluster, is the
// one the goal of at most 2 applies to.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "bench/app/bench_files.hpp"
#include "bench/app/headless_rig.hpp"
#include "bench/app/junk_flood.hpp"
#include "bench/app/relay_cluster.hpp"
#include "bench/app/relay_metrics.hpp"
#include "bench/support/process_stats.hpp"

namespace benchapp {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPhotoSize = 100 * 1024;
constexpr std::size_t kLeadPhotos = 3;
constexpr std::size_t kMeasuredPhotos = 30;
constexpr std::size_t kPhotosPerRun = kLeadPhotos + 1 + kMeasuredPhotos;
constexpr JunkFlood::Shape kFlood{.connections = 8, .frames = 10'000, .frameBytes = 1024};
constexpr int kRounds = 5;
constexpr auto kSampleEvery = 10ms;
constexpr std::string_view kRelayedSeries = "glimmerdock_relay_frames_relayed_total";

// The relay's count of frames passed whole to receivers, read every
// kSampleEvery while a run goes on.
class RelayedSampler {
 public:
  struct Sample {
    Clock::time_point at;
    std::int64_t relayed = 0;
  };

  static base::Result<std::unique_ptr<RelayedSampler>> start(const RelayMetrics& metrics) {
    auto base = metrics.value(kRelayedSeries);
    if (!base) return std::unexpected(base.error());
    return std::unique_ptr<RelayedSampler>(new RelayedSampler(metrics, *base));
  }
  ~RelayedSampler() { finish(); }
  RelayedSampler(const RelayedSampler&) = delete;
  RelayedSampler& operator=(const RelayedSampler&) = delete;

  // The count before the run.
  std::int64_t base() const { return base_; }
  // Takes one last sample and stops; the samples, oldest first.
  base::Result<std::vector<Sample>> finish() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) return base::fail(error_);
    return samples_;
  }

 private:
  RelayedSampler(const RelayMetrics& metrics, std::int64_t base) : metrics_(metrics), base_(base) {
    thread_ = std::thread([this] { run(); });
  }
  void run() {
    while (!stopping_.load()) {
      take();
      std::this_thread::sleep_for(kSampleEvery);
    }
    take();
  }
  void take() {
    auto relayed = metrics_.value(kRelayedSeries);
    if (!relayed) {
      if (error_.empty()) error_ = relayed.error().message;
      return;
    }
    samples_.push_back({Clock::now(), *relayed});
  }

  const RelayMetrics& metrics_;
  const std::int64_t base_;
  std::atomic<bool> stopping_{false};
  // Touched by the thread alone until it is joined.
  std::vector<Sample> samples_;
  std::string error_;
  std::thread thread_;
};

// The time per photo of a run's photos whose send began in [from, until).
struct Tally {
  double totalMs = 0;
  double worstMs = 0;
  std::size_t photos = 0;

  void add(const std::vector<Clock::time_point>& acks, Clock::time_point from,
           Clock::time_point until) {
    for (std::size_t i = 1; i < acks.size(); ++i) {
      if (acks[i - 1] < from || acks[i - 1] >= until) continue;
      const double ms = std::chrono::duration<double, std::milli>(acks[i] - acks[i - 1]).count();
      totalMs += ms;
      worstMs = std::max(worstMs, ms);
      ++photos;
    }
  }
  double meanMs() const { return photos > 0 ? totalMs / static_cast<double>(photos) : 0; }
};

std::int64_t acksBy(const std::vector<Clock::time_point>& acks, Clock::time_point at) {
  return std::upper_bound(acks.begin(), acks.end(), at) - acks.begin();
}

// When the flood stops being delivered: the first sample by which the junk
// relayed since `base` may have reached the whole flood, else `closedAt`
// (after the last photo). Every acknowledged photo was relayed, so the
// relayed count less the acknowledgements is at least the junk relayed.
Clock::time_point deliveryEnd(const std::vector<RelayedSampler::Sample>& samples,
                              std::int64_t base, const std::vector<Clock::time_point>& acks,
                              Clock::time_point closedAt) {
  for (const auto& sample : samples) {
    if (sample.relayed - base - acksBy(acks, sample.at) >= kFlood.frames) {
      return std::min(sample.at, closedAt);
    }
  }
  return closedAt;
}

// The measure described at the top. With `otherNodes` above 0 the relay is
// one node of a cluster with that many more, and the junk connections go to
// those others, dealt out in turn; the phone and the desktop stay on the
// relay the rig started.
void ackTimeDuringJunkFlood(benchmark::State& state, int otherNodes) {
  const std::filesystem::path folder =
      benchFolder(otherNodes > 0 ? "junk-flood-cluster" : "junk-flood");
  const auto fail = [&state](const std::string& message) {
    state.SkipWithError(message.c_str());
  };
  Tally idle, flood;
  std::int64_t junkRelayed = 0;
  std::int64_t junkHandedOver = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // A fresh relay (or cluster) and app each round (see the top). The
      // cluster goes after the rig, whose relay is one of its nodes.
      std::unique_ptr<RelayCluster> cluster;
      std::vector<std::string> relayArgs;
      if (otherNodes > 0) {
        auto started = RelayCluster::start(otherNodes);
        if (!started) return fail(started.error().message);
        cluster = std::move(*started);
        relayArgs = cluster->nodeArgs("bench-desk");
      }
      auto rig = HeadlessRig::start(folder / ("round-" + std::to_string(round)), sampleLog(500),
                                    relayArgs);
      if (!rig) return fail(rig.error().message);
      const std::vector<std::string> floodURLs =
          cluster ? cluster->otherNodeURLs() : std::vector<std::string>{(*rig)->relayURL()};
      auto metrics = RelayMetrics::forRelay((*rig)->relayURL());
      if (!metrics) return fail(metrics.error().message);
      // Untimed: the first photos of a fresh app pay for its buffers and
      // the destination's first files.
      if (auto warm = (*rig)->send(kPhotoSize, kPhotosPerRun, 1, HeadlessRig::PhotoSource::kFile);
          !warm) {
        return fail(warm.error().message);
      }
      (*rig)->clearDestination();

      auto idleSampler = RelayedSampler::start(*metrics);
      if (!idleSampler) return fail(idleSampler.error().message);
      auto idleRun = (*rig)->send(kPhotoSize, kPhotosPerRun, 1, HeadlessRig::PhotoSource::kFile);
      if (!idleRun) return fail(idleRun.error().message);
      if (auto samples = (*idleSampler)->finish(); !samples) return fail(samples.error().message);
      // The same photos as a flood run counts: the flood starts just after
      // acknowledgement kLeadPhotos, so its first counted photo begins with
      // the next one.
      idle.add(idleRun->acks, idleRun->acks[kLeadPhotos], Clock::time_point::max());
      (*rig)->clearDestination();

      JunkFlood::Frames junkFrames = JunkFlood::make(kFlood);
      auto floodSampler = RelayedSampler::start(*metrics);
      if (!floodSampler) return fail(floodSampler.error().message);
      std::optional<JunkFlood> junk;
      Clock::time_point floodStart;
      const auto startFlood = [&](std::size_t acknowledged) {
        if (acknowledged != kLeadPhotos) return;
        floodStart = Clock::now();
        junk.emplace(floodURLs, (*rig)->receiverID(), std::move(junkFrames));
      };
      auto floodRun = (*rig)->send(kPhotoSize, kPhotosPerRun, 1, HeadlessRig::PhotoSource::kFile,
                                   startFlood);
      if (!floodRun) return fail(floodRun.error().message);
      const std::string junkError = junk->error();
      if (!junkError.empty()) return fail(junkError);
      // A last sample with every photo acknowledged and the flood still
      // open: the junk relayed exactly.
      auto samples = (*floodSampler)->finish();
      if (!samples) return fail(samples.error().message);
      const Clock::time_point closedAt = Clock::now();
      junkHandedOver += junk->handedOver();
      junk->stop();
      const std::int64_t base = (*floodSampler)->base();
      const std::int64_t junkThisRound =
          samples->back().relayed - base - static_cast<std::int64_t>(floodRun->acks.size());
      if (junkThisRound <= 0) return fail("no junk frame reached the desktop during the flood");
      junkRelayed += junkThisRound;
      flood.add(floodRun->acks, floodStart, deliveryEnd(*samples, base, floodRun->acks, closedAt));
    }
  }
  if (flood.photos == 0) return fail("no photo was sent while the flood was being delivered");
  const double runs = kRounds * static_cast<double>(state.iterations());
  state.counters["idle_ms"] = idle.meanMs();
  state.counters["idle_worst_ms"] = idle.worstMs;
  state.counters["flood_ms"] = flood.meanMs();
  state.counters["flood_worst_ms"] = flood.worstMs;
  state.counters["photos"] = static_cast<double>(flood.photos);
  state.counters["junk_relayed"] = static_cast<double>(junkRelayed) / runs;
  state.counters["junk_sent"] = static_cast<double>(junkHandedOver) / runs;
  state.counters["ratio"] = idle.meanMs() > 0 ? flood.meanMs() / idle.meanMs() : 0;
  state.counters["nodes"] = 1 + otherNodes;
  state.counters["load_1min"] = benchsupport::loadAverage();
}

void BM_AckTimeDuringJunkFlood(benchmark::State& state) { ackTimeDuringJunkFlood(state, 0); }
BENCHMARK(BM_AckTimeDuringJunkFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AckTimeDuringJunkFloodAcrossNodes(benchmark::State& state) {
  ackTimeDuringJunkFlood(state, 2);
}
BENCHMARK(BM_AckTimeDuringJunkFloodAcrossNodes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchapp
