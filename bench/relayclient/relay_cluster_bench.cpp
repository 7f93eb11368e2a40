// What crossing from one relay node to another costs, against staying on one
// node, in the same run. Each benchmark starts a real nats-server (with
// JetStream) and two glimmerdock-relay nodes joined through it (--nats,
// --node-id), with the desktops registered on node A. The "cross" traffic
// comes from phones on node B, so every frame goes phone → B → NATS → A →
// desktop and every acknowledgement back the other way; the "local" traffic
// comes from phones on A. The two alternate within each iteration so that
// load from elsewhere falls on both alike.
//
// BM_ClusterFrameThroughput: 8 MiB frames, sent back to back, until the
// receiver's consumer has taken the last, each acknowledged as it is taken
// (as BM_RelayVsLoopbackTcp times them). "ratio" is cross / local throughput (the goal is at least 0.5).
// "cpu_ms_per_frame_*" is the CPU time of this process, both nodes and the
// NATS server together per frame, which on a machine with few cores bounds
// what each way can reach.
//
// BM_ClusterPhotoRoundTrip: a 100 KiB photo frame out and its photo_ack back,
// one at a time (a window of 1), for a phase of a few seconds each way.
// "ratio" is the cross round trip over the local one (the goal is at most 2).
//
// "load_1min" is the machine's load average at the end of the run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relayclient/photo_traffic.hpp"
#include "bench/relayclient/relay_rig.hpp"
#include "bench/support/process_stats.hpp"
#include "tests/support/nats_server_process.hpp"

namespace benchrelay {
namespace {

constexpr std::size_t kFramesPerRun = 8;
constexpr std::size_t kWarmUpFrames = 1;
constexpr std::size_t kPhotoBytes = 100 * 1024;
constexpr std::size_t kPhotos = 8;
constexpr auto kPhase = std::chrono::seconds(2);

// A NATS server and two relay nodes joined through it; the nodes stop
// before the server (members go in reverse order).
struct Cluster {
  std::unique_ptr<testsupport::NatsServerProcess> nats;
  RelayProcess a;
  RelayProcess b;

  static base::Result<std::unique_ptr<Cluster>> start() {
    auto cluster = std::make_unique<Cluster>();
    cluster->nats = std::make_unique<testsupport::NatsServerProcess>();
    try {
      cluster->nats->start();
    } catch (const std::exception& e) {
      return base::fail(e.what());
    }
    auto a = startRelay({"--nats", cluster->nats->url(), "--node-id", "bench-a"});
    if (!a) return std::unexpected(a.error());
    auto b = startRelay({"--nats", cluster->nats->url(), "--node-id", "bench-b"});
    if (!b) return std::unexpected(b.error());
    cluster->a = std::move(*a);
    cluster->b = std::move(*b);
    return cluster;
  }

  // The CPU time this process, both nodes and NATS have used so far.
  base::Result<double> cpuSeconds() const {
    double total = 0;
    for (pid_t pid : {::getpid(), a.process->pid(), b.process->pid(), nats->pid()}) {
      auto seconds = benchsupport::processCpuSeconds(pid);
      if (!seconds) return seconds;
      total += *seconds;
    }
    return total;
  }
};

// A receiver on one node and a sender for it, on the same node or another,
// with a frame already through.
struct Route {
  std::shared_ptr<relayclient::Conn> receiver;
  std::shared_ptr<relayclient::Conn> sender;

  static base::Result<Route> open(const std::string& receiverURL, const std::string& senderURL,
                                  const std::string& receiverID) {
    Route route;
    auto receiver =
        dialRegistered(receiverURL, wire::RelayMessageKind::kRegisterReceiver, receiverID);
    if (!receiver) return std::unexpected(receiver.error());
    // An 8 MiB frame goes at the pace the nodes grant each other credit,
    // which the bench measures rather than bounds.
    relayclient::DialOptions patient;
    patient.writeTimeout = std::chrono::minutes(5);
    auto sender =
        dialRegistered(senderURL, wire::RelayMessageKind::kRegisterSender, receiverID, patient);
    if (!sender) return std::unexpected(sender.error());
    route.receiver = std::move(*receiver);
    route.sender = std::move(*sender);
    auto queue = route.receiver->Messages();
    auto routed = routeProbe(*route.sender, [&] {
      for (int i = 0; i < 20; ++i) {
        if (queue->Size() > 0) return queue->Next().has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    });
    if (!routed) return std::unexpected(routed.error());
    return route;
  }
};

// Runs `run`, giving its wall-clock seconds, and adds the cluster's CPU
// seconds during it to `cpuTotal`.
template <class Run>
base::Result<double> measured(const Cluster& cluster, double& cpuTotal, Run&& run) {
  auto before = cluster.cpuSeconds();
  if (!before) return before;
  auto seconds = run();
  if (!seconds) return seconds;
  auto after = cluster.cpuSeconds();
  if (!after) return after;
  cpuTotal += *after - *before;
  return seconds;
}

void BM_ClusterFrameThroughput(benchmark::State& state) {
  auto cluster = Cluster::start();
  if (!cluster) return state.SkipWithError(cluster.error().message.c_str());
  const std::string prefix = "bench-cluster-" + std::to_string(::getpid());
  auto cross = Route::open((*cluster)->a.url, (*cluster)->b.url, prefix + "-cross");
  if (!cross) return state.SkipWithError(cross.error().message.c_str());
  auto local = Route::open((*cluster)->a.url, (*cluster)->a.url, prefix + "-local");
  if (!local) return state.SkipWithError(local.error().message.c_str());

  auto frame = BenchFrame::make(kFrameSize);
  std::uint64_t sequence = 0;
  for (Route* route : {&*cross, &*local}) {
    auto warm = relaySeconds(*route->sender, *route->receiver, frame, kWarmUpFrames, sequence);
    if (!warm) return state.SkipWithError(warm.error().message.c_str());
  }

  double crossTotal = 0, localTotal = 0, crossCpu = 0, localCpu = 0;
  for (auto _ : state) {
    auto viaCross = measured(**cluster, crossCpu, [&] {
      return relaySeconds(*cross->sender, *cross->receiver, frame, kFramesPerRun, sequence);
    });
    if (!viaCross) return state.SkipWithError(viaCross.error().message.c_str());
    auto viaLocal = measured(**cluster, localCpu, [&] {
      return relaySeconds(*local->sender, *local->receiver, frame, kFramesPerRun, sequence);
    });
    if (!viaLocal) return state.SkipWithError(viaLocal.error().message.c_str());
    crossTotal += *viaCross;
    localTotal += *viaLocal;
    state.SetIterationTime(*viaCross);
  }
  const double frames = static_cast<double>(state.iterations() * kFramesPerRun);
  const double megabytes = frames * static_cast<double>(frame.bytes().size()) / kMiB;
  state.counters["cross_MiB_per_s"] = megabytes / crossTotal;
  state.counters["local_MiB_per_s"] = megabytes / localTotal;
  state.counters["ratio"] = localTotal / crossTotal;
  state.counters["cpu_ms_per_frame_cross"] = 1000 * crossCpu / frames;
  state.counters["cpu_ms_per_frame_local"] = 1000 * localCpu / frames;
  state.counters["load_1min"] = benchsupport::loadAverage();
}
BENCHMARK(BM_ClusterFrameThroughput)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One phase of photos through `phone`, one at a time: the photos
// acknowledged and the seconds they took.
struct Phase {
  double photos = 0;
  double seconds = 0;
  double msPerPhoto() const { return 1000 * seconds / photos; }
};

base::Result<Phase> roundTrips(SendingPhone& phone) {
  std::atomic<bool> stop = false;
  base::Status result;
  const std::uint64_t before = phone.acknowledged();
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] { result = phone.sendUntil(stop, 1); });
  std::this_thread::sleep_for(kPhase);
  stop = true;
  sender.join();
  const auto end = std::chrono::steady_clock::now();
  if (!result) return std::unexpected(result.error());
  Phase phase;
  phase.photos = static_cast<double>(phone.acknowledged() - before);
  phase.seconds = std::chrono::duration<double>(end - start).count();
  if (phase.photos == 0) return base::fail("no photo was acknowledged");
  return phase;
}

void BM_ClusterPhotoRoundTrip(benchmark::State& state) {
  auto cluster = Cluster::start();
  if (!cluster) return state.SkipWithError(cluster.error().message.c_str());
  const std::string prefix = "bench-roundtrip-" + std::to_string(::getpid());
  const std::string& a = (*cluster)->a.url;
  const std::string& b = (*cluster)->b.url;
  auto crossDesk = AckingReceiver::start(a, prefix + "-cross");
  if (!crossDesk) return state.SkipWithError(crossDesk.error().message.c_str());
  auto localDesk = AckingReceiver::start(a, prefix + "-local");
  if (!localDesk) return state.SkipWithError(localDesk.error().message.c_str());
  auto crossPhone = SendingPhone::start(b, prefix + "-cross", kPhotoBytes, kPhotos);
  if (!crossPhone) return state.SkipWithError(crossPhone.error().message.c_str());
  auto localPhone = SendingPhone::start(a, prefix + "-local", kPhotoBytes, kPhotos);
  if (!localPhone) return state.SkipWithError(localPhone.error().message.c_str());
  for (auto* phone : {&*crossPhone, &*localPhone}) {
    if (auto routed = (*phone)->sendUntilAcknowledged(); !routed) {
      return state.SkipWithError(routed.error().message.c_str());
    }
  }

  Phase cross, local;
  for (auto _ : state) {
    auto crossPhase = roundTrips(**crossPhone);
    if (!crossPhase) return state.SkipWithError(crossPhase.error().message.c_str());
    auto localPhase = roundTrips(**localPhone);
    if (!localPhase) return state.SkipWithError(localPhase.error().message.c_str());
    cross.photos += crossPhase->photos;
    cross.seconds += crossPhase->seconds;
    local.photos += localPhase->photos;
    local.seconds += localPhase->seconds;
    state.SetIterationTime(crossPhase->msPerPhoto() / 1000);
  }
  state.counters["cross_ms"] = cross.msPerPhoto();
  state.counters["local_ms"] = local.msPerPhoto();
  state.counters["ratio"] = cross.msPerPhoto() / local.msPerPhoto();
  state.counters["photos_cross"] = cross.photos;
  state.counters["photos_local"] = local.photos;
  state.counters["load_1min"] = benchsupport::loadAverage();
}
BENCHMARK(BM_ClusterPhotoRoundTrip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchrelay
