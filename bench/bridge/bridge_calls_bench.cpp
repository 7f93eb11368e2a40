// A burst of the page's calls, read, run and answered: through the bridge's
// pool of two threads (BridgeCalls), against a thread started for every
// call, alternating in the same run. The method is trivial, so what is
// measured is the cost of carrying a call.
//
// "ratio" is the pool's time per burst over the thread-per-call one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge.hpp"
#include "app/bridge_messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerBurst = 2000;
constexpr int kRounds = 5;

std::vector<std::string> requests() {
  std::vector<std::string> texts;
  for (int id = 1; id <= kCallsPerBurst; ++id) {
    texts.push_back(R"({"id":)" + std::to_string(id) + R"(,"method":"GetConnectionStatus"})");
  }
  return texts;
}

void answer(std::string_view, const boost::json::array&, app::BridgeDone done) {
  done(std::string("false"));
}

double poolBurst(const std::vector<std::string>& texts, std::atomic<std::size_t>& bytes) {
  app::BridgeCalls calls(answer);
  const auto start = Clock::now();
  for (const auto& text : texts) {
    calls.handle(text, [&bytes](std::string reply) { bytes += reply.size(); });
  }
  calls.waitIdle();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double threadPerCallBurst(const std::vector<std::string>& texts, std::atomic<std::size_t>& bytes) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(texts.size());
  for (const auto& text : texts) {
    auto request = app::readBridgeRequest(text);
    threads.emplace_back([&bytes, request = std::move(*request)] {
      answer(request.Method, request.Args, [&bytes, &request](base::Result<std::string> result) {
        bytes += app::bridgeReply(request.ID, result).size();
      });
    });
  }
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_BridgeCallBurst(benchmark::State& state) {
  const auto texts = requests();
  std::atomic<std::size_t> poolBytes{0};
  std::atomic<std::size_t> threadBytes{0};
  double poolMs = 0;
  double threadMs = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      threadMs += threadPerCallBurst(texts, threadBytes);
      poolMs += poolBurst(texts, poolBytes);
    }
  }
  if (poolBytes != threadBytes) state.SkipWithError("the two ways answered differently");
  const double bursts = kRounds * static_cast<double>(state.iterations());
  state.counters["pool_ms"] = poolMs / bursts;
  state.counters["thread_per_call_ms"] = threadMs / bursts;
  state.counters["ratio"] = threadMs > 0 ? poolMs / threadMs : 0;
}

BENCHMARK(BM_BridgeCallBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
