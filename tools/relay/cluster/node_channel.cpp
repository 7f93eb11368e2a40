/*
 * Carries control messages and long byte streams between nodes over a NatsLink. A stream is
 * opened, cut into pieces that pump() sends as far as the receiving node's credit goes, checked
 * for order and credit in onData(), and paid for with new credit as consumed() reports progress;
 * after the last piece the sender waits for word of the outcome. A stream lives in outgoing_ or
 * incoming_, and leaving the map is what ends it, so a second end finds nothing to do. The state
 * has no lock of its own: everything must run on the link's executor.
 */
#include "tools/relay/cluster/node_channel.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <random>
#include <utility>
#include <vector>

namespace relay::cluster {

namespace {

// Room left in each NATS message for the headers.
constexpr std::size_t kHeaderRoom = 8 * 1024;
// Stands in when the link has no connection yet and maxPayload() gives 0.
constexpr std::size_t kDefaultMaxPayload = 1024 * 1024;
// How long a frame sent whole waits for word of its delivery.
constexpr std::chrono::minutes kOutcomeWait{5};

// For node "b" and "msg.x" this gives "glimmerdock.node.b.msg.x". An empty `what` gives the prefix
// with its closing dot, which onMessage cuts off.
std::string nodeSubject(const std::string& node, const std::string& what) {
  return "glimmerdock.node." + node + "." + what;
}

// The subscription ends in "*", which matches one token, so a broadcast's kind must not contain a
// dot.
constexpr std::string_view kBroadcastPrefix = "glimmerdock.all.msg.";

// Gives 0 for a header that is missing or can't be read as a number, so callers can't tell those
// from a real 0.
std::uint64_t numberHeader(const NatsMessage& message, const std::string& key) {
  const std::string* text = message.header(key);
  if (text == nullptr) return 0;
  try {
    return std::stoull(*text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// `sent` and `allowed` are totals since the stream opened, not amounts per window: allowed - sent
// is what may still go out. The `sent` inside a Write counts within that write alone.
struct NodeChannel::Outgoing {
  struct Write {
    std::string bytes;
    std::size_t sent = 0;
    Done done;
  };
  std::string node;
  std::deque<Write> writes;
  // Set by finish(): no more writes are taken, and those queued still go out as credit allows.
  bool finishing = false;
  std::uint64_t sent = 0;
  std::uint64_t allowed = 0;
  // Sent whole; waiting for the receiving node's word on it.
  bool awaitingOutcome = false;
  EndHandler onEnd;
  // Serves two waits in turn: for credit while sending, then for the outcome once all is sent.
  boost::asio::steady_timer stall;
};

// The three numbers are totals since the opening. `granted` is the highest total the sender may
// reach, and onData ends a stream whose `received` would pass it.
struct NodeChannel::Incoming {
  StreamKey key;
  std::uint64_t received = 0;
  std::uint64_t consumed = 0;
  std::uint64_t granted = 0;
  boost::asio::steady_timer idle;
};

NodeChannel::NodeChannel(std::shared_ptr<NatsLink> link, ChannelOptions options,
                         ChannelHandlers handlers)
    : link_(std::move(link)), options_(std::move(options)), handlers_(std::move(handlers)) {
  std::size_t payload = link_->maxPayload();
  if (payload == 0) payload = kDefaultMaxPayload;
  // Fixed for the channel's life. With a payload of 1 MiB and no piece size in the options, a
  // piece is 1048576 - 8192 = 1040384 bytes.
  pieceSize_ = options_.pieceSize != 0 ? std::min(options_.pieceSize, payload - kHeaderRoom)
                                       : payload - kHeaderRoom;
  std::random_device random;
  // The random part keeps this channel's reports apart from those of an earlier or another channel
  // with the same node ID.
  gonePrefix_ = "glimmerdock.gone." + options_.nodeId + "." + std::to_string(random()) +
                std::to_string(random());
}

base::Result<std::shared_ptr<NodeChannel>> NodeChannel::start(std::shared_ptr<NatsLink> link,
                                                              ChannelOptions options,
                                                              ChannelHandlers handlers) {
  if (options.nodeId.empty()) return base::fail("cluster: channel without a node ID");
  if (options.windowPieces == 0) options.windowPieces = 1;
  std::shared_ptr<NodeChannel> channel(new NodeChannel(std::move(link), std::move(options), std::move(handlers)));
  // Done here and not in the constructor, because weak_from_this() is empty until a shared_ptr
  // owns the channel.
  if (auto subscribed = channel->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return channel;
}

NodeChannel::~NodeChannel() { close(); }

void NodeChannel::close() {
  if (closed_) return;
  // Set first, so that a handler called below can't send or open a stream. sendTo() doesn't look
  // at the flag, so the aborts and cancels still go out.
  closed_ = true;
  // The keys are copied because ending a stream erases it from the map, and its handlers may end
  // others.
  std::vector<std::uint64_t> out;
  for (const auto& [id, stream] : outgoing_) out.push_back(id);
  for (auto id : out) endOutgoing(id, base::fail("cluster: channel closed"), true);
  std::vector<StreamKey> in;
  for (const auto& [key, stream] : incoming_) in.push_back(key);
  for (const auto& key : in) endIncoming(key, base::Error{"cluster: channel closed"}, true);
  // A handler may be what is running close(): it is destroyed on the
  // executor once it has returned. (From the destructor nothing runs one.)
  ChannelHandlers handlers = std::exchange(handlers_, {});
  if (auto self = weak_from_this().lock()) {
    boost::asio::post(link_->executor(), [handlers = std::move(handlers)] {});
  }
}

base::Status NodeChannel::subscribe() {
  // The link keeps these handlers until it closes; a weak pointer stops them from keeping the
  // channel alive.
  std::weak_ptr<NodeChannel> weak = weak_from_this();
  auto deliver = [weak](NatsMessage message) {
    if (auto self = weak.lock()) self->onMessage(std::move(message));
  };
  // One subscription for control messages and streams alike: NATS keeps one
  // publisher's messages in order within a subscription, so a sender's
  // question and its frames reach the receiver's node in the order sent.
  if (auto s = link_->subscribe(nodeSubject(options_.nodeId, ">"), deliver); !s) return s;
  auto broadcast = [weak](NatsMessage message) {
    if (auto self = weak.lock()) self->onBroadcast(std::move(message));
  };
  if (auto s = link_->subscribe(std::string(kBroadcastPrefix) + "*", broadcast); !s) return s;
  // When nobody subscribes to a node's subject, NATS answers on the message's reply subject with a
  // no-responders status. That subject ends in the node's ID, so what follows the prefix names the
  // node that is gone.
  return link_->subscribe(gonePrefix_ + ".*", [weak, prefix = gonePrefix_ + "."](NatsMessage message) {
    auto self = weak.lock();
    if (!self || !message.noResponders) return;
    self->onGone(message.subject.substr(prefix.size()));
  });
}

// Every message to a node goes through here, so each can reveal that the node is gone. A success
// means the link took the message, not that it arrived.
base::Status NodeChannel::sendTo(const std::string& node, const std::string& what, std::string data,
                                 std::map<std::string, std::string> headers) {
  headers["Gd-From"] = options_.nodeId;
  return link_->publish(
      NatsMessage{nodeSubject(node, what), gonePrefix_ + "." + node, std::move(data), std::move(headers)});
}

base::Status NodeChannel::send(const std::string& node, const std::string& kind,
                               const std::string& route, const std::string& data) {
  if (closed_) return base::fail("cluster: channel closed");
  // Control messages aren't split, so one has to fit in a single piece.
  if (data.size() > pieceSize_) return base::fail("cluster: control message too large");
  return sendTo(node, "msg." + kind, data, {{"Gd-Route", route}});
}

base::Status NodeChannel::broadcast(const std::string& kind, const std::string& route,
                                    const std::string& data) {
  if (closed_) return base::fail("cluster: channel closed");
  if (data.size() > pieceSize_) return base::fail("cluster: control message too large");
  return link_->publish(NatsMessage{std::string(kBroadcastPrefix) + kind, "", data,
                                    {{"Gd-From", options_.nodeId}, {"Gd-Route", route}}});
}

void NodeChannel::onBroadcast(NatsMessage message) {
  if (closed_ || !handlers_.onControl) return;
  const std::string* from = message.header("Gd-From");
  // The node subscribes to broadcasts itself and so gets its own back; those are dropped here.
  if (from == nullptr || *from == options_.nodeId) return;
  const std::string* route = message.header("Gd-Route");
  handlers_.onControl(ControlMessage{*from, message.subject.substr(kBroadcastPrefix.size()),
                                     route ? *route : "", std::move(message.data)});
}

void NodeChannel::onMessage(NatsMessage message) {
  if (closed_) return;
  const std::string* from = message.header("Gd-From");
  if (from == nullptr) return;
  gone_.erase(*from);  // heard from: a later no-responders is news again
  std::string prefix = nodeSubject(options_.nodeId, "");
  // The min keeps substr from throwing on a subject shorter than the prefix; `what` is then empty
  // and no branch matches.
  std::string what = message.subject.substr(std::min(prefix.size(), message.subject.size()));
  if (what.starts_with("msg.")) {
    if (!handlers_.onControl) return;
    const std::string* route = message.header("Gd-Route");
    handlers_.onControl(ControlMessage{*from, what.substr(4), route ? *route : "", std::move(message.data)});
  } else if (what == "stream.open") {
    onOpen(message, *from);
  } else if (what == "stream.data") {
    onData(std::move(message), *from);
  } else if (what == "stream.credit") {
    onCredit(message);
  } else if (what == "stream.abort") {
    // Stream numbers are counted by each sending node, so two nodes may use the same one; the
    // sender's ID makes the key unique.
    StreamKey key{*from, numberHeader(message, "Gd-Stream")};
    endIncoming(key, base::Error{"cluster: the sending node aborted the frame"}, false);
  } else if (what == "stream.outcome") {
    onOutcome(message);
  } else if (what == "stream.cancel") {
    const std::string* why = message.header("Gd-Why");
    // A cancel names a stream this node sends. It came from the receiver, which therefore isn't
    // told again.
    endOutgoing(numberHeader(message, "Gd-Stream"),
                base::fail("cluster: the receiving node abandoned the frame"), false,
                why != nullptr && *why == "stalled");
  }
}

// Sending side.

std::uint64_t NodeChannel::openStream(const std::string& node, const std::string& route,
                                      std::string opening, EndHandler onEnd) {
  std::uint64_t id = nextStream_++;
  if (closed_) {
    // Failures are posted, so onEnd runs after the caller has the ID it is about.
    boost::asio::post(link_->executor(), [onEnd = std::move(onEnd)] {
      if (onEnd) onEnd(base::fail("cluster: channel closed"), false);
    });
    return id;
  }
  // Its first piece goes at once, within the credit the opening gives it;
  // the rest waits for the receiving node's.
  auto out = std::make_shared<Outgoing>(Outgoing{node, {}, false, 0, pieceSize_, false, std::move(onEnd),
                                                 boost::asio::steady_timer(link_->executor())});
  // Stored before the opening is sent, so the stream can be found as soon as credit or a cancel
  // comes in.
  outgoing_[id] = out;
  auto sent = sendTo(node, "stream.open", std::move(opening),
                     {{"Gd-Stream", std::to_string(id)},
                      {"Gd-Route", route},
                      {"Gd-Credit", std::to_string(pieceSize_)}});
  if (!sent) {
    std::weak_ptr<NodeChannel> weak = weak_from_this();
    boost::asio::post(link_->executor(), [weak, id, sent] {
      if (auto self = weak.lock()) self->endOutgoing(id, sent, false);
    });
    return id;
  }
  pump(id);  // arms the wait for the first credit
  return id;
}

// `done` tells that all of these bytes were handed to the link, not that the receiver has them;
// the caller can use it to pace its writes.
void NodeChannel::write(std::uint64_t streamId, std::string bytes, Done done) {
  auto it = outgoing_.find(streamId);
  if (it == outgoing_.end() || it->second->finishing) {
    boost::asio::post(link_->executor(), [done = std::move(done)] { done(base::fail("cluster: stream ended")); });
    return;
  }
  // heldOut_ counts bytes accepted but not yet sent. pump() takes off what it sends and
  // endOutgoing() the rest.
  heldOut_ += bytes.size();
  it->second->writes.push_back(Outgoing::Write{std::move(bytes), 0, std::move(done)});
  pump(streamId);
}

void NodeChannel::finish(std::uint64_t streamId) {
  auto it = outgoing_.find(streamId);
  if (it == outgoing_.end()) return;
  it->second->finishing = true;
  pump(streamId);
}

void NodeChannel::abort(std::uint64_t streamId) {
  endOutgoing(streamId, base::fail("cluster: frame aborted"), true);
}

// Sends as much as credit allows, and is called again whenever there are new bytes, new credit or
// a finish().
void NodeChannel::pump(std::uint64_t streamId) {
  auto it = outgoing_.find(streamId);
  if (it == outgoing_.end()) return;
  // A reference of its own, since the callbacks below may end the stream and take it out of the
  // map.
  auto out = it->second;
  // Collected and called after the loop, because a done may call write(), which would enter pump()
  // again in the middle of sending.
  std::vector<Done> written;
  while (!out->writes.empty() && out->sent < out->allowed) {
    auto& write = out->writes.front();
    // With pieces of 1000, 1000 bytes sent of 1500 allowed and a fresh write of 700, this is
    // min(1000, 500, 700) = 500; the other 200 wait for credit.
    std::size_t n = std::min<std::uint64_t>({pieceSize_, out->allowed - out->sent, write.bytes.size() - write.sent});
    // When finish() came before the final bytes went out, the end travels with them and no empty
    // piece is needed.
    bool last = out->finishing && out->writes.size() == 1 && write.sent + n == write.bytes.size();
    std::map<std::string, std::string> headers{{"Gd-Stream", std::to_string(streamId)},
                                               {"Gd-Offset", std::to_string(out->sent)}};
    if (last) headers["Gd-Last"] = "1";
    auto sent = sendTo(out->node, "stream.data", write.bytes.substr(write.sent, n), std::move(headers));
    if (!sent) return endOutgoing(streamId, sent, true);
    write.sent += n;
    out->sent += n;
    heldOut_ -= n;
    if (write.sent == write.bytes.size()) {
      written.push_back(std::move(write.done));
      out->writes.pop_front();
      if (last) {
        for (auto& done : written) done({});
        return awaitOutcome(streamId);
      }
    }
  }
  if (out->writes.empty() && out->finishing) {
    // Everything is sent; the end goes as an empty last piece, needing no credit.
    auto sent = sendTo(out->node, "stream.data", {},
                       {{"Gd-Stream", std::to_string(streamId)}, {"Gd-Offset", std::to_string(out->sent)},
                        {"Gd-Last", "1"}});
    for (auto& done : written) done({});
    if (!sent) return endOutgoing(streamId, sent, true);
    return awaitOutcome(streamId);
  }
  // Waiting for credit: a receiver that stays silent too long is given up on.
  out->stall.cancel();
  // With credit left the receiving node owes nothing, so no timer runs here; its own idle timer
  // then watches this side.
  if (out->sent >= out->allowed) {
    out->stall.expires_after(options_.idleTimeout);
    std::weak_ptr<NodeChannel> weak = weak_from_this();
    out->stall.async_wait([weak, streamId](boost::system::error_code error) {
      if (error) return;
      if (auto self = weak.lock()) {
        self->endOutgoing(streamId, base::fail("cluster: no credit from the receiving node"), true);
      }
    });
  }
  // Last of all, as a done may write more or end the stream, and nothing here relies on the stream
  // afterwards.
  for (auto& done : written) done({});
}

// Keeps the stream in outgoing_ after its last byte, so that an outcome, a cancel or the loss of
// the node can still end it. It is looked up again because a done called just before may have
// ended it.
void NodeChannel::awaitOutcome(std::uint64_t streamId) {
  auto it = outgoing_.find(streamId);
  if (it == outgoing_.end()) return;
  auto out = it->second;
  out->awaitingOutcome = true;
  // The receiving node says once the frame was written to its receiver, or
  // lost. Should that word itself be lost, the frame counts as delivered
  // after a while: the phone asks about it later in any case, while a
  // frame wrongly called lost would be sent again.
  out->stall.cancel();
  out->stall.expires_after(kOutcomeWait);
  std::weak_ptr<NodeChannel> weak = weak_from_this();
  out->stall.async_wait([weak, streamId](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->endOutgoing(streamId, {}, false);
  });
}

// To be called once the last piece has been dealt with. By then onData has dropped the stream from
// incoming_, so this works from the key alone.
void NodeChannel::reportOutcome(const StreamKey& key, bool delivered) {
  if (closed_) return;
  (void)sendTo(key.fromNode, "stream.outcome", {},
               {{"Gd-Stream", std::to_string(key.streamId)},
                {"Gd-Outcome", delivered ? "delivered" : "lost"}});
}

void NodeChannel::onOutcome(const NatsMessage& message) {
  const std::uint64_t id = numberHeader(message, "Gd-Stream");
  auto it = outgoing_.find(id);
  // An outcome that comes before everything was sent, or for a stream already ended, is ignored.
  if (it == outgoing_.end() || !it->second->awaitingOutcome) return;
  const std::string* outcome = message.header("Gd-Outcome");
  // Anything other than "delivered", a missing header included, counts as lost.
  if (outcome != nullptr && *outcome == "delivered") return endOutgoing(id, {}, false);
  endOutgoing(id, base::fail("cluster: the receiver went before the frame reached it"), false);
}

void NodeChannel::onCredit(const NatsMessage& message) {
  auto it = outgoing_.find(numberHeader(message, "Gd-Stream"));
  if (it == outgoing_.end()) return;
  std::uint64_t allowed = numberHeader(message, "Gd-Allowed");
  // Credit is a total, so a repeated or older message changes nothing: after 5000, another 5000 or
  // a 4000 is ignored.
  if (allowed <= it->second->allowed) return;
  it->second->allowed = allowed;
  pump(it->first);
}

// Every outgoing stream ends here, whether it was delivered, failed or was aborted. It leaves the
// map before any callback runs, so a callback that calls back in finds it gone and onEnd is called
// once.
void NodeChannel::endOutgoing(std::uint64_t streamId, base::Status status, bool tellReceiver,
                              bool stalled) {
  auto it = outgoing_.find(streamId);
  if (it == outgoing_.end()) return;
  auto out = it->second;
  outgoing_.erase(it);
  out->stall.cancel();
  if (tellReceiver) (void)sendTo(out->node, "stream.abort", {}, {{"Gd-Stream", std::to_string(streamId)}});
  for (auto& write : out->writes) {
    // pump() has already taken off what was sent: a write of 700 with 500 sent gives back 200.
    heldOut_ -= write.bytes.size() - write.sent;
    // A write still queued fails even if the stream ended well, since its bytes didn't all go out.
    if (write.done) write.done(status ? base::fail("cluster: stream ended") : status);
  }
  out->writes.clear();
  if (out->onEnd) out->onEnd(status, stalled);
}

// Receiving side.

void NodeChannel::onOpen(const NatsMessage& message, const std::string& from) {
  StreamKey key{from, numberHeader(message, "Gd-Stream")};
  // A repeated opening must not reset the totals of a stream already under way.
  if (incoming_.contains(key)) return;
  // The sender may send its first piece with the opening, without waiting
  // for credit: no more than one piece of ours.
  const std::uint64_t initial = std::min<std::uint64_t>(numberHeader(message, "Gd-Credit"), pieceSize_);
  auto in = std::make_shared<Incoming>(
      Incoming{key, 0, 0, initial, boost::asio::steady_timer(link_->executor())});
  // Stored before onStreamOpen, so the handler can already abandon the stream; the check after it
  // then keeps credit from being sent.
  incoming_[key] = in;
  const std::string* route = message.header("Gd-Route");
  if (handlers_.onStreamOpen) handlers_.onStreamOpen(StreamOpening{key, route ? *route : "", message.data});
  if (incoming_.contains(key)) grant(*in);
}

void NodeChannel::onData(NatsMessage message, const std::string& from) {
  StreamKey key{from, numberHeader(message, "Gd-Stream")};
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  auto in = it->second;
  // A piece must start exactly where the last one ended and stay within the credit. With 1000
  // received and 1500 granted, 600 bytes at offset 1000 are refused, as 1600 is over 1500. An
  // empty last piece passes even when all credit is used.
  if (numberHeader(message, "Gd-Offset") != in->received ||
      in->received + message.data.size() > in->granted) {
    return endIncoming(key, base::Error{"cluster: a piece of the frame was lost"}, true);
  }
  bool last = message.header("Gd-Last") != nullptr;
  in->received += message.data.size();
  heldIn_ += message.data.size();
  // The stream is dropped before onPiece sees its last piece, so no idle timer can end it while
  // the handler works.
  if (last) {
    in->idle.cancel();
    incoming_.erase(it);
  } else {
    armIdle(key);
  }
  if (handlers_.onPiece) handlers_.onPiece(key, std::move(message.data), last);
}

// Comes from whoever got the bytes from onPiece, once they are done with. The held count goes down
// even when the stream has left the map, as it has after its last piece; the min keeps it from
// going below zero.
void NodeChannel::consumed(const StreamKey& key, std::size_t bytes) {
  heldIn_ -= std::min(bytes, heldIn_);
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  it->second->consumed += bytes;
  grant(*it->second);
}

void NodeChannel::grant(Incoming& in) {
  // With windowBytes() at 4000 and 1000 bytes consumed, the sender may reach a total of 5000.
  // Nothing is sent unless that is more than it was told before.
  std::uint64_t allowed = in.consumed + windowBytes();
  if (allowed <= in.granted) return;
  in.granted = allowed;
  (void)sendTo(in.key.fromNode, "stream.credit", {},
               {{"Gd-Stream", std::to_string(in.key.streamId)}, {"Gd-Allowed", std::to_string(allowed)}});
  // A sender that had used up its credit had no timer running against it; now it owes bytes again.
  armIdle(in.key);
}

// Starts the silence limit afresh after each piece and each grant. When the credit is used up it
// stays off, because the next move is then this node's.
void NodeChannel::armIdle(const StreamKey& key) {
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  auto& in = *it->second;
  in.idle.cancel();
  // Only a sender that has credit owes us bytes.
  if (in.received >= in.granted) return;
  in.idle.expires_after(options_.idleTimeout);
  std::weak_ptr<NodeChannel> weak = weak_from_this();
  in.idle.async_wait([weak, key](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) {
      self->endIncoming(key, base::Error{"cluster: the sending node went silent"}, true);
    }
  });
}

void NodeChannel::abandon(const StreamKey& key) { cancelIncoming(key, false); }

void NodeChannel::abandonStalled(const StreamKey& key) { cancelIncoming(key, true); }

// Unlike endIncoming(), this doesn't call onStreamAbandoned: the caller itself gave the stream up.
// The "stalled" reason reaches the sender's onEnd as its second argument.
void NodeChannel::cancelIncoming(const StreamKey& key, bool stalled) {
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  it->second->idle.cancel();
  incoming_.erase(it);
  std::map<std::string, std::string> headers{{"Gd-Stream", std::to_string(key.streamId)}};
  if (stalled) headers["Gd-Why"] = "stalled";
  (void)sendTo(key.fromNode, "stream.cancel", {}, std::move(headers));
}

// Ends a stream for a reason the local handler doesn't know yet, and so reports it. The stream
// leaves the map first, so the handler can't end it a second time.
void NodeChannel::endIncoming(const StreamKey& key, const base::Error& error, bool tellSender) {
  auto it = incoming_.find(key);
  if (it == incoming_.end()) return;
  it->second->idle.cancel();
  incoming_.erase(it);
  if (tellSender) {
    (void)sendTo(key.fromNode, "stream.cancel", {}, {{"Gd-Stream", std::to_string(key.streamId)}});
  }
  if (handlers_.onStreamAbandoned) handlers_.onStreamAbandoned(key, error);
}

// Ends the streams in both directions before onNodeGone is called. Nobody is sent an abort or
// cancel, as the node has no subscriber to get it.
void NodeChannel::onGone(const std::string& node) {
  if (closed_) return;
  std::vector<std::uint64_t> out;
  for (const auto& [id, stream] : outgoing_) {
    if (stream->node == node) out.push_back(id);
  }
  for (auto id : out) endOutgoing(id, base::fail("cluster: node " + node + " is gone"), false);
  std::vector<StreamKey> in;
  for (const auto& [key, stream] : incoming_) {
    if (key.fromNode == node) in.push_back(key);
  }
  for (const auto& key : in) endIncoming(key, base::Error{"cluster: node " + node + " is gone"}, false);
  // Every message to a gone node comes back so: the node is reported once.
  bool news = gone_.insert(node).second;
  // A handler called above may have closed the channel, which empties handlers_, so it is tested
  // again here.
  if (news && handlers_.onNodeGone) handlers_.onNodeGone(node);
}

}  // namespace relay::cluster
