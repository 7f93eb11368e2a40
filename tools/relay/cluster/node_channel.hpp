#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "internal/base/error.hpp"
#include "tools/relay/cluster/nats_link.hpp"

namespace relay::cluster {

// A small message from a connection on another node: a text message for a
// connection here, an acknowledgement routed by its nonce, a photo_status, a
// pairing-room message. `kind` says which; `route` says to whom (a receiver
// ID, a room, a nonce, a connection's key: the hub decides).
struct ControlMessage {
  std::string fromNode;
  std::string kind;
  std::string route;
  std::string data;
};

// A frame arriving from another node, named by its sender's node and the
// stream ID that node gave it.
struct StreamKey {
  std::string fromNode;
  std::uint64_t streamId = 0;
  auto operator<=>(const StreamKey&) const = default;
};

struct StreamOpening {
  StreamKey key;
  std::string route;    // whom the frame is for (the receiver ID)
  std::string opening;  // what the sender gave with it (a nonce, a header)
};

struct ChannelOptions {
  // This node's ID, as the registry knows it.
  std::string nodeId;
  // The receiving side lets a sender have this many pieces in flight per
  // stream, not yet taken by its consumer.
  std::size_t windowPieces = 4;
  // Bytes of frame in one NATS message; 0 for the server's max payload less
  // room for the headers (about 1 MiB by default).
  std::size_t pieceSize = 0;
  // A stream with nothing coming while its sender has credit, or with a
  // sender waiting this long for credit, is abandoned.
  std::chrono::milliseconds idleTimeout{30000};
};

// What the channel tells the node. Every handler runs on the link's executor
// and may be absent.
struct ChannelHandlers {
  std::function<void(ControlMessage)> onControl;
  // A frame begins; its pieces follow through onPiece.
  std::function<void(const StreamOpening&)> onStreamOpen;
  // The next piece of a frame, in order; `last` with the final one (which
  // may be empty). The consumer calls NodeChannel::consumed with the piece's
  // size once it has passed the bytes on: that, and nothing else, grants the
  // sender more credit.
  std::function<void(const StreamKey&, std::string piece, bool last)> onPiece;
  // The frame will not be completed: its sender aborted, timed out or its
  // node is gone.
  std::function<void(const StreamKey&, const base::Error&)> onStreamAbandoned;
  // NATS answered a message to `nodeId` with no-responders: that node is
  // gone. Once per departure: it comes again only after a message from that
  // node has arrived here since.
  std::function<void(const std::string& nodeId)> onNodeGone;
};

// Messages and frames from this node to another over NATS, on subjects
// "glimmerdock.node.<node ID>.msg.<kind>" and
// "glimmerdock.node.<node ID>.stream.{open,data,credit,abort,cancel}", and
// control messages to every node on "glimmerdock.all.msg.<kind>".
//
// A frame crosses as a stream: the sender opens it, writes its bytes in
// pieces of at most `pieceSize`, and finishes it. The receiving node grants
// credit, in bytes, up to `windowPieces` pieces beyond what its consumer has
// taken; the sender sends only within it, so a slow consumer slows the
// sender, and what a stream holds on either side is bounded by the window.
// Every message to another node carries a reply subject of this node's, so
// NATS's no-responders status for a node that is gone comes back.
//
// Threads: every method and handler on the link's executor.
//
// Ownership: the channel holds its link; subscriptions and timers hold the
// channel only weakly. Handlers and `Done` callbacks may hold the channel:
// close() drops them all, so a channel closed before its last owner lets go
// is freed even then.
class NodeChannel : public std::enable_shared_from_this<NodeChannel> {
 public:
  using Done = std::function<void(base::Status)>;
  // How a frame's stream ended: done, or why not. `stalled` when the
  // receiving node gave the frame up because it kept its receiver waiting
  // too long: the sender is to blame, not the receiver.
  using EndHandler = std::function<void(base::Status status, bool stalled)>;

  static base::Result<std::shared_ptr<NodeChannel>> start(std::shared_ptr<NatsLink> link,
                                                          ChannelOptions options,
                                                          ChannelHandlers handlers);
  NodeChannel(const NodeChannel&) = delete;
  NodeChannel& operator=(const NodeChannel&) = delete;
  ~NodeChannel();

  // Sends one control message to `node`. Fails only when it cannot be sent
  // at all (link closed, too large); arrival is not confirmed.
  base::Status send(const std::string& node, const std::string& kind, const std::string& route,
                    const std::string& data);
  // Sends one control message to every other node of the cluster, on
  // "glimmerdock.all.msg.<kind>"; nobody confirms it.
  base::Status broadcast(const std::string& kind, const std::string& route,
                         const std::string& data);

  // Opens a frame's stream to `node`; its ID. `onEnd` hears once how it
  // ended: done once the receiving node reported the frame delivered after
  // finish(), or why not (the receiver abandoned it, its
  // node is gone, no credit came within the idle time-out, abort()).
  std::uint64_t openStream(const std::string& node, const std::string& route, std::string opening,
                           EndHandler onEnd);
  // Queues `bytes` on the stream; `done` is called once they have all been
  // sent within the receiver's credit: the caller writes the next bytes
  // then, and so reads its source no faster than the receiver takes them.
  void write(std::uint64_t streamId, std::string bytes, Done done);
  // Ends the stream after the bytes written so far.
  void finish(std::uint64_t streamId);
  // Ends the stream now and tells the receiving node.
  void abort(std::uint64_t streamId);
  // The consumer has passed `bytes` of a delivered piece on.
  void consumed(const StreamKey& key, std::size_t bytes);
  // Stops taking the frame: the sender hears it and stops.
  void abandon(const StreamKey& key);
  // A frame that arrived whole was written to its receiver (`delivered`),
  // or its receiver went first. Its sending side ends only then, so that a
  // sender's next frame or question never overtakes it.
  void reportOutcome(const StreamKey& key, bool delivered);
  // Stops taking a frame that kept its receiver waiting: its sending side
  // ends with `stalled` set.
  void abandonStalled(const StreamKey& key);

  // Ends every stream (each sending side hears "channel closed" through its
  // `Done` callbacks and the other nodes are told), ignores what arrives from
  // now on, and drops the handlers. Sending fails afterwards. Called by the
  // destructor too.
  void close();
  bool closed() const { return closed_; }

  // Bytes held here for forwarding: written but not yet sent, and delivered
  // but not yet consumed.
  std::size_t bytesHeld() const { return heldOut_ + heldIn_; }
  std::size_t pieceSize() const { return pieceSize_; }
  // Frames' streams opened to other nodes.
  std::uint64_t streamsOpened() const { return nextStream_ - 1; }
  std::size_t windowBytes() const { return pieceSize_ * options_.windowPieces; }

 private:
  struct Outgoing;
  struct Incoming;
  NodeChannel(std::shared_ptr<NatsLink> link, ChannelOptions options, ChannelHandlers handlers);
  base::Status subscribe();
  base::Status sendTo(const std::string& node, const std::string& what, std::string data,
                      std::map<std::string, std::string> headers);
  void onMessage(NatsMessage message);
  void onBroadcast(NatsMessage message);
  void onOpen(const NatsMessage& message, const std::string& from);
  void onData(NatsMessage message, const std::string& from);
  void onCredit(const NatsMessage& message);
  void onOutcome(const NatsMessage& message);
  void awaitOutcome(std::uint64_t streamId);
  void onGone(const std::string& node);
  void pump(std::uint64_t streamId);
  void endOutgoing(std::uint64_t streamId, base::Status status, bool tellReceiver,
                   bool stalled = false);
  void endIncoming(const StreamKey& key, const base::Error& error, bool tellSender);
  void cancelIncoming(const StreamKey& key, bool stalled);
  void grant(Incoming& in);
  void armIdle(const StreamKey& key);

  std::shared_ptr<NatsLink> link_;
  ChannelOptions options_;
  ChannelHandlers handlers_;
  std::size_t pieceSize_ = 0;
  std::string gonePrefix_;
  std::uint64_t nextStream_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Outgoing>> outgoing_;
  std::map<StreamKey, std::shared_ptr<Incoming>> incoming_;
  std::size_t heldOut_ = 0;
  std::size_t heldIn_ = 0;
  // Nodes reported gone and not heard from since.
  std::set<std::string> gone_;
  bool closed_ = false;
};

}  // namespace relay::cluster
