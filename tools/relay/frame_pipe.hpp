#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/relay/budget.hpp"

namespace relay {

class Session;

// One photo frame on its way through the relay: the chunks read from its
// sender and not yet written to its receiver.
struct PipeFrame {
  std::deque<Held> chunks;
  // The header's nonce; known once the first chunk is in.
  std::optional<std::string> nonce;
  bool complete = false;   // its last byte has been read
  bool ready = false;      // it may take its turn at the receiver
  bool started = false;    // its first fragment has gone to the receiver
  bool abandoned = false;  // its sender went, or gave up on it, before it was read
  bool dropped = false;    // its receiver went before it was written
  std::uint64_t written = 0;
};

// The frames one sender has read for its receiver, oldest first, and the
// bytes they hold. The sender adds to the newest frame; the receiver writes
// the oldest once it is ready, a whole WebSocket message at a time. A frame
// is ready once it has fully arrived or its sender may hold no more, so a
// frame that never finishes holds up nobody but its own sender.
class FramePipe {
 public:
  FramePipe(std::weak_ptr<Session> sender, std::size_t share)
      : sender_(std::move(sender)), share_(share) {}

  std::shared_ptr<Session> sender() const { return sender_.lock(); }
  // What the sender may hold in the pipe at most.
  std::size_t share() const { return share_; }
  std::size_t heldBytes() const { return heldBytes_; }

  // The sender's side: a new frame, the one being read.
  std::shared_ptr<PipeFrame> begin() {
    frames_.push_back(std::make_shared<PipeFrame>());
    return frames_.back();
  }
  void append(PipeFrame& frame, Held chunk) {
    heldBytes_ += chunk.capacity();
    frame.chunks.push_back(std::move(chunk));
  }

  // The receiver's side.
  bool frontReady() const { return !frames_.empty() && frames_.front()->ready; }
  const std::shared_ptr<PipeFrame>& front() const { return frames_.front(); }
  // The front frame's first chunk has been written.
  void chunkWritten() {
    PipeFrame& frame = *frames_.front();
    frame.written += frame.chunks.front().size();
    forget(frame.chunks.front());
    frame.chunks.pop_front();
  }
  // The front frame is done with: written whole, cut short or dropped.
  void popFront() {
    for (Held& chunk : frames_.front()->chunks) forget(chunk);
    frames_.front()->chunks.clear();
    frames_.pop_front();
  }
  // Removes the sender's abandoned frame when no receiver has begun it.
  void discard(const std::shared_ptr<PipeFrame>& frame) {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (*it != frame) continue;
      for (Held& chunk : frame->chunks) forget(chunk);
      frame->chunks.clear();
      frames_.erase(it);
      return;
    }
  }

  bool empty() const { return frames_.empty(); }

  // The receiver whose turns hold this pipe, while they do: it writes the
  // pipe's frames as they become ready, and hears of new bytes for the
  // frame it is writing.
  bool offered() const { return offered_; }
  std::shared_ptr<Session> receiver() const { return receiver_.lock(); }
  void offerTo(const std::shared_ptr<Session>& receiver) {
    offered_ = true;
    receiver_ = receiver;
  }
  void withdraw() {
    offered_ = false;
    receiver_.reset();
  }

 private:
  void forget(Held& chunk) {
    heldBytes_ -= chunk.capacity();
    chunk.release();
  }

  std::weak_ptr<Session> sender_;
  std::size_t share_;
  std::size_t heldBytes_ = 0;
  std::deque<std::shared_ptr<PipeFrame>> frames_;
  std::weak_ptr<Session> receiver_;
  bool offered_ = false;
};

}  // namespace relay
