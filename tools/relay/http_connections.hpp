#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "tools/relay/budget.hpp"

namespace relay {

// The connections still in their HTTP phase (the TLS handshake, requests
// for the app, the WebSocket upgrade), from the longest idle to the most
// recently active. They cost a socket and a buffer for a request head each,
// and a client can open them for next to nothing, so they are bounded: at
// most kMaxPerAddress per client address; their buffers are charged to the
// memory budget, together at most a sixteenth of it; and when the relay
// runs short of room (buffer memory, file descriptors), the longest idle of
// them are closed first so that newcomers are still served.
// Not thread-safe: called on the routing strand only, like the hub that owns
// it.
class HttpConnections {
  struct Entry;

 public:
  static constexpr std::size_t kMaxPerAddress = 64;

  // Why an HTTP-phase connection was closed, as counted in /metrics.
  enum class Closed {
    kHeadTimeout,  // its request head did not arrive in time
    kIdle,         // kept alive with no next request
    kMadeRoom,     // closed as the longest idle to make room
    kBodyRefused,  // its request announced a body
  };

  explicit HttpConnections(Budget& budget);
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // One connection's place among them; leaving it (release, or destruction)
  // gives back what it was charged.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }

    // Still among them (not released, not closed to make room).
    explicit operator bool() const { return owner_ != nullptr; }
    // Bytes came or went: the connection is the most recently active.
    void touch();
    // Counts the connection under its client's address, once known. False
    // when that address already has kMaxPerAddress in the HTTP phase.
    bool count(const std::string& address);
    // Charges `bytes` in all for the connection's buffer, closing the
    // longest idle others when the budget or the share has no room. False
    // when there is still no room: the caller ends the connection.
    bool charge(std::size_t bytes);
    // The connection moves to another object (its WebSocket session), which
    // `close` ends from now on.
    void closeWith(std::function<void()> close);
    void release();

   private:
    friend class HttpConnections;
    HttpConnections* owner_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // A new connection; `close` ends it when it has to make room.
  Slot enter(std::function<void()> close);
  // Closes the longest idle connection; false when there is none.
  bool closeLongestIdle() { return closeLongestIdleExcept(nullptr); }
  void countClosed(Closed reason);

  std::size_t size() const { return entries_.size(); }
  // The counters in the Prometheus text format.
  std::string metricsText() const;

 private:
  struct Entry {
    std::function<void()> close;
    std::string address;  // empty until counted
    std::size_t charged = 0;
    Slot* slot = nullptr;
  };

  bool closeLongestIdleExcept(const Entry* spared);
  void erase(std::list<Entry>::iterator entry);

  Budget& budget_;
  std::size_t share_;
  std::size_t held_ = 0;
  std::list<Entry> entries_;  // the longest idle first
  std::unordered_map<std::string, std::size_t> byAddress_;
  std::uint64_t closed_[4] = {};
};

}  // namespace relay
