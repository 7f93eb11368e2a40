// The receiving side's memory while its consumer takes nothing. The receiver
// Conn runs in a helper process of its own (bench_relay_receiver), so that
// neither the sender nor this process counts; a phone-side Conn here pushes
// 8 MiB frames through a glimmerdock-relay process until the receiver's queue
// is full and back-pressure holds the rest in the relay and the sender. The
// helper's VmRSS once connected is its idle level, and its VmHWM is reset to
// it just before the first frame; both are read again once the queue holds
// its 16 frames and has stayed so for a moment. "peak_frames" is
// (peak - idle) / frame size: the aim is at most 17, the queued frames and
// one being read. The helper's allocator reports too: "heap_in_use_frames"
// is what the program holds on the C library's heap, "heap_free_held_MiB"
// what it has freed but the allocator keeps resident. Frames live in buffers
// mapped for them (base::BufferPool), not on that heap, so both stay near 0.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relayclient/relay_rig.hpp"
#include "bench/support/process_stats.hpp"

namespace benchrelay {
namespace {

constexpr std::size_t kFramesPushed = 40;
constexpr auto kReplyWait = std::chrono::seconds(5);

// The helper's queue size, or nullopt when it does not answer.
std::optional<std::size_t> queuedIn(testsupport::Subprocess& helper) {
  if (!helper.writeLine("size")) return std::nullopt;
  auto reply = helper.readLine(kReplyWait);
  std::size_t queued = 0;
  if (!reply ||
      std::from_chars(reply->data(), reply->data() + reply->size(), queued).ec != std::errc{}) {
    return std::nullopt;
  }
  return queued;
}

// What the helper's allocator holds, in bytes.
struct HeapUse {
  double inUse = 0;
  double freeHeld = 0;
};

std::optional<HeapUse> heapOf(testsupport::Subprocess& helper) {
  if (!helper.writeLine("heap")) return std::nullopt;
  auto reply = helper.readLine(kReplyWait);
  if (!reply || !reply->starts_with("heap ")) return std::nullopt;
  HeapUse heap;
  std::istringstream fields(reply->substr(5));
  if (!(fields >> heap.inUse >> heap.freeHeld)) return std::nullopt;
  return heap;
}

// Waits until the helper's queue holds `full` frames.
base::Status waitForQueue(testsupport::Subprocess& helper, std::size_t full) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto queued = queuedIn(helper);
    if (!queued) return base::fail("the receiver helper stopped answering");
    if (*queued >= full) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::fail("the receiver's queue did not fill");
}

void BM_ReceiverMemoryWithStalledConsumer(benchmark::State& state) {
  auto relay = startRelay();
  if (!relay) return state.SkipWithError(relay.error().message.c_str());
  const std::string receiverID = "bench-memory-" + std::to_string(::getpid());
  std::vector<std::string> helperArgv{RECEIVER_HELPER_BINARY, relay->url, receiverID};
  std::optional<testsupport::Subprocess> helper;
  try {
    helper.emplace(testsupport::Subprocess::Options{helperArgv, {}, true});
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  if (helper->readLine(std::chrono::seconds(10)) != "ready") {
    return state.SkipWithError("the receiver helper did not get ready");
  }
  // The sender's writes stall for as long as the receiver takes nothing.
  relayclient::DialOptions patient;
  patient.writeTimeout = std::chrono::minutes(2);
  auto sender =
      dialRegistered(relay->url, wire::RelayMessageKind::kRegisterSender, receiverID, patient);
  if (!sender) return state.SkipWithError(sender.error().message.c_str());
  if (!helper->writeLine("take")) return state.SkipWithError("the receiver helper is gone");
  auto routed = routeProbe(**sender, [&] {
    auto reply = helper->readLine(std::chrono::milliseconds(100));
    return reply && reply->starts_with("took");
  });
  if (!routed) return state.SkipWithError(routed.error().message.c_str());

  auto frame = BenchFrame::make(kFrameSize);
  const pid_t receiverPid = helper->pid();
  benchsupport::ProcessMemory idle, full;
  HeapUse idleHeap, fullHeap;
  std::size_t queued = 0, sentWhenFull = 0;
  for (auto _ : state) {
    // Let the probe's buffers go before the idle look.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto idleRead = benchsupport::readProcessMemory(receiverPid);
    if (!idleRead) return state.SkipWithError(idleRead.error().message.c_str());
    idle = *idleRead;
    auto idleHeapRead = heapOf(*helper);
    if (!idleHeapRead) return state.SkipWithError("the receiver helper gave no heap figures");
    idleHeap = *idleHeapRead;
    if (auto reset = benchsupport::resetPeakMemory(receiverPid); !reset) {
      return state.SkipWithError(reset.error().message.c_str());
    }

    std::atomic<std::size_t> sent = 0;
    std::thread pusher([&] {
      for (std::size_t i = 1; i <= kFramesPushed; ++i) {
        frame.stamp(i);
        if (!(*sender)->Send(relayclient::kBinaryMessage, frame.bytes())) return;
        ++sent;
      }
    });
    auto filled = waitForQueue(*helper, relayclient::FrameQueue::kCapacity);
    if (filled) {
      // Anything still on its way in would show now.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (auto size = queuedIn(*helper)) queued = *size;
      sentWhenFull = sent;
    }
    auto fullRead = benchsupport::readProcessMemory(receiverPid);
    auto fullHeapRead = heapOf(*helper);
    // Ends the sender's stalled write, and with it the pusher.
    (void)(*sender)->Close();
    pusher.join();
    if (!filled) return state.SkipWithError(filled.error().message.c_str());
    if (!fullRead) return state.SkipWithError(fullRead.error().message.c_str());
    if (!fullHeapRead) return state.SkipWithError("the receiver helper gave no heap figures");
    full = *fullRead;
    fullHeap = *fullHeapRead;
  }
  helper->writeLine("quit");
  helper->wait();

  const auto frameBytes = static_cast<double>(frame.bytes().size());
  const auto peakAbove = static_cast<double>(full.peakBytes - idle.rssBytes);
  const auto rssAbove = static_cast<double>(full.rssBytes - idle.rssBytes);
  state.counters["frame_MiB"] = frameBytes / kMiB;
  state.counters["idle_rss_MiB"] = static_cast<double>(idle.rssBytes) / kMiB;
  state.counters["peak_above_idle_MiB"] = peakAbove / kMiB;
  state.counters["peak_frames"] = peakAbove / frameBytes;
  state.counters["rss_above_idle_MiB"] = rssAbove / kMiB;
  state.counters["rss_frames"] = rssAbove / frameBytes;
  state.counters["heap_in_use_frames"] = (fullHeap.inUse - idleHeap.inUse) / frameBytes;
  state.counters["heap_free_held_MiB"] = (fullHeap.freeHeld - idleHeap.freeHeld) / kMiB;
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["sends_done_when_full"] = static_cast<double>(sentWhenFull);
}
BENCHMARK(BM_ReceiverMemoryWithStalledConsumer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace benchrelay
