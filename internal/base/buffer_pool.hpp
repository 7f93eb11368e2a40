#pragma once

// Buffers for photo-sized messages. Every fresh page a program touches costs
// a page fault and the kernel's zeroing of the page, about as much as the
// photo's decryption; so the buffer a message is read into is the one its
// photo is decrypted in and written to disk from, and when it goes it is
// kept, pages and all, for the next message. Kept buffers go back to the
// system once the pool has been idle for a while, not after each photo.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace base {

class BufferPool;

// A byte buffer with pages of its own, mapped from the system rather than
// taken from the C library's heap, so that its memory can be kept for the
// next message and given back to the system whole. It grows without copying
// (the system moves the pages). When it goes it returns to the pool it came
// from; a buffer from no pool unmaps its pages. Bytes that growth adds hold
// whatever the pages held: a buffer is sized for data about to overwrite it.
class PooledBuffer {
 public:
  PooledBuffer() noexcept = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer();

  // A copy of `bytes` in a buffer from no pool, for small messages and tests.
  static Result<PooledBuffer> copyOf(ByteView bytes);

  std::uint8_t* data() noexcept { return base_ + begin_; }
  const std::uint8_t* data() const noexcept { return base_ + begin_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // How many bytes it holds from data() on without growing.
  std::size_t capacity() const noexcept { return mapped_ - begin_; }

  std::span<std::uint8_t> bytes() noexcept { return {data(), size_}; }
  ByteView view() const noexcept { return {data(), size_}; }
  operator ByteView() const noexcept { return view(); }  // NOLINT: a view, no copy
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  // Makes room for `n` bytes from data() on; the size stays.
  Status reserve(std::size_t n);
  // Sets the size to `n`, growing first when needed. Shrinking never fails.
  Status resize(std::size_t n);
  // Drops the first `n` bytes (at most size()) without moving the rest:
  // data() then points at what followed them.
  void consume(std::size_t n) noexcept;

 private:
  friend class BufferPool;
  void giveBack() noexcept;

  std::shared_ptr<BufferPool> pool_;  // null for a buffer from no pool
  std::uint8_t* base_ = nullptr;      // start of the mapping, or null
  std::size_t mapped_ = 0;            // length of the mapping
  std::size_t begin_ = 0;             // offset of data() in the mapping
  std::size_t size_ = 0;
};

// The buffers given back, kept for the next taker.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  struct Options {
    // At most this many buffers wait in the pool; one given back beyond it is
    // unmapped at once.
    std::size_t kept = 4;
    // Once nothing was taken or given back for this long, the waiting
    // buffers are unmapped. Zero keeps them until the pool goes.
    std::chrono::milliseconds idleRelease{0};
  };

  static std::shared_ptr<BufferPool> make(Options options);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer: the last one given back, with its pages, or a new one
  // with none yet.
  PooledBuffer take() EXCLUDES(mu);

  // Mapped bytes of the buffers waiting in the pool.
  std::size_t keptBytes() const EXCLUDES(mu);

  // Unmaps the waiting buffers now.
  void release() EXCLUDES(mu);

 private:
  struct Mapping {
    std::uint8_t* base;
    std::size_t length;
  };
  using Clock = std::chrono::steady_clock;

  explicit BufferPool(Options options);
  friend class PooledBuffer;
  void give(Mapping mapping) noexcept EXCLUDES(mu);
  // The releaser thread: waits for the pool to fall idle, then unmaps.
  void releaseWhenIdle() EXCLUDES(mu);

  const Options options;
  mutable base::Mutex mu;
  base::CondVar changed;
  std::vector<Mapping> kept GUARDED_BY(mu);
  Clock::time_point lastUse GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread releaser;  // only with an idle release
};

}  // namespace base
