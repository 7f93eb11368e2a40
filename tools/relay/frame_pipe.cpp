#include "tools/relay/frame_pipe.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace relay {

// The sender's side.

void LocalFramePipe::beginFrame() {
  feeding_ = std::make_shared<Frame>();
  frames_.push_back(feeding_);
}

bool LocalFramePipe::frameUntouched() const {
  return feeding_->chunks.empty() && feeding_->written == 0;
}

bool LocalFramePipe::receiverWaits() const {
  return feeding_->started && feeding_->chunks.empty();
}

void LocalFramePipe::append(Held chunk, const std::optional<std::string>& nonce, bool last) {
  Frame& frame = *feeding_;
  if (frame.chunks.empty() && frame.written == 0) frame.nonce = nonce;
  heldBytes_ += chunk.capacity();
  frame.chunks.push_back(std::move(chunk));
  frame.complete = last;
  // A receiver already inside this frame writes the new bytes at once.
  if (frame.started) notifyFed();
  if (last) {
    frame.ready = true;
    feeding_.reset();
  }
}

bool LocalFramePipe::readyEarly() {
  if (feeding_->ready || feeding_->chunks.empty()) return false;
  feeding_->ready = true;
  return true;
}

void LocalFramePipe::abandonFrame() {
  if (!feeding_) return;
  const std::shared_ptr<Frame> frame = std::exchange(feeding_, nullptr);
  frame->abandoned = true;
  frame->ready = true;
  if (frame->started) {
    // The receiver is inside this frame's message and has to end it.
    notifyFed();
    return;
  }
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (*it != frame) continue;
    for (Held& chunk : frame->chunks) forget(chunk);
    frame->chunks.clear();
    frames_.erase(it);
    return;
  }
}

// The receiver's side.

FramePiece LocalFramePipe::next() const {
  if (frames_.empty()) return {};
  const Frame& frame = *frames_.front();
  const bool cut = frame.abandoned || frame.dropped;
  if (frame.chunks.empty()) {
    if (!cut) return {FramePiece::Kind::kWait, {}, false};
    // Gone before anything went out: the receiver never hears of it.
    if (!frame.started) return {FramePiece::Kind::kSkip, {}, false};
    // The empty last fragment that ends a frame cut short: the receiver must
    // not be left inside a message, and cannot open what it got.
    return {FramePiece::Kind::kCut, {}, true};
  }
  const Held& chunk = frame.chunks.front();
  return {FramePiece::Kind::kBytes,
          {chunk.data(), chunk.size()},
          frame.complete && frame.chunks.size() == 1};
}

std::optional<std::uint64_t> LocalFramePipe::pieceWritten(const FramePiece& piece) {
  Frame& frame = *frames_.front();
  if (piece.kind == FramePiece::Kind::kBytes) {
    frame.written += frame.chunks.front().size();
    forget(frame.chunks.front());
    frame.chunks.pop_front();
    if (!piece.fin) notifyDrained();
  }
  if (!piece.fin) return std::nullopt;
  std::optional<std::uint64_t> relayed;
  if (!frame.abandoned && !frame.dropped) relayed = frame.written;
  popFront();
  return relayed;
}

bool LocalFramePipe::frontWaits() const {
  if (frames_.empty()) return false;
  const Frame& frame = *frames_.front();
  return frame.chunks.empty() && !frame.abandoned && !frame.dropped;
}

void LocalFramePipe::frontStalled() {
  frames_.front()->abandoned = true;
  if (auto sender = sender_.lock()) sender->frameStalled();
}

void LocalFramePipe::receiverGone() {
  if (frames_.empty() || !frames_.front()->started) return;
  // A frame begun and not finished is lost to this receiver; its sender
  // hears that it went nowhere.
  Frame& frame = *frames_.front();
  frame.dropped = true;
  if (auto sender = sender_.lock()) {
    sender->frameUndelivered(frame.nonce);
    notifyDrained();
  }
  popFront();
}

void LocalFramePipe::dropReady() {
  const std::shared_ptr<FrameSender> sender = sender_.lock();
  bool freed = false;
  while (frontReady()) {
    const std::shared_ptr<Frame> frame = frames_.front();
    frame->dropped = true;
    popFront();
    freed = true;
    if (sender && !frame->abandoned) sender->frameUndelivered(frame->nonce);
  }
  if (freed) notifyDrained();
}

void LocalFramePipe::offerTo(const std::shared_ptr<FrameReceiver>& receiver) {
  offered_ = true;
  receiver_ = receiver;
}

void LocalFramePipe::withdraw() {
  offered_ = false;
  receiver_.reset();
}

void LocalFramePipe::turnEnded() {
  withdraw();
  notifyDrained();
}

void LocalFramePipe::popFront() {
  for (Held& chunk : frames_.front()->chunks) forget(chunk);
  frames_.front()->chunks.clear();
  frames_.pop_front();
}

void LocalFramePipe::forget(Held& chunk) {
  heldBytes_ -= chunk.capacity();
  chunk.release();
}

// Posted: the sender reads on in a handler of its own, not inside the
// receiver's.
void LocalFramePipe::notifyDrained() {
  if (auto sender = sender_.lock()) {
    boost::asio::post(executor_, [sender] { sender->onPipeDrained(); });
  }
}

void LocalFramePipe::notifyFed() {
  if (auto receiver = receiver_.lock()) receiver->onPipeFed();
}

}  // namespace relay
