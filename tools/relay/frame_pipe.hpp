#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/bytes.hpp"
#include "tools/relay/budget.hpp"

namespace relay {

// The photo frames of one sender on their way to one receiver. The two ends
// meet only through the pipe: the sender feeds it (FramePipe), the receiver
// writes from it (FrameSource), and each hears of the other through the
// callbacks below. Here both ends are connections of this relay; a pipe
// whose sender is on another relay node (frames arriving in pieces over a
// message bus, with credit for flow control) offers the receiver the same
// FrameSource.

// What a pipe tells its sender.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // The pipe has room again. Always posted, never called from inside the
  // receiver's handlers.
  virtual void onPipeDrained() = 0;
  // A frame reached no receiver (none was there, or it went before the
  // frame was written); `nonce` is the frame's, when it was read.
  virtual void frameUndelivered(const std::optional<std::string>& nonce) = 0;
  // The frame it is feeding kept its receiver waiting too long.
  virtual void frameStalled() = 0;
};

// What a pipe tells the receiver whose turns hold it.
class FrameReceiver {
 public:
  virtual ~FrameReceiver() = default;
  // The frame it is writing has more bytes, or ended.
  virtual void onPipeFed() = 0;
};

// What the receiver writes next of the front frame.
struct FramePiece {
  enum class Kind {
    kNone,   // the pipe is empty: the frame went before any of it was written
    kSkip,   // the front frame went before anything of it went out
    kWait,   // the frame waits for its sender
    kBytes,  // `bytes` go out, the last fragment when `fin`
    kCut,    // the frame was cut short after it began: an empty last fragment
  };
  Kind kind = Kind::kNone;
  base::ByteView bytes;
  bool fin = false;
};

// The receiver's side of a pipe: frames in order, each written as one
// WebSocket message, piece by piece as its bytes come.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // The oldest frame may take its turn (it arrived whole, or its sender may
  // hold no more).
  virtual bool frontReady() const = 0;
  virtual FramePiece next() const = 0;
  // The piece from next() (kBytes, kCut) begins to go out: its frame has
  // begun at the receiver, which now has to finish the message, and the
  // piece's bytes stay until pieceWritten.
  virtual void pieceBegun() = 0;
  // The piece from next() has gone out (kBytes, kCut). Gives the bytes of a
  // frame that has now reached its receiver whole.
  virtual std::optional<std::uint64_t> pieceWritten(const FramePiece& piece) = 0;
  // Forgets the front frame next() called kSkip.
  virtual void skipFront() = 0;
  // The front frame waits for bytes its sender has not read yet.
  virtual bool frontWaits() const = 0;
  // Its sender does not read because the pipe is full: time that does not
  // count against the frame.
  virtual bool senderWaitsForRoom() const = 0;
  // The front frame kept its receiver waiting too long: it is cut short and
  // its sender told.
  virtual void frontStalled() = 0;
  // The receiver goes: a frame it began is lost, and its sender hears so.
  virtual void receiverGone() = 0;
  // There is no receiver: the ready frames are dropped and their sender
  // hears that they went nowhere.
  virtual void dropReady() = 0;

  // The receiver whose turns hold this source, while they do.
  virtual bool offered() const = 0;
  virtual void offerTo(const std::shared_ptr<FrameReceiver>& receiver) = 0;
  virtual void withdraw() = 0;
  // The receiver's turn with this source is over: it is withdrawn, and its
  // sender may read on.
  virtual void turnEnded() = 0;
};

// The sender's side of a pipe: it feeds one frame at a time, the newest.
class FramePipe {
 public:
  virtual ~FramePipe() = default;

  virtual std::shared_ptr<FrameSource> source() = 0;
  // What the sender may hold in the pipe at most, and holds now.
  virtual std::size_t share() const = 0;
  virtual std::size_t heldBytes() const = 0;

  // A new frame, the one being read.
  virtual void beginFrame() = 0;
  // A frame is being fed (begun, and neither read whole nor abandoned).
  virtual bool feeding() const = 0;
  // Nothing of the frame has been handed over yet.
  virtual bool frameUntouched() const = 0;
  // The receiver has begun the frame and written all it had.
  virtual bool receiverWaits() const = 0;
  // The frame began at the receiver (a smaller piece may then do).
  virtual bool frameStarted() const = 0;
  // The receiver went while the frame was still coming.
  virtual bool frameDropped() const = 0;
  // Hands over the next chunk of the frame, with its nonce when it is the
  // first; `last` when the frame has been read whole, which makes it ready.
  virtual void append(Held chunk, const std::optional<std::string>& nonce, bool last) = 0;
  // The frame takes its turn with what it has, as its sender may hold no
  // more. False when it had nothing or was ready already.
  virtual bool readyEarly() = 0;
  // The sender gives up on the frame (it went, or was closed).
  virtual void abandonFrame() = 0;
  // Whether the sender waits for room before it reads on.
  virtual void waitForRoom(bool waiting) = 0;
  virtual bool waitingForRoom() const = 0;
  // Frames of this sender not yet written to (or handed on towards) the
  // receiver.
  virtual bool holdsFrames() const = 0;
};

// A pipe between two connections of this relay. Its frames hold their
// chunks until the receiver has written them, charged to the budget.
class LocalFramePipe final : public FramePipe,
                             public FrameSource,
                             public std::enable_shared_from_this<LocalFramePipe> {
 public:
  LocalFramePipe(boost::asio::any_io_executor executor, std::weak_ptr<FrameSender> sender,
                 std::size_t share)
      : executor_(std::move(executor)), sender_(std::move(sender)), share_(share) {}

  // FramePipe
  std::shared_ptr<FrameSource> source() override { return shared_from_this(); }
  std::size_t share() const override { return share_; }
  std::size_t heldBytes() const override { return heldBytes_; }
  void beginFrame() override;
  bool feeding() const override { return feeding_ != nullptr; }
  bool frameUntouched() const override;
  bool receiverWaits() const override;
  bool frameStarted() const override { return feeding_->started; }
  bool frameDropped() const override { return feeding_->dropped; }
  void append(Held chunk, const std::optional<std::string>& nonce, bool last) override;
  bool readyEarly() override;
  void abandonFrame() override;
  void waitForRoom(bool waiting) override { senderWaitsForRoom_ = waiting; }
  bool waitingForRoom() const override { return senderWaitsForRoom_; }
  bool holdsFrames() const override { return !frames_.empty(); }

  // FrameSource
  bool frontReady() const override { return !frames_.empty() && frames_.front()->ready; }
  FramePiece next() const override;
  void pieceBegun() override { frames_.front()->started = true; }
  std::optional<std::uint64_t> pieceWritten(const FramePiece& piece) override;
  void skipFront() override { popFront(); }
  bool frontWaits() const override;
  bool senderWaitsForRoom() const override { return senderWaitsForRoom_; }
  void frontStalled() override;
  void receiverGone() override;
  void dropReady() override;
  bool offered() const override { return offered_; }
  void offerTo(const std::shared_ptr<FrameReceiver>& receiver) override;
  void withdraw() override;
  void turnEnded() override;

 private:
  // One frame: the chunks read from its sender and not yet written.
  struct Frame {
    std::deque<Held> chunks;
    // The header's nonce; known once the first chunk is in.
    std::optional<std::string> nonce;
    bool complete = false;   // its last byte has been read
    bool ready = false;      // it may take its turn at the receiver
    bool started = false;    // its first fragment has begun to go to the receiver
    bool abandoned = false;  // its sender went, or gave up on it, before it was read
    bool dropped = false;    // its receiver went before it was written
    std::uint64_t written = 0;
  };

  void popFront();
  void forget(Held& chunk);
  void notifyDrained();
  void notifyFed();

  boost::asio::any_io_executor executor_;
  std::weak_ptr<FrameSender> sender_;
  std::size_t share_;
  std::size_t heldBytes_ = 0;
  // Oldest first; the sender adds to feeding_, the newest, while it reads it.
  std::deque<std::shared_ptr<Frame>> frames_;
  std::shared_ptr<Frame> feeding_;
  bool senderWaitsForRoom_ = false;
  std::weak_ptr<FrameReceiver> receiver_;
  bool offered_ = false;
};

}  // namespace relay
