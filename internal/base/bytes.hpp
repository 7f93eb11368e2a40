#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace base {

// Leaves new elements default-initialised, which for bytes means not written
// at all: a buffer sized for data that is about to overwrite it (a decrypted
// photo, a received message) then costs no extra pass over memory.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A byte buffer. Bytes(n) and resize(n) do NOT zero the new bytes; write
// Bytes(n, 0) where zeros are wanted.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each byte as two lower-case hexadecimal digits, high half first.
std::string hexLower(ByteView bytes);

// `n` bytes from the operating system's secure random source.
Result<Bytes> secureRandom(std::size_t n);
// `n` secure random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(std::size_t n);

// Makes every secureRandom call in this process fail while it lives, so tests
// can reach the paths taken when the random source is broken.
class RandomFailureForTesting {
 public:
  RandomFailureForTesting();
  ~RandomFailureForTesting();
  RandomFailureForTesting(const RandomFailureForTesting&) = delete;
  RandomFailureForTesting& operator=(const RandomFailureForTesting&) = delete;
};

}  // namespace base
