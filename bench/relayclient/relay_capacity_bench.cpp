// What one glimmerdock-relay process carries, for deciding when a second
// node is needed (tools/relay/SCALING.md).
//
// BM_RelayMemoryPerIdleReceiver: the relay's resident memory per registered
// receiver that sends and receives nothing, as a desktop spends most of its
// life. 2,000 receiver connections register with a fresh relay; the growth of
// its VmRSS over the level before them, divided by 2,000, is
// "bytes_per_receiver". The baseline, in the same run, is the same number of
// WebSocket connections that never register, on a second fresh relay:
// "bytes_per_connection"; "receiver_over_connection" is their ratio and
// "receiver_over_goal" the share of the 16 KiB a receiver may cost. Kernel
// socket buffers are not in VmRSS and not counted. With "tls" 1 the relay
// serves wss with a P-256 certificate, as a relay facing phones directly does.
//
// BM_RelayPhotosPerSecond: 100 KiB photo frames through one relay from 50
// phones to 50 receivers (phone i sends to receiver i), each receiver
// acknowledging every frame at once without decrypting or saving it, each
// phone keeping at most 4 frames unacknowledged. The baseline, in the same
// run and on the same connections, is one phone to one receiver; the two
// alternate within each iteration so that load from elsewhere falls on both
// alike. "photos_per_s_50" and "photos_per_s_1" count acknowledgements that
// came back to the phones; "ratio_50_over_1" is their ratio.
//
// On one machine the simulated phones and receivers cannot be made cheaper
// than the relay: every byte crosses a socket twice on their side as on the
// relay's, and the phones mask what they send. So the wall-clock rate is
// bounded by whichever side gets less CPU, and the relay's own capacity is
// read from its CPU time instead: "relay_cpu_us_per_photo_50" (and _1) is the
// relay process's CPU time per acknowledged photo, and
// "photos_per_relay_core_s" what one fully busy core would carry at that cost
// (the relay serves everything on one thread, so one core is its limit).
// "relay_cpu_share_50" and "sim_cpu_share_50" are the cores each side used
// during the 50-phone phase, and "sim_over_relay_cpu" their ratio: above 1
// the simulator, not the relay, limited the wall-clock rate. "load_1min" is
// the machine's load average at the end. "tls" as above: with 1 the relay
// also decrypts every frame from its phone and encrypts it for its receiver.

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
#include "tests/relayclient/loopback_server.hpp"

namespace benchrelay {
namespace {

constexpr std::size_t kIdleReceivers = 2000;
constexpr double kReceiverGoalBytes = 16 * 1024;
constexpr std::size_t kPhones = 50;
constexpr std::size_t kPhotoBytes = 100 * 1024;
constexpr std::size_t kPhotosPerPhone = 8;
constexpr std::size_t kWindow = 4;
constexpr auto kPhase = std::chrono::seconds(2);

// A certificate for 127.0.0.1 from a certificate authority made for this run,
// which this process's connections trust.
const testsupport::TestCertificates::Server& relayCertificate() {
  static testsupport::TestCertificates authority;
  static const testsupport::TestCertificates::Server server = [] {
    ::setenv("SSL_CERT_FILE", authority.caFile().c_str(), 1);
    return authority.issue("relay", "IP:127.0.0.1");
  }();
  return server;
}

// The relay, serving wss when `tls` is set, with the limits that would turn
// the benchmark's own connections away lifted: one client address holds them
// all, and idle connections must stay while thousands are dialled. One
// address may hold 1/32 of the memory budget, and 50 phones with 4 photos of
// 100 KiB on their way each need more than the default's share.
std::vector<std::string> roomyRelayArgs(bool tls) {
  std::vector<std::string> args = unlimitedConnectionsPerAddress();
  if (tls) {
    args.insert(args.end(),
                {"--cert", relayCertificate().certFile, "--key", relayCertificate().keyFile});
  }
  args.insert(args.end(), {"--register-timeout", "3600", "--memory-budget", "2147483648"});
  return args;
}

// The relay's VmRSS once it has stopped changing: the connections just made
// may still be on their way through its accept and upgrade.
base::Result<std::int64_t> settledRss(pid_t relay) {
  std::int64_t last = -1;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto memory = benchsupport::readProcessMemory(relay);
    if (!memory) return std::unexpected(memory.error());
    if (memory->rssBytes == last) return last;
    last = memory->rssBytes;
  }
  return last;
}

// The relay's memory growth per connection for `count` connections that
// `open` makes (registered or not), on a relay of its own.
template <class Open>
base::Result<double> bytesPerConnection(bool tls, std::size_t count, Open&& open) {
  auto relay = startRelay(roomyRelayArgs(tls));
  if (!relay) return std::unexpected(relay.error());
  const pid_t pid = relay->process->pid();
  // One connection through first, so that what every connection shares
  // (buffers, the TLS-free code paths, the allocator's arenas) is already
  // there before the baseline is read.
  {
    auto warm = open(relay->url, 0);
    if (!warm) return std::unexpected(warm.error());
  }
  auto before = settledRss(pid);
  if (!before) return std::unexpected(before.error());
  std::vector<std::shared_ptr<relayclient::Conn>> held;
  held.reserve(count);
  for (std::size_t i = 1; i <= count; ++i) {
    auto conn = open(relay->url, i);
    if (!conn) return std::unexpected(conn.error());
    held.push_back(std::move(*conn));
  }
  auto after = settledRss(pid);
  if (!after) return std::unexpected(after.error());
  for (auto& conn : held) (void)conn->Close();
  return static_cast<double>(*after - *before) / static_cast<double>(count);
}

std::string receiverIDFor(std::size_t i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

void BM_RelayMemoryPerIdleReceiver(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  raiseOpenFileLimit();
  double perReceiver = 0, perConnection = 0;
  for (auto _ : state) {
    auto bare = bytesPerConnection(tls, kIdleReceivers, [](const std::string& url, std::size_t) {
      relayclient::Context context;
      return relayclient::Dial(context, url);
    });
    if (!bare) return state.SkipWithError(bare.error().message.c_str());
    auto registered =
        bytesPerConnection(tls, kIdleReceivers, [](const std::string& url, std::size_t i) {
          return dialRegistered(url, wire::RelayMessageKind::kRegisterReceiver, receiverIDFor(i));
        });
    if (!registered) return state.SkipWithError(registered.error().message.c_str());
    perConnection = *bare;
    perReceiver = *registered;
  }
  state.counters["receivers"] = static_cast<double>(kIdleReceivers);
  state.counters["bytes_per_receiver"] = perReceiver;
  state.counters["bytes_per_connection"] = perConnection;
  state.counters["receiver_over_connection"] = perReceiver / perConnection;
  state.counters["receiver_over_goal"] = perReceiver / kReceiverGoalBytes;
  state.counters["load_1min"] = benchsupport::loadAverage();
}
BENCHMARK(BM_RelayMemoryPerIdleReceiver)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Totals over the phases run so far.
struct PhaseResult {
  double photos = 0;
  double seconds = 0;
  double relayCpuSeconds = 0;
  double simCpuSeconds = 0;

  PhaseResult& operator+=(const PhaseResult& other) {
    photos += other.photos;
    seconds += other.seconds;
    relayCpuSeconds += other.relayCpuSeconds;
    simCpuSeconds += other.simCpuSeconds;
    return *this;
  }
};

// Lets the first `phones` phones send for one phase and counts the
// acknowledgements that came back during it.
base::Result<PhaseResult> runPhase(std::vector<std::unique_ptr<SendingPhone>>& all,
                                   std::size_t phones, pid_t relay) {
  std::atomic<bool> stop = false;
  std::vector<base::Status> results(phones);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < phones; ++i) {
    senders.emplace_back([&, i] { results[i] = all[i]->sendUntil(stop, kWindow); });
  }
  const auto acknowledged = [&] {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < phones; ++i) total += all[i]->acknowledged();
    return total;
  };
  // The pipelines fill before counting starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto relayCpuBefore = benchsupport::processCpuSeconds(relay);
  const auto simCpuBefore = benchsupport::processCpuSeconds(::getpid());
  const std::uint64_t ackedBefore = acknowledged();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kPhase);
  const std::uint64_t ackedAfter = acknowledged();
  const auto end = std::chrono::steady_clock::now();
  const auto relayCpuAfter = benchsupport::processCpuSeconds(relay);
  const auto simCpuAfter = benchsupport::processCpuSeconds(::getpid());
  stop = true;
  for (auto& sender : senders) sender.join();
  for (const auto& result : results) {
    if (!result) return std::unexpected(result.error());
  }
  if (!relayCpuBefore || !relayCpuAfter || !simCpuBefore || !simCpuAfter) {
    return base::fail("no CPU times from /proc");
  }
  PhaseResult phase;
  phase.photos = static_cast<double>(ackedAfter - ackedBefore);
  phase.seconds = std::chrono::duration<double>(end - start).count();
  phase.relayCpuSeconds = *relayCpuAfter - *relayCpuBefore;
  phase.simCpuSeconds = *simCpuAfter - *simCpuBefore;
  if (phase.photos == 0) return base::fail("no photo was acknowledged");
  return phase;
}

// A relay with kPhones desktops and a phone for each, every route tried
// once.
struct PhotoRig {
  RelayProcess relay;
  std::vector<std::unique_ptr<AckingReceiver>> receivers;
  std::vector<std::unique_ptr<SendingPhone>> phones;
};

base::Result<PhotoRig> startPhotoRig(const std::vector<std::string>& args) {
  PhotoRig rig;
  auto relay = startRelay(args);
  if (!relay) return std::unexpected(relay.error());
  rig.relay = std::move(*relay);
  for (std::size_t i = 0; i < kPhones; ++i) {
    const std::string id = receiverIDFor(i);
    auto receiver = AckingReceiver::start(rig.relay.url, id);
    if (!receiver) return std::unexpected(receiver.error());
    rig.receivers.push_back(std::move(*receiver));
    auto phone = SendingPhone::start(rig.relay.url, id, kPhotoBytes, kPhotosPerPhone);
    if (!phone) return std::unexpected(phone.error());
    rig.phones.push_back(std::move(*phone));
  }
  for (auto& phone : rig.phones) {
    if (auto routed = phone->sendUntilAcknowledged(); !routed) return std::unexpected(routed.error());
  }
  return rig;
}

void BM_RelayPhotosPerSecond(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  raiseOpenFileLimit();
  auto rig = startPhotoRig(roomyRelayArgs(tls));
  if (!rig) return state.SkipWithError(rig.error().message.c_str());
  auto& phones = rig->phones;
  auto& receivers = rig->receivers;

  const pid_t relayPid = rig->relay.process->pid();
  PhaseResult one, fifty;
  for (auto _ : state) {
    auto single = runPhase(phones, 1, relayPid);
    if (!single) return state.SkipWithError(single.error().message.c_str());
    auto many = runPhase(phones, kPhones, relayPid);
    if (!many) return state.SkipWithError(many.error().message.c_str());
    one += *single;
    fifty += *many;
    state.SetIterationTime(std::chrono::duration<double>(kPhase).count());
  }
  std::uint64_t unreadable = 0;
  for (const auto& receiver : receivers) unreadable += receiver->unreadable();
  const double frameMiB = static_cast<double>(phones.front()->frameBytes()) / kMiB;
  const double relayUsPerPhoto1 = 1e6 * one.relayCpuSeconds / one.photos;
  const double relayUsPerPhoto50 = 1e6 * fifty.relayCpuSeconds / fifty.photos;
  state.counters["photos_per_s_1"] = one.photos / one.seconds;
  state.counters["photos_per_s_50"] = fifty.photos / fifty.seconds;
  state.counters["ratio_50_over_1"] = (fifty.photos / fifty.seconds) / (one.photos / one.seconds);
  state.counters["MiB_per_s_50"] = fifty.photos / fifty.seconds * frameMiB;
  state.counters["relay_cpu_us_per_photo_1"] = relayUsPerPhoto1;
  state.counters["relay_cpu_us_per_photo_50"] = relayUsPerPhoto50;
  state.counters["photos_per_relay_core_s"] = 1e6 / relayUsPerPhoto50;
  state.counters["relay_cpu_share_50"] = fifty.relayCpuSeconds / fifty.seconds;
  state.counters["sim_cpu_share_50"] = fifty.simCpuSeconds / fifty.seconds;
  state.counters["sim_over_relay_cpu"] = fifty.simCpuSeconds / fifty.relayCpuSeconds;
  state.counters["unreadable_frames"] = static_cast<double>(unreadable);
  state.counters["load_1min"] = benchsupport::loadAverage();
}
BENCHMARK(BM_RelayPhotosPerSecond)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same photos over wss through a relay on one I/O thread and one on two,
// phase by phase in the same run: photos per second and the relay's CPU per
// photo for each. Each connection's TLS work may run on any of the threads.
void BM_RelayPhotosPerSecondByThreads(benchmark::State& state) {
  raiseOpenFileLimit();
  std::vector<PhotoRig> rigs;
  for (const char* threads : {"1", "2"}) {
    std::vector<std::string> args = roomyRelayArgs(true);
    args.insert(args.end(), {"--threads", threads});
    auto rig = startPhotoRig(args);
    if (!rig) return state.SkipWithError(rig.error().message.c_str());
    rigs.push_back(std::move(*rig));
  }
  PhaseResult results[2];
  for (auto _ : state) {
    for (std::size_t i = 0; i < rigs.size(); ++i) {
      auto phase = runPhase(rigs[i].phones, kPhones, rigs[i].relay.process->pid());
      if (!phase) return state.SkipWithError(phase.error().message.c_str());
      results[i] += *phase;
    }
    state.SetIterationTime(std::chrono::duration<double>(kPhase).count());
  }
  const auto rate = [](const PhaseResult& r) { return r.photos / r.seconds; };
  const auto cpuPerPhoto = [](const PhaseResult& r) { return 1e6 * r.relayCpuSeconds / r.photos; };
  state.counters["photos_per_s_threads1"] = rate(results[0]);
  state.counters["photos_per_s_threads2"] = rate(results[1]);
  state.counters["ratio_threads2_over_1"] = rate(results[1]) / rate(results[0]);
  state.counters["relay_cpu_us_per_photo_threads1"] = cpuPerPhoto(results[0]);
  state.counters["relay_cpu_us_per_photo_threads2"] = cpuPerPhoto(results[1]);
  state.counters["load_1min"] = benchsupport::loadAverage();
}
BENCHMARK(BM_RelayPhotosPerSecondByThreads)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchrelay
