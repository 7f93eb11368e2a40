// 8 MiB photo frames from a phone-side Conn in this process, through a
// glimmerdock-relay process, into a receiver Conn's queue in this process,
// whose consumer thread takes each frame as soon as it is there, answers it
// with a photo_ack as a desktop does (the relay stops reading a sender whose
// frames go unanswered) and drops it;
// against the same bytes over one loopback TCP connection between two threads
// of this process, the reader taking each 8 MiB message into a fresh buffer
// as the receiver does. Both are timed from the first write until the last
// message is whole at the receiving end; connecting is not timed. The two
// alternate within each iteration so that load from elsewhere falls on both
// alike; "ratio" is relay / TCP throughput.
//
// The CPU time each way costs per frame is counted alongside, this process's
// and (for the relay's way) the relay process's together: on a machine with
// few cores it bounds what the relay's way can reach, whatever the latency.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/relayclient/loopback_tcp.hpp"
#include "bench/relayclient/relay_rig.hpp"
#include "bench/support/process_stats.hpp"

namespace benchrelay {
namespace {

constexpr std::size_t kFramesPerRun = 16;
constexpr std::size_t kWarmUpFrames = 2;

// The CPU time used so far by this process and the relay together.
base::Result<double> cpuSecondsWith(pid_t relay) {
  auto own = benchsupport::processCpuSeconds(::getpid());
  if (!own) return own;
  auto relays = benchsupport::processCpuSeconds(relay);
  if (!relays) return relays;
  return *own + *relays;
}

// Runs one way of sending, giving its wall-clock seconds, and adds the CPU
// seconds it took to `cpuTotal`.
template <class Run>
base::Result<double> measured(pid_t relay, double& cpuTotal, Run&& run) {
  auto cpuBefore = cpuSecondsWith(relay);
  if (!cpuBefore) return cpuBefore;
  auto seconds = run();
  if (!seconds) return seconds;
  auto cpuAfter = cpuSecondsWith(relay);
  if (!cpuAfter) return cpuAfter;
  cpuTotal += *cpuAfter - *cpuBefore;
  return seconds;
}

void BM_RelayVsLoopbackTcp(benchmark::State& state) {
  auto relay = startRelay();
  if (!relay) return state.SkipWithError(relay.error().message.c_str());
  const std::string receiverID = "bench-throughput-" + std::to_string(::getpid());
  auto receiver = dialRegistered(relay->url, wire::RelayMessageKind::kRegisterReceiver, receiverID);
  if (!receiver) return state.SkipWithError(receiver.error().message.c_str());
  auto sender = dialRegistered(relay->url, wire::RelayMessageKind::kRegisterSender, receiverID);
  if (!sender) return state.SkipWithError(sender.error().message.c_str());
  auto receiverQueue = (*receiver)->Messages();
  auto routed = routeProbe(**sender, [&] {
    for (int i = 0; i < 20; ++i) {
      if (receiverQueue->Size() > 0) return receiverQueue->Next().has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  });
  if (!routed) return state.SkipWithError(routed.error().message.c_str());

  auto frame = BenchFrame::make(kFrameSize);
  std::uint64_t sequence = 0;
  auto relayWarmUp = relaySeconds(**sender, **receiver, frame, kWarmUpFrames, sequence);
  if (!relayWarmUp) return state.SkipWithError(relayWarmUp.error().message.c_str());
  auto tcpWarmUp = loopbackTcpSeconds(frame.bytes(), kWarmUpFrames);
  if (!tcpWarmUp) return state.SkipWithError(tcpWarmUp.error().message.c_str());

  const pid_t relayPid = relay->process->pid();
  double relayTotal = 0, tcpTotal = 0, relayCpu = 0, tcpCpu = 0;
  for (auto _ : state) {
    auto viaRelay = measured(relayPid, relayCpu, [&] {
      return relaySeconds(**sender, **receiver, frame, kFramesPerRun, sequence);
    });
    if (!viaRelay) return state.SkipWithError(viaRelay.error().message.c_str());
    auto viaTcp = measured(relayPid, tcpCpu,
                           [&] { return loopbackTcpSeconds(frame.bytes(), kFramesPerRun); });
    if (!viaTcp) return state.SkipWithError(viaTcp.error().message.c_str());
    relayTotal += *viaRelay;
    tcpTotal += *viaTcp;
    state.SetIterationTime(*viaRelay);
  }
  const double frames = static_cast<double>(state.iterations() * kFramesPerRun);
  const double megabytes = frames * static_cast<double>(frame.bytes().size()) / kMiB;
  const double relayRate = megabytes / relayTotal;
  const double tcpRate = megabytes / tcpTotal;
  state.counters["relay_MiB_per_s"] = relayRate;
  state.counters["tcp_MiB_per_s"] = tcpRate;
  state.counters["ratio"] = relayRate / tcpRate;
  state.counters["relay_ms_per_frame"] = 1000 * relayTotal / frames;
  state.counters["tcp_ms_per_frame"] = 1000 * tcpTotal / frames;
  state.counters["relay_cpu_ms_per_frame"] = 1000 * relayCpu / frames;
  state.counters["tcp_cpu_ms_per_frame"] = 1000 * tcpCpu / frames;
  state.counters["cpu_relay_over_tcp"] = relayCpu / tcpCpu;
}
BENCHMARK(BM_RelayVsLoopbackTcp)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchrelay
