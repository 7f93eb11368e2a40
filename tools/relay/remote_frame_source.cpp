#include "tools/relay/remote_frame_source.hpp"

#include <algorithm>
#include <utility>

namespace relay {

RemoteFrameSource::RemoteFrameSource(Budget& budget, cluster::StreamKey key,
                                     std::string receiverId, std::optional<std::string> nonce,
                                     std::weak_ptr<cluster::NodeChannel> channel, Ended ended)
    : budget_(budget),
      key_(std::move(key)),
      receiverId_(std::move(receiverId)),
      nonce_(std::move(nonce)),
      channel_(std::move(channel)),
      ended_(std::move(ended)) {}

RemoteFrameSource::~RemoteFrameSource() = default;

void RemoteFrameSource::addPiece(std::string piece, bool last) {
  if (done_ || cut_) return;
  if (!piece.empty()) {
    // The window bounds what a stream holds: charged, never refused.
    Held held(budget_, piece.size(), false);
    std::copy(piece.begin(), piece.end(), held.data());
    held.grew(piece.size());
    heldBytes_ += held.capacity();
    pieces_.push_back(std::move(held));
  }
  complete_ = last;
  if (auto receiver = receiver_.lock()) receiver->onPipeFed();
}

void RemoteFrameSource::cut() {
  if (done_ || cut_) return;
  cut_ = true;
  if (auto receiver = receiver_.lock()) receiver->onPipeFed();
}

// The frame takes its turn when it is whole, or when its sending node can
// send no more of it until the receiver has taken some: about half the
// channel's window waits here.
bool RemoteFrameSource::frontReady() const {
  if (done_) return false;
  return complete_ || cut_ || senderWaitsForRoom();
}

bool RemoteFrameSource::senderWaitsForRoom() const {
  const auto channel = channel_.lock();
  return channel && heldBytes_ >= std::max<std::size_t>(channel->windowBytes() / 2, 1);
}

FramePiece RemoteFrameSource::next() const {
  if (done_) return {};
  if (pieces_.empty()) {
    if (!cut_) {
      // An empty last piece ends a frame whose bytes all went out.
      if (complete_) return {FramePiece::Kind::kBytes, {}, true};
      return {FramePiece::Kind::kWait, {}, false};
    }
    if (!started_) return {FramePiece::Kind::kSkip, {}, false};
    return {FramePiece::Kind::kCut, {}, true};
  }
  const Held& piece = pieces_.front();
  return {FramePiece::Kind::kBytes,
          {piece.data(), piece.size()},
          complete_ && pieces_.size() == 1 && !cut_};
}

std::optional<std::uint64_t> RemoteFrameSource::pieceWritten(const FramePiece& piece) {
  if (piece.kind == FramePiece::Kind::kBytes && !pieces_.empty()) {
    const std::size_t size = pieces_.front().size();
    written_ += size;
    heldBytes_ -= pieces_.front().capacity();
    pieces_.pop_front();
    if (auto channel = channel_.lock(); channel && !complete_) channel->consumed(key_, size);
  }
  if (!piece.fin) return std::nullopt;
  std::optional<std::uint64_t> relayed;
  if (!cut_) relayed = written_;
  finish(!cut_);
  return relayed;
}

void RemoteFrameSource::frontStalled() {
  // Its sending node hears why, and closes the sender as one here would be.
  if (!complete_ && !cut_) {
    if (auto channel = channel_.lock()) channel->abandonStalled(key_);
  }
  cut_ = true;
}

void RemoteFrameSource::receiverGone() {
  if (done_ || !started_) return;
  // Begun and not finished: lost to this receiver; the sending node hears
  // and tells its sender.
  abandon();
  finish(false);
}

void RemoteFrameSource::dropReady() {
  if (done_) return;
  abandon();
  finish(false);
}

void RemoteFrameSource::offerTo(const std::shared_ptr<FrameReceiver>& receiver) {
  offered_ = true;
  receiver_ = receiver;
}

void RemoteFrameSource::withdraw() {
  offered_ = false;
  receiver_.reset();
}

void RemoteFrameSource::abandon() {
  if (complete_ || cut_) return;
  if (auto channel = channel_.lock()) channel->abandon(key_);
}

void RemoteFrameSource::finish(bool delivered) {
  if (done_) return;
  done_ = true;
  pieces_.clear();
  heldBytes_ = 0;
  if (ended_) ended_(key_, !delivered && complete_ && !cut_);
}

}  // namespace relay
