#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <iterator>
#include <utility>
#include <vector>

namespace relay {

// What the connections of one client address hold of the budget together.
// No address may hold more than its limit, so a crowd of connections from
// one place cannot starve everyone else.
struct AddressShare {
  std::size_t held = 0;
  std::size_t limit = 0;
};

// The one bound on what the relay holds for messages: every byte read and
// not yet written on, over all connections. A message that cannot get its
// next bytes is refused, so a flood of partial messages costs the relay at
// most the budget.
//
// Of what messages may hold, the last eighth is kept for small holdings, those of at most
// kSmallHolding bytes for one message: when large partial messages have taken everything else,
// control messages, acknowledgements and frames passed on in small pieces still get through.
class Budget {
 public:
  static constexpr std::size_t kSmallHolding = std::size_t{160} << 10;

  explicit Budget(std::size_t limit)
      : limit_(limit),
        messageLimit_(limit - limit / kHttpShares),
        largeLimit_(messageLimit_ - limit / 8) {}

  // The last sixteenth is kept for the request heads of connections still
  // in their HTTP phase, so that a budget full of messages never keeps a
  // phone from loading the app or upgrading.
  static constexpr std::size_t kHttpShares = 16;
  bool takeForHttp(std::size_t n) {
    if (n > limit_ || held_ > limit_ - n) return false;
    held_ += n;
    return true;
  }

  // Takes `n` more bytes for a message that holds `holding` already, on
  // behalf of `share`'s address when there is one.
  bool take(std::size_t n, std::size_t holding, AddressShare* share = nullptr) {
    const std::size_t ceiling = holding + n <= kSmallHolding ? messageLimit_ : largeLimit_;
    if (n > ceiling || held_ > ceiling - n) return false;
    if (share != nullptr) {
      if (n > share->limit || share->held > share->limit - n) return false;
      share->held += n;
    }
    held_ += n;
    return true;
  }
  // For the relay's own small messages (errors, peer events), which cannot
  // wait and are not refused.
  void takeAnyway(std::size_t n) { held_ += n; }
  void give(std::size_t n, AddressShare* share = nullptr) {
    held_ -= n;
    if (share != nullptr) share->held -= n;
  }

  // What larger holdings may still take.
  std::size_t largeRoom() const { return held_ >= largeLimit_ ? 0 : largeLimit_ - held_; }
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

  // Memory for what is held. A fresh page costs a page fault and the
  // kernel's zeroing of it, more than reading the page's bytes from a
  // socket; so large allocations given back are kept, pages and all, for
  // the next holding of the same size (a frame's chunks come in a few sizes
  // only). What is kept is held by nobody and not counted as held; it is at
  // most a sixteenth of the limit.
  static constexpr std::size_t kSpareMin = std::size_t{64} << 10;
  std::unique_ptr<std::uint8_t[]> allocate(std::size_t capacity) {
    for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
      if (it->capacity != capacity) continue;
      std::unique_ptr<std::uint8_t[]> bytes = std::move(it->bytes);
      spares_.erase(std::next(it).base());
      spareBytes_ -= capacity;
      return bytes;
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
  }
  void recycle(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity) {
    if (capacity < kSpareMin || spareBytes_ + capacity > limit_ / 16) return;
    spareBytes_ += capacity;
    spares_.push_back({std::move(bytes), capacity});
  }
  std::size_t spareBytes() const { return spareBytes_; }

 private:
  struct Spare {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
  };

  std::size_t limit_;
  std::size_t messageLimit_;
  std::size_t largeLimit_;
  std::size_t held_ = 0;
  std::vector<Spare> spares_;
  std::size_t spareBytes_ = 0;
};

// Bytes held against the budget, and against their address's share when
// they have one, for as long as they live. Allocated without being cleared:
// a chunk is always read into before it is written from.
class Held {
 public:
  Held() = default;
  // `charged`: the caller has already taken `capacity` from the budget (and
  // from `share`, when given).
  Held(Budget& budget, std::size_t capacity, bool charged,
       std::shared_ptr<AddressShare> share = nullptr)
      : budget_(&budget),
        share_(std::move(share)),
        bytes_(budget.allocate(capacity)),
        capacity_(capacity) {
    if (!charged) {
      budget.takeAnyway(capacity);
      if (share_) share_->held += capacity;
    }
  }
  Held(Held&& other) noexcept { *this = std::move(other); }
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      share_ = std::move(other.share_);
      bytes_ = std::move(other.bytes_);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Held() { release(); }

  explicit operator bool() const { return bytes_ != nullptr; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t room() const { return capacity_ - size_; }
  void grew(std::size_t n) { size_ += n; }

  AddressShare* share() const { return share_.get(); }

  // Moves the bytes into a larger allocation whose extra bytes the caller
  // has already taken from the budget (and the share).
  void enlarge(std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> larger = budget_->allocate(capacity);
    if (size_ > 0) std::copy(bytes_.get(), bytes_.get() + size_, larger.get());
    budget_->recycle(std::exchange(bytes_, std::move(larger)), capacity_);
    capacity_ = capacity;
  }

  void release() {
    if (budget_ != nullptr && capacity_ > 0) {
      budget_->give(capacity_, share_.get());
      budget_->recycle(std::move(bytes_), capacity_);
    }
    share_.reset();
    bytes_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  Budget* budget_ = nullptr;
  std::shared_ptr<AddressShare> share_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace relay
