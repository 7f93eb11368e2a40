#include "internal/base/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + 7); }

void fill(base::PooledBuffer& buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) buffer[i] = pattern(i);
}

bool holdsPattern(const base::PooledBuffer& buffer, std::size_t offset = 0) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != pattern(i + offset)) return false;
  }
  return true;
}

// Growth moves the pages rather than copying them; whatever was written
// before must be there after each growth, whatever the sizes.
TEST(PooledBuffer, KeepsItsBytesThroughEveryGrowth) {
  const std::size_t steps[] = {0, 1, 4095, 4096, 4097, 65536, 65537, 1 << 20, (8 << 20) + 123};
  base::PooledBuffer buffer;
  std::size_t written = 0;
  for (std::size_t size : steps) {
    ASSERT_TRUE(buffer.resize(size)) << size;
    ASSERT_GE(buffer.capacity(), size);
    fill(buffer, written);
    written = size;
    EXPECT_TRUE(holdsPattern(buffer)) << size;
  }
  // Shrinking and reserving keep the front too.
  ASSERT_TRUE(buffer.resize(1000));
  ASSERT_TRUE(buffer.reserve(20 << 20));
  EXPECT_EQ(buffer.size(), 1000u);
  EXPECT_TRUE(holdsPattern(buffer));
}

TEST(PooledBuffer, ConsumeDropsTheFrontWithoutMovingTheRest) {
  base::PooledBuffer buffer;
  ASSERT_TRUE(buffer.resize(10000));
  fill(buffer, 0);
  const std::uint8_t* at = buffer.data();
  buffer.consume(100);
  EXPECT_EQ(buffer.data(), at + 100);
  EXPECT_EQ(buffer.size(), 9900u);
  EXPECT_TRUE(holdsPattern(buffer, 100));
  // The rest can still grow, and keeps its bytes when it does.
  ASSERT_TRUE(buffer.resize(3 << 20));
  buffer.consume(0);
  ASSERT_TRUE(buffer.resize(9900));
  EXPECT_TRUE(holdsPattern(buffer, 100));
  buffer.consume(1 << 30);
  EXPECT_TRUE(buffer.empty());
}

TEST(PooledBuffer, CopyOfAndMovesCarryTheBytes) {
  const std::string text = "a message of some length";
  auto copied = base::PooledBuffer::copyOf(base::asBytes(text));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(base::asText(*copied), text);
  base::PooledBuffer moved = std::move(*copied);
  EXPECT_EQ(base::asText(moved), text);
  EXPECT_TRUE(copied->empty());
  base::PooledBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(base::asText(assigned), text);
  auto empty = base::PooledBuffer::copyOf({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The point of the pool: the next message lands in the pages the last one
// touched, so that it costs no page fault.
TEST(BufferPool, TheNextTakerGetsTheLastBufferGivenBackWithItsPages) {
  auto pool = base::BufferPool::make({.kept = 2});
  const std::uint8_t* first = nullptr;
  {
    base::PooledBuffer buffer = pool->take();
    EXPECT_TRUE(buffer.empty());
    ASSERT_TRUE(buffer.resize(5 << 20));
    first = buffer.data();
  }
  EXPECT_GE(pool->keptBytes(), std::size_t{5} << 20);
  base::PooledBuffer again = pool->take();
  EXPECT_EQ(again.data(), first);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), std::size_t{5} << 20);
  EXPECT_EQ(pool->keptBytes(), 0u);
  // A consumed buffer goes back whole.
  ASSERT_TRUE(again.resize(100));
  again.consume(50);
  again = base::PooledBuffer();
  EXPECT_EQ(pool->take().data(), first);
}

TEST(BufferPool, KeepsAtMostItsNumberOfBuffers) {
  auto pool = base::BufferPool::make({.kept = 2});
  {
    std::vector<base::PooledBuffer> buffers;
    for (int i = 0; i < 5; ++i) {
      buffers.push_back(pool->take());
      ASSERT_TRUE(buffers.back().resize(100'000));
    }
  }
  const std::size_t two = pool->keptBytes();
  EXPECT_GE(two, 200'000u);
  EXPECT_LT(two, 3 * (std::size_t{128} << 10));
  pool->release();
  EXPECT_EQ(pool->keptBytes(), 0u);
  // A buffer outlives its pool's last other owner.
  base::PooledBuffer survivor = pool->take();
  ASSERT_TRUE(survivor.resize(10));
  pool.reset();
  survivor = base::PooledBuffer();
}

TEST(BufferPool, GivesItsMemoryBackOnceIdle) {
  // Within an hour of use the buffers stay...
  auto patient = base::BufferPool::make({.kept = 2, .idleRelease = 1h});
  {
    base::PooledBuffer buffer = patient->take();
    ASSERT_TRUE(buffer.resize(1 << 20));
  }
  EXPECT_GT(patient->keptBytes(), 0u);

  // ...and after a short idle time they go, also after being used again.
  auto quick = base::BufferPool::make({.kept = 2, .idleRelease = 20ms});
  for (int round = 0; round < 2; ++round) {
    {
      base::PooledBuffer buffer = quick->take();
      ASSERT_TRUE(buffer.resize(1 << 20));
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (quick->keptBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(quick->keptBytes(), 0u) << "round " << round;
  }
}

}  // namespace
