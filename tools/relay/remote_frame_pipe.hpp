#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "tools/relay/cluster/node_channel.hpp"
#include "tools/relay/frame_pipe.hpp"

namespace relay {

// Finds the node that holds a receiver ID: nullopt when none does, an error
// when the cluster could not tell.
using HolderLookup = std::function<void(
    const std::string& receiverId,
    std::function<void(base::Result<std::optional<std::string>>)> done)>;

// Where a sender's photo_status question goes: asked at `node`, or (no node
// holds the receiver) answered with receiver_offline.
struct QuestionRoute {
  std::function<void(const std::string& node, const std::string& nonce)> askAt;
  std::function<void(const std::string& nonce)> nobodyToAsk;
};

// The sender's side of a pipe whose receiver is on another node. Each frame
// goes as one stream of the node channel to the node that holds the
// receiver ID when the frame begins: its chunks are sent as they come, within
// the credit that node grants, and each is let go (and the sender may read
// on) once it has been sent. The stream's opening carries the sender's
// token and the frame's nonce, so that the answers come back to it.
//
// The sender's photo_status questions wait in the same queue, so that the
// receiver hears them in the order they were sent, after the frames before
// them. The holder's node is looked up for a frame once and kept for the
// frames behind it; a stream that the kept node refuses before any of the
// frame went is tried again after a fresh look-up (the receiver moved).
//
// The pipe keeps itself alive while it has frames to send, as a local pipe
// lives on in its receiver's turns when its sender goes.
class RemoteFramePipe final : public FramePipe,
                              public std::enable_shared_from_this<RemoteFramePipe> {
 public:
  RemoteFramePipe(boost::asio::any_io_executor executor, std::weak_ptr<FrameSender> sender,
                  std::size_t share, std::string receiverId, std::string senderToken,
                  HolderLookup lookup, QuestionRoute questions,
                  std::weak_ptr<cluster::NodeChannel> channel);
  ~RemoteFramePipe() override;

  // What a stream's opening carries: the sender's token and the nonce.
  static std::string opening(const std::string& senderToken, const std::string& nonce);
  static std::pair<std::string, std::string> readOpening(const std::string& opening);

  // FramePipe. No local receiver takes turns here: source() is empty.
  std::shared_ptr<FrameSource> source() override { return nullptr; }
  std::size_t share() const override { return share_; }
  std::size_t heldBytes() const override { return heldBytes_; }
  void beginFrame() override;
  bool feeding() const override { return feeding_ != nullptr; }
  bool frameUntouched() const override;
  bool receiverWaits() const override;
  bool frameStarted() const override { return feeding_->opened; }
  bool frameDropped() const override { return feeding_->dropped; }
  void append(Held chunk, const std::optional<std::string>& nonce, bool last) override;
  bool readyEarly() override { return false; }
  void abandonFrame() override;
  void waitForRoom(bool waiting) override { waitingForRoom_ = waiting; }
  bool waitingForRoom() const override { return waitingForRoom_; }
  bool holdsFrames() const override { return !frames_.empty(); }

  // The sender's connection, for a pipe made for its questions before its
  // first frame.
  void attachSender(std::weak_ptr<FrameSender> sender, std::size_t share);
  // Queues a photo_status question behind the frames already queued.
  void askStatus(const std::string& nonce);

 private:
  struct Frame {
    std::deque<Held> chunks;
    std::optional<std::string> nonce;
    std::uint64_t appended = 0;
    bool complete = false;
    bool looking = false;  // the holder's node is being looked up
    bool opened = false;   // its stream is open
    bool writing = false;  // a chunk is on its way
    bool dropped = false;  // the stream ended before the frame went whole
    bool question = false;  // a photo_status question about `nonce`
    bool keptHolder = false;  // its stream went to the node kept from before
    std::uint64_t sentBytes = 0;
    std::uint64_t stream = 0;
  };

  // Moves the oldest frame on: looks up its node, opens its stream, writes
  // its next chunk, finishes it.
  void pump();
  void onHolder(const std::shared_ptr<Frame>& frame,
                base::Result<std::optional<std::string>> holder);
  void openStream(const std::shared_ptr<Frame>& frame, const std::string& node);
  void onWritten(const std::shared_ptr<Frame>& frame, base::Status status);
  void onStreamEnd(const std::shared_ptr<Frame>& frame, base::Status status, bool stalled);
  // The frame went nowhere: its sender hears so (or, `stalled`, that the
  // frame kept its receiver waiting too long), and the pipe moves on.
  void undelivered(const std::shared_ptr<Frame>& frame, bool stalled = false);
  void release(Frame& frame);
  void notifyDrained();

  boost::asio::any_io_executor executor_;
  std::weak_ptr<FrameSender> sender_;
  std::size_t share_;
  std::string receiverId_;
  std::string senderToken_;
  HolderLookup lookup_;
  QuestionRoute questions_;
  std::weak_ptr<cluster::NodeChannel> channel_;
  // The node the last frame's stream went to, while nothing failed there.
  std::optional<std::string> holder_;
  std::size_t heldBytes_ = 0;
  std::deque<std::shared_ptr<Frame>> frames_;
  std::shared_ptr<Frame> feeding_;
  bool waitingForRoom_ = false;
};

}  // namespace relay
