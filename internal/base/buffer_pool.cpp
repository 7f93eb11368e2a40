/*
 * Hands out page-mapped byte buffers and takes their mappings back for reuse. A buffer taken from
 * the pool holds a shared pointer to it, maps or enlarges its pages in reserve, and on destruction
 * or reassignment passes the mapping to give, which keeps or unmaps it. The mutex guards the kept
 * mappings, the time of last use and the stop flag, which the optional releaser thread reads too.
 * Mappings in use belong to their buffer alone and need no lock.
 */
#include "internal/base/buffer_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace base {
namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Rounds up: with 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 = 2 pages, 8192 bytes.
std::size_t roundToPages(std::size_t n) {
  const std::size_t page = pageSize();
  return (n + page - 1) / page * page;
}

// A buffer starts with room for a small message; each growth at least
// doubles it. Untouched pages cost nothing resident, so the mapping may run
// ahead of what is used.
constexpr std::size_t kFirstMapping = std::size_t{64} << 10;

void unmap(std::uint8_t* base, std::size_t length) noexcept {
  if (base != nullptr) ::munmap(base, length);
}

}  // namespace

// --- PooledBuffer ------------------------------------------------------------

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::move(other.pool_)),
      base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    begin_ = std::exchange(other.begin_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { giveBack(); }

// Leaves the buffer empty and reusable. The pool pointer is dropped only after give has returned,
// since this may be the last reference and dropping it then destroys the pool.
void PooledBuffer::giveBack() noexcept {
  if (pool_ && base_ != nullptr) {
    pool_->give({base_, mapped_});
  } else {
    unmap(base_, mapped_);
  }
  pool_.reset();
  base_ = nullptr;
  mapped_ = begin_ = size_ = 0;
}

Result<PooledBuffer> PooledBuffer::copyOf(ByteView bytes) {
  PooledBuffer buffer;
  if (auto sized = buffer.resize(bytes.size()); !sized) return std::unexpected(sized.error());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

Status PooledBuffer::reserve(std::size_t n) {
  if (n <= capacity()) return {};
  // Bounds begin_ + n to half the address range, so neither the sum nor the page rounding can wrap
  // to a small length.
  if (n > SIZE_MAX / 2 - begin_) return std::unexpected(systemError("mmap", "", ENOMEM));
  // Consumed bytes still occupy the mapping, so begin_ counts. With begin_ 0 and 65536 bytes
  // mapped, a request for 70000 maps 131072.
  const std::size_t length = roundToPages(std::max({begin_ + n, 2 * mapped_, kFirstMapping}));
  if (base_ == nullptr) {
    void* mapped =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::unexpected(systemError("mmap", "", errno));
    base_ = static_cast<std::uint8_t*>(mapped);
    mapped_ = length;
    return {};
  }
#ifdef MREMAP_MAYMOVE
  // The pages themselves move to the larger mapping: nothing is copied.
  void* moved = ::mremap(base_, mapped_, length, MREMAP_MAYMOVE);
  // A failed move leaves the old mapping in place, so the buffer still holds its data. On success
  // begin_ and size_ stay right because they are offsets, not pointers.
  if (moved == MAP_FAILED) return std::unexpected(systemError("mremap", "", errno));
#else
  void* moved = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (moved == MAP_FAILED) return std::unexpected(systemError("mmap", "", errno));
  std::memcpy(moved, base_ + begin_, size_);
  unmap(base_, mapped_);
  // What is kept now starts the new mapping.
  begin_ = 0;
#endif
  base_ = static_cast<std::uint8_t*>(moved);
  mapped_ = length;
  return {};
}

Status PooledBuffer::resize(std::size_t n) {
  if (auto room = reserve(n); !room) return room;
  size_ = n;
  return {};
}

// Consuming 30 of 100 bytes leaves begin_ 30 further on and size_ 70; a larger n just empties the
// buffer. Capacity shrinks by the same amount.
void PooledBuffer::consume(std::size_t n) noexcept {
  n = std::min(n, size_);
  begin_ += n;
  size_ -= n;
}

// --- BufferPool --------------------------------------------------------------

std::shared_ptr<BufferPool> BufferPool::make(Options options) {
  return std::shared_ptr<BufferPool>(new BufferPool(options));
}

BufferPool::BufferPool(Options opts) : options(opts), lastUse(Clock::now()) {
  // give() never allocates: it runs in destructors.
  kept.reserve(options.kept);
  if (options.idleRelease > std::chrono::milliseconds::zero()) {
    releaser = std::thread([this] { releaseWhenIdle(); });
  }
}

BufferPool::~BufferPool() {
  {
    // Set under the lock, so the releaser cannot check the flag, miss the notification and then
    // wait forever.
    base::MutexLock lock(mu);
    stopping = true;
  }
  changed.notifyAll();
  if (releaser.joinable()) releaser.join();
  release();
}

// Only the mapping is reused: begin_ and size_ start at zero, whatever the last user had consumed.
PooledBuffer BufferPool::take() {
  PooledBuffer buffer;
  buffer.pool_ = shared_from_this();
  base::MutexLock lock(mu);
  lastUse = Clock::now();
  if (!kept.empty()) {
    buffer.base_ = kept.back().base;
    buffer.mapped_ = kept.back().length;
    kept.pop_back();
  }
  return buffer;
}

void BufferPool::give(Mapping mapping) noexcept {
  bool wasEmpty = false;
  {
    base::MutexLock lock(mu);
    lastUse = Clock::now();
    if (kept.size() < options.kept) {
      wasEmpty = kept.empty();
      kept.push_back(mapping);
      mapping.base = nullptr;
    }
  }
  // Null when the pool kept the mapping, so this unmaps only a surplus one, outside the lock.
  unmap(mapping.base, mapping.length);
  // The releaser waits without a deadline only while the pool is empty.
  if (wasEmpty) changed.notifyAll();
}

std::size_t BufferPool::keptBytes() const {
  base::MutexLock lock(mu);
  std::size_t bytes = 0;
  for (const Mapping& mapping : kept) bytes += mapping.length;
  return bytes;
}

void BufferPool::release() {
  // The pool keeps its room for the buffers to come: give() never allocates.
  std::vector<Mapping> released;
  released.reserve(options.kept);
  {
    base::MutexLock lock(mu);
    released.swap(kept);
  }
  for (const Mapping& mapping : released) unmap(mapping.base, mapping.length);
}

void BufferPool::releaseWhenIdle() {
  base::MutexLock lock(mu);
  while (!stopping) {
    if (kept.empty()) {
      changed.wait(mu);
      continue;
    }
    const Clock::time_point due = lastUse + options.idleRelease;
    // Takes and gives move lastUse without waking this thread; it wakes at the old deadline, finds
    // a later one and waits again.
    if (Clock::now() < due) {
      changed.waitUntil(mu, due);
      continue;
    }
    // release() locks the mutex itself, so it must be free here. The loop then checks stopping
    // again, which may have been set meanwhile.
    lock.unlock();
    release();
    lock.lock();
  }
}

}  // namespace base
