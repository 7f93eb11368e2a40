#pragma once

// Someone who knows only a receiver ID floods it: several connections
// registered as its senders, each sending its share of frames of random
// bytes (a fresh nonce each), which no paired device can open. Once a
// connection has sent its share it stays open, so that frames the relay
// has not yet read stay on their way, until the flood is stopped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/relayclient/conn.hpp"

namespace benchapp {

class JunkFlood {
 public:
  struct Shape {
    int connections = 0;
    int frames = 0;  // over every connection together
    std::size_t frameBytes = 0;
  };
  // Each connection's frames, made beforehand so that making them costs
  // the flood nothing.
  using Frames = std::vector<std::vector<base::Bytes>>;
  static Frames make(Shape shape);

  // Starts a connection for each list of frames, all at once; each dials,
  // registers and sends. Connection i goes to relayURLs[i % size], so that a
  // flood can come through several nodes of a cluster.
  JunkFlood(const std::vector<std::string>& relayURLs, const std::string& receiverID,
            Frames frames);
  // Stops the flood.
  ~JunkFlood();
  JunkFlood(const JunkFlood&) = delete;
  JunkFlood& operator=(const JunkFlood&) = delete;

  // Frames every connection together has handed to its socket so far.
  int handedOver() const { return handedOver_.load(); }
  // Closes every connection, frames still unsent or not, and waits for
  // their threads. Idempotent.
  void stop();
  // What went wrong before stop(), if anything.
  std::string error() const;

 private:
  void run(const std::string& relayURL, const std::string& receiverID,
           const std::vector<base::Bytes>& frames);
  void fail(std::string message);

  const Frames frames_;
  std::atomic<int> handedOver_{0};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;                                   // guarded by mu_
  std::vector<std::shared_ptr<relayclient::Conn>> conns_;  // guarded by mu_
  std::string error_;                                       // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace benchapp
