#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/relay/budget.hpp"
#include "tools/relay/cluster/node_channel.hpp"
#include "tools/relay/frame_pipe.hpp"

namespace relay {

// The receiver's side of a frame whose sender is on another node: one
// stream of the node channel, its pieces held (and charged to the budget)
// until the receiver has written them. Each piece written is reported to
// the channel as consumed, which alone grants the sending node more credit,
// so what waits here is bounded by the channel's window.
class RemoteFrameSource final : public FrameSource,
                                public std::enable_shared_from_this<RemoteFrameSource> {
 public:
  // `ended` is called once when the frame is done with, however it ended;
  // `lostWhole` when it had arrived whole and still reached no receiver (its
  // stream is over, so its sender hears that some other way).
  using Ended = std::function<void(const cluster::StreamKey&, bool lostWhole)>;
  RemoteFrameSource(Budget& budget, cluster::StreamKey key, std::string receiverId,
                    std::optional<std::string> nonce,
                    std::weak_ptr<cluster::NodeChannel> channel, Ended ended);
  ~RemoteFrameSource() override;

  const cluster::StreamKey& key() const { return key_; }
  const std::string& receiverId() const { return receiverId_; }
  // A piece from the sending node, in order.
  void addPiece(std::string piece, bool last);
  // The sending node gave up on the frame, or is gone.
  void cut();

  // FrameSource
  bool frontReady() const override;
  FramePiece next() const override;
  void pieceBegun() override { started_ = true; }
  std::optional<std::uint64_t> pieceWritten(const FramePiece& piece) override;
  void skipFront() override { finish(); }
  bool frontWaits() const override { return !done_ && pieces_.empty() && !complete_ && !cut_; }
  bool senderWaitsForRoom() const override;
  void frontStalled() override;
  void receiverGone() override;
  void dropReady() override;
  bool offered() const override { return offered_; }
  void offerTo(const std::shared_ptr<FrameReceiver>& receiver) override;
  void withdraw() override;
  void turnEnded() override { withdraw(); }

 private:
  // Stops taking the frame: the sending node hears it.
  void abandon();
  void finish(bool delivered = true);

  Budget& budget_;
  cluster::StreamKey key_;
  std::string receiverId_;
  std::optional<std::string> nonce_;
  std::weak_ptr<cluster::NodeChannel> channel_;
  Ended ended_;
  std::deque<Held> pieces_;
  std::size_t heldBytes_ = 0;
  bool complete_ = false;
  bool cut_ = false;
  bool started_ = false;
  bool done_ = false;
  std::uint64_t written_ = 0;
  std::weak_ptr<FrameReceiver> receiver_;
  bool offered_ = false;
};

}  // namespace relay
