/*
 * Joins this relay node to the others over NATS: it claims receiver IDs and pairing rooms, carries
 * senders' frames and questions to the node that holds their receiver, and brings the answers
 * back. Outgoing work goes through one pipe per sender, named by a token; incoming control
 * messages are sorted by kind in onControl, and incoming frame streams become sources offered to a
 * local receiver. A remote asker is remembered under receiver ID and nonce, so that routeAnswer
 * can send the receiver's reply to the right node and token. The maps have no lock, and start()
 * must have succeeded before the other methods are used.
 */
#include "tools/relay/cluster_routes.hpp"

#include <algorithm>
#include <random>

#include "internal/base/log.hpp"
#include "internal/wire/relay_messages.hpp"
#include "tools/relay/hub.hpp"
#include "tools/relay/metrics_text.hpp"
#include "tools/relay/remote_frame_pipe.hpp"

namespace relay {
namespace {

// Answers from this node's receivers are routed back to senders on other
// nodes for this many of the latest frames and questions.
constexpr std::size_t kAskersMax = 65536;
// Control message kinds between relay nodes.
// route: sender token, a space, receiver ID; data: photo_ack/photo_held.
constexpr const char* kAnswer = "answer";
// To every node: route: receiver ID; data: an answer for each of its senders.
constexpr const char* kAnswerAll = "answer_all";
constexpr const char* kStatus = "status";    // route: receiver ID; data: token, '\n', nonce
constexpr const char* kOffline = "offline";  // route: sender token; data: nonce

// The result is "relay-" and 16 hexadecimal digits, 22 characters in all. Taking the remainder by
// 16 favours no digit, since 16 divides the generator's 64-bit range evenly.
std::string randomNodeId() {
  std::random_device device;
  std::mt19937_64 random(device());
  const char* digits = "0123456789abcdef";
  std::string id = "relay-";
  for (int i = 0; i < 16; ++i) id += digits[random() % 16];
  return id;
}

// The line feed keeps different pairs apart: without it, "ab" with "c" and "a" with "bc" would
// both give "abc".
std::string askerKey(const std::string& receiverId, const std::string& nonce) {
  return receiverId + "\n" + nonce;
}

}  // namespace

ClusterRoutes::ClusterRoutes(boost::asio::any_io_executor executor, Hub& hub, std::string nodeId)
    : executor_(std::move(executor)), hub_(hub), nodeId_(std::move(nodeId)) {}

// Also cleans up after a start that failed halfway, when some of the parts are still null.
ClusterRoutes::~ClusterRoutes() { stop(); }

base::Result<std::shared_ptr<ClusterRoutes>> ClusterRoutes::start(
    boost::asio::any_io_executor executor, Hub& hub, ClusterConfig config) {
  std::string nodeId = config.nodeId.empty() ? randomNodeId() : config.nodeId;
  // The constructor is private, so make_shared cannot reach it. The shared pointer has to exist
  // before startLink runs, because weak_from_this would otherwise yield an expired pointer and
  // every callback would do nothing.
  std::shared_ptr<ClusterRoutes> routes(new ClusterRoutes(std::move(executor), hub, nodeId));
  if (auto started = routes->startLink(std::move(config.natsUrls)); !started) {
    return std::unexpected(started.error());
  }
  return routes;
}

// Builds the parts in order of need: the link first, since both registries and the channel are
// started on it. Each is stored as soon as it exists, so that after a later failure stop() can
// still end the ones already running.
base::Status ClusterRoutes::startLink(std::vector<std::string> urls) {
  auto link = cluster::NatsLink::start(executor_, {.urls = std::move(urls), .name = nodeId_});
  if (!link) return std::unexpected(link.error());
  link_ = *link;
  // The callbacks below hold `this` as a plain pointer, which does not keep the object alive. Each
  // one therefore checks `weak` before touching a member; a strong reference here would make the
  // object and its parts keep each other alive.
  std::weak_ptr<ClusterRoutes> weak = weak_from_this();
  link_->onStateChange([this, weak](cluster::LinkState state) {
    if (weak.expired()) return;
    base::logLine(std::string("glimmerdock-relay: NATS ") + cluster::linkStateName(state));
  });
  auto registry = cluster::HolderRegistry::start(
      link_, {.nodeId = nodeId_},
      [this, weak](const std::string& receiverId, std::function<void(bool)> answer) {
        // The challenge is answered even when this object has gone, so that whoever waits for the
        // outcome is not left without one.
        if (weak.expired()) return answer(false);
        hub_.challengeHolder(receiverId, std::move(answer));
      },
      [this, weak](const std::string& receiverId) {
        if (!weak.expired()) hub_.receiverLost(receiverId);
      });
  if (!registry) return std::unexpected(registry.error());
  registry_ = *registry;
  auto rooms = cluster::RoomRegistry::start(link_, {.nodeId = nodeId_},
                                            [this, weak](const std::string& roomKey) {
                                              if (!weak.expired()) hub_.roomLost(roomKey);
                                            });
  if (!rooms) return std::unexpected(rooms.error());
  rooms_ = *rooms;
  cluster::ChannelHandlers handlers;
  handlers.onControl = [this, weak](cluster::ControlMessage message) {
    if (!weak.expired()) onControl(std::move(message));
  };
  handlers.onStreamOpen = [this, weak](const cluster::StreamOpening& opening) {
    if (!weak.expired()) onStreamOpen(opening);
  };
  handlers.onPiece = [this, weak](const cluster::StreamKey& key, std::string piece, bool last) {
    if (!weak.expired()) onPiece(key, std::move(piece), last);
  };
  handlers.onStreamAbandoned = [this, weak](const cluster::StreamKey& key, const base::Error&) {
    if (!weak.expired()) onStreamAbandoned(key);
  };
  handlers.onNodeGone = [this, weak](const std::string& node) {
    if (!weak.expired()) hub_.pairingNodeGone(node);
  };
  auto channel = cluster::NodeChannel::start(link_, {.nodeId = nodeId_}, std::move(handlers));
  if (!channel) return std::unexpected(channel.error());
  channel_ = *channel;
  base::logLine("glimmerdock-relay: cluster node " + nodeId_);
  return {};
}

// Runs a second time from the destructor after an explicit stop, and may run after a partial
// start, hence the null checks. The link closes last because the registries and the channel work
// over it.
void ClusterRoutes::stop() {
  if (registry_) registry_->stop();
  if (rooms_) rooms_->stop();
  // Its streams end now, the other nodes told, and their timers with them:
  // a stream waiting for word of its frame's delivery would otherwise keep
  // the stopping relay running for minutes.
  if (channel_) channel_->close();
  if (link_) link_->close();
}

// Passes the claim to the registry and counts it at once, whatever its outcome. `done` is not
// called if this object has gone by the time the result arrives.
void ClusterRoutes::claimReceiver(const std::string& receiverId,
                                  cluster::HolderRegistry::ClaimHandler done) {
  ++claims_;
  registry_->claim(receiverId, [this, weak = weak_from_this(), done = std::move(done)](
                                   cluster::ClaimResult result) {
    if (weak.expired()) return;
    // Counts a claim the registry could not decide as well as one that lost to another holder;
    // only the former is logged.
    if (result.outcome != cluster::ClaimOutcome::kClaimed) ++claimsRefused_;
    if (result.outcome == cluster::ClaimOutcome::kUnavailable) {
      base::logLine("glimmerdock-relay: registration not arbitrated: " + result.error);
    }
    done(std::move(result));
  });
}

void ClusterRoutes::releaseReceiver(const std::string& receiverId) {
  registry_->release(receiverId);
}

void ClusterRoutes::createRoom(const std::string& roomKey,
                               cluster::RoomRegistry::CreateHandler done) {
  rooms_->createRoom(roomKey, [weak = weak_from_this(), done = std::move(done)](
                                  cluster::ClaimResult result) {
    if (weak.expired()) return;
    if (result.outcome == cluster::ClaimOutcome::kUnavailable) {
      base::logLine("glimmerdock-relay: pairing room not arbitrated: " + result.error);
    }
    done(std::move(result));
  });
}

// `then` runs whatever status the registry reports, and, unlike the handlers of createRoom and
// lookupRoom, even when this object has gone by then.
void ClusterRoutes::closeRoom(const std::string& roomKey, std::function<void()> then) {
  rooms_->closeRoom(roomKey, [then = std::move(then)](base::Status) {
    if (then) then();
  });
}

void ClusterRoutes::lookupRoom(const std::string& roomKey,
                               cluster::RoomRegistry::LookupHandler done) {
  rooms_->lookupRoom(roomKey, [weak = weak_from_this(), done = std::move(done)](
                                  std::optional<std::string> node) {
    if (!weak.expired()) done(std::move(node));
  });
}

// The first call numbers the sender, "1", then "2" and so on, and records it weakly so that the
// map does not keep a connection open. The returned reference points into the connection, and
// forgetSender empties that string.
const std::string& ClusterRoutes::tokenFor(const std::shared_ptr<Connection>& sender) {
  if (sender->clusterToken.empty()) {
    sender->clusterToken = std::to_string(nextToken_++);
    senders_[sender->clusterToken] = sender;
  }
  return sender->clusterToken;
}

// The token is cleared last because both erasures look it up. Numbers are not used again, so an
// answer still on its way to the old token finds no sender instead of reaching a different one.
void ClusterRoutes::forgetSender(Connection& sender) {
  if (sender.clusterToken.empty()) return;
  senders_.erase(sender.clusterToken);
  pipes_.erase(sender.clusterToken);
  sender.clusterToken.clear();
}

// Null for an unknown token, for a connection that has been destroyed and for one that is closing,
// so callers need only one check.
std::shared_ptr<Connection> ClusterRoutes::senderOf(const std::string& token) const {
  const auto found = senders_.find(token);
  if (found == senders_.end()) return nullptr;
  auto sender = found->second.lock();
  return sender && !sender->closing() ? sender : nullptr;
}

std::shared_ptr<FramePipe> ClusterRoutes::remotePipe(const std::shared_ptr<Connection>& sender,
                                                     std::weak_ptr<FrameSender> frameSender,
                                                     std::size_t share) {
  auto pipe = pipeOf(sender);
  // The pipe may already exist without a frame sender, when a status question created it first;
  // the sender and its share are therefore attached on each call.
  pipe->attachSender(std::move(frameSender), share);
  return pipe;
}

std::shared_ptr<RemoteFramePipe> ClusterRoutes::pipeOf(const std::shared_ptr<Connection>& sender) {
  const std::string& token = tokenFor(sender);
  // For a new token the index operator inserts an empty weak pointer, whose lock() fails, so a
  // pipe is built below. The same happens once the former pipe's last owner has released it.
  if (auto pipe = pipes_[token].lock()) return pipe;
  std::weak_ptr<ClusterRoutes> weak = weak_from_this();
  // Holds the routes weakly because the pipe may outlive them. The lookup then reports a failure
  // rather than leaving the pipe waiting for a reply.
  HolderLookup lookup = [weak](const std::string& receiverId, auto done) {
    auto self = weak.lock();
    if (!self) return done(base::fail("cluster: stopped"));
    self->registry_->holderOf(receiverId, std::move(done));
  };
  std::weak_ptr<Connection> asker = sender;
  // The first callback sends the question to the holder's node, the second tells the sender that
  // nobody can answer. `token` is copied into the capture, so it stays valid after forgetSender
  // clears the connection's own; for token "7" and nonce "abc" the data is "7", a line feed and
  // "abc".
  QuestionRoute questions{
      [weak, token, receiverId = sender->key](const std::string& node, const std::string& nonce) {
        if (auto self = weak.lock()) self->sendToNode(node, kStatus, receiverId, token + "\n" + nonce);
      },
      [weak, asker](const std::string& nonce) {
        auto self = weak.lock();
        auto connection = asker.lock();
        if (!self || !connection || connection->closing()) return;
        self->hub_.countStatus(StatusOutcome::kUnanswerable);
        self->hub_.receiverOffline(connection, nonce);
      }};
  auto pipe = std::make_shared<RemoteFramePipe>(executor_, std::weak_ptr<FrameSender>(), 0,
                                                sender->key, token, std::move(lookup),
                                                std::move(questions), channel_);
  pipes_[token] = pipe;
  return pipe;
}

void ClusterRoutes::askStatus(const std::shared_ptr<Connection>& sender, const std::string& nonce) {
  // Goes through the pipe rather than straight to sendToNode, so that the question keeps its place
  // among the sender's frames.
  pipeOf(sender)->askStatus(nonce);
}

// Finds the asker that rememberAsker stored for this receiver and nonce, and sends the message to
// its node and token. The result tells the caller whether local senders still have to hear it.
bool ClusterRoutes::routeAnswer(const std::string& receiverId, const std::string& nonce,
                                std::string_view message, bool final) {
  const auto found = askers_.find(askerKey(receiverId, nonce));
  if (found == askers_.end()) {
    // Forgotten (or never seen): like the hub with its own senders, every
    // sender of the receiver on every other node hears it; the hub's
    // senders hear it too (false).
    answerEverywhere(receiverId, message);
    return false;
  }
  // A copy, because erasing the entry below destroys the original before it is used.
  const Asker asker = found->second;
  // A held photo's acknowledgement comes later and goes the same way.
  if (final) askers_.erase(found);
  sendToNode(asker.node, kAnswer, asker.token + " " + receiverId, std::string(message));
  return true;
}

// A broadcast adds one to the outgoing count however many nodes hear it. A failure is logged and
// not passed on to the caller.
void ClusterRoutes::answerEverywhere(const std::string& receiverId, std::string_view message) {
  ++controlOut_;
  if (auto sent = channel_->broadcast(kAnswerAll, receiverId, std::string(message)); !sent) {
    base::logLine("glimmerdock-relay: to every node: " + sent.error().message);
  }
}

void ClusterRoutes::forgetAsker(const std::string& receiverId, const std::string& nonce) {
  askers_.erase(askerKey(receiverId, nonce));
}

// The message is counted before it is sent, so failed attempts are included. Callers get no
// result: a failure appears only in the log.
void ClusterRoutes::sendToNode(const std::string& node, const std::string& kind,
                               const std::string& route, const std::string& data) {
  ++controlOut_;
  if (auto sent = channel_->send(node, kind, route, data); !sent) {
    base::logLine("glimmerdock-relay: to node " + node + ": " + sent.error().message);
  }
}

void ClusterRoutes::rememberAsker(const std::string& receiverId, const std::string& nonce,
                                  Asker asker) {
  // The latest asker hears the answer, wherever it is.
  hub_.forgetNonceOwner(receiverId, nonce);
  const std::string key = askerKey(receiverId, nonce);
  // Only a new key joins the queue; a known key gets the new asker and keeps its old place. The
  // 65537th queued key pushes out the one at the front.
  if (askers_.insert_or_assign(key, std::move(asker)).second) askerOrder_.push_back(key);
  while (askerOrder_.size() > kAskersMax) {
    askers_.erase(askerOrder_.front());
    askerOrder_.pop_front();
  }
}

void ClusterRoutes::onControl(cluster::ControlMessage message) {
  ++controlIn_;
  if (message.kind == kAnswer) return onAnswer(message);
  if (message.kind == kAnswerAll) return hub_.answerSendersHere(message.route, message.data);
  if (message.kind == kStatus) return onStatus(message);
  if (message.kind == kOffline) return onOffline(message);
  // Kinds not handled above go to the pairing handler, and are dropped while none is set.
  if (pairingHandler_) pairingHandler_(message);
}

// Splits the route at its first space: "7 abc" gives token "7" and receiver ID "abc". Tokens are
// decimal numbers, so the first space is always the separator, even if the ID contains one.
void ClusterRoutes::onAnswer(const cluster::ControlMessage& message) {
  const std::size_t space = message.route.find(' ');
  if (space == std::string::npos) return;
  const std::string receiverId = message.route.substr(space + 1);
  // Parsed before anything is delivered, so an unreadable answer reaches nobody. The sender gets
  // the original text; the parsed form only supplies the nonce.
  auto answer = wire::readRelayMessage(message.data);
  if (!answer) return;
  auto sender = senderOf(message.route.substr(0, space));
  if (!sender) {
    // Its sender has gone: every sender left hears it, as on the
    // receiver's node when the sender was there.
    hub_.answerSendersHere(receiverId, message.data);
    // Arrives at the other nodes as kAnswerAll, which onControl hands to the hub and not to
    // onAnswer, so it does not set off another broadcast from here.
    answerEverywhere(receiverId, message.data);
    return;
  }
  sender->send(Message::text(hub_.budget(), message.data));
  sender->frameAnswered(answer->Nonce);
}

void ClusterRoutes::onStatus(const cluster::ControlMessage& message) {
  const std::size_t newline = message.data.find('\n');
  if (newline == std::string::npos) return;
  const std::string token = message.data.substr(0, newline);
  const std::string nonce = message.data.substr(newline + 1);
  // The receiver may have left since the asking node looked up its holder, so its presence is
  // checked again here.
  auto receiver = hub_.receiverFor(message.route);
  if (!receiver || receiver->closing()) {
    hub_.countStatus(StatusOutcome::kUnanswerable);
    sendToNode(message.fromNode, kOffline, token, nonce);
    return;
  }
  hub_.countStatus(StatusOutcome::kForwarded);
  // Stored before the question goes out, so that the receiver's answer finds its way back.
  rememberAsker(message.route, nonce, {message.fromNode, token});
  receiver->send(Message::text(
      hub_.budget(),
      wire::encodeRelayMessage({.Kind = wire::RelayMessageKind::kPhotoStatus, .Nonce = nonce})));
}

// The route is the sender's token and the data its nonce. If the sender has gone, nobody is left
// to tell and the message is dropped.
void ClusterRoutes::onOffline(const cluster::ControlMessage& message) {
  if (auto sender = senderOf(message.route)) hub_.receiverOffline(sender, message.data);
}

void ClusterRoutes::onStreamOpen(const cluster::StreamOpening& opening) {
  auto receiver = hub_.receiverFor(opening.route);
  if (!receiver || receiver->closing()) {
    // The sending node hears and answers its sender with receiver_offline.
    channel_->abandon(opening.key);
    return;
  }
  auto [token, nonce] = RemoteFramePipe::readOpening(opening.opening);
  std::optional<std::string> frameNonce;
  // A frame without a nonce is accepted too, but no asker is stored for it.
  if (!nonce.empty()) {
    frameNonce = nonce;
    rememberAsker(opening.route, nonce, {opening.key.fromNode, token});
  }
  ++framesIn_;
  std::weak_ptr<ClusterRoutes> weak = weak_from_this();
  auto source = std::make_shared<RemoteFrameSource>(
      hub_.budget(), opening.key, opening.route, frameNonce, channel_,
      [this, weak](const cluster::StreamKey& key, bool lostWhole) {
        if (weak.expired()) return;
        // The sending node hears; a frame lost whole is answered there with
        // receiver_offline.
        if (lostWhole) ++framesLost_;
        channel_->reportOutcome(key, !lostWhole);
        onStreamEnded(key, lostWhole);
      });
  // Offered to the receiver once it may take its turn.
  incoming_[opening.key] = source;
}

void ClusterRoutes::onPiece(const cluster::StreamKey& key, std::string piece, bool last) {
  const auto found = incoming_.find(key);
  if (found == incoming_.end()) return;
  // Ending a stream erases its entry from incoming_, so this copy keeps the source alive should
  // that happen during the calls below.
  const std::shared_ptr<RemoteFrameSource> source = found->second;
  source->addPiece(std::move(piece), last);
  // Pieces keep arriving after the frame is first ready; the second test keeps the source from
  // being offered again.
  if (source->frontReady() && !source->offered()) hub_.offerFrames(source, source->receiverId());
}

// Cuts the source but leaves its entry in incoming_, which goes when the source reports its end. A
// cut source whose front is ready still has to be offered if it was not before.
void ClusterRoutes::onStreamAbandoned(const cluster::StreamKey& key) {
  const auto found = incoming_.find(key);
  if (found == incoming_.end()) return;
  const std::shared_ptr<RemoteFrameSource> source = found->second;
  source->cut();
  if (source->frontReady() && !source->offered()) hub_.offerFrames(source, source->receiverId());
}

// The loss has already been counted and reported by the callback set in onStreamOpen; only the
// stored source remains to be released.
void ClusterRoutes::onStreamEnded(const cluster::StreamKey& key, bool) { incoming_.erase(key); }

std::string ClusterRoutes::metricsText() const {
  MetricsText out;
  const cluster::LinkCounters link = link_->counters();
  out.single("glimmerdock_relay_nats_connected", "gauge", "Whether the node is connected to NATS.",
             link_->healthy() ? 1 : 0);
  out.help("glimmerdock_relay_nats_state", "gauge", "The node's NATS connection state.");
  // Writes one line per state, with 1 for the current state and 0 for the others.
  for (const auto state : {cluster::LinkState::kConnecting, cluster::LinkState::kConnected,
                           cluster::LinkState::kDisconnected, cluster::LinkState::kReconnected,
                           cluster::LinkState::kClosed}) {
    out.line("glimmerdock_relay_nats_state",
             std::string("state=\"") + cluster::linkStateName(state) + "\"",
             link.state == state ? 1 : 0);
  }
  out.single("glimmerdock_relay_nats_reconnects_total", "counter", "Reconnections to NATS.",
             link.reconnects);
  out.byDirection("glimmerdock_relay_nats_messages_total", "NATS messages, by direction.",
                  link.messagesIn, link.messagesOut);
  out.byDirection("glimmerdock_relay_nats_bytes_total", "NATS message bytes, by direction.",
                  link.bytesIn, link.bytesOut);
  // Incoming frames are counted only once a receiver was found for them in onStreamOpen; outgoing
  // ones are the streams the channel has opened.
  out.byDirection("glimmerdock_relay_cluster_remote_frames_total",
                  "Photo frames crossing between nodes, by direction (out: sent toward another "
                  "node).",
                  framesIn_, channel_ ? channel_->streamsOpened() : 0);
  out.single("glimmerdock_relay_cluster_remote_frames_lost_total", "counter",
             "Frames from other nodes that arrived whole and reached no receiver.", framesLost_);
  out.byDirection("glimmerdock_relay_cluster_control_messages_total",
                  "Control messages between nodes, by direction.", controlIn_, controlOut_);
  out.single("glimmerdock_relay_cluster_claims_total", "counter",
             "Receiver IDs claimed through the cluster registry.", claims_);
  out.single("glimmerdock_relay_cluster_claims_refused_total", "counter",
             "Claims that ended taken or unarbitrated.", claimsRefused_);
  out.single("glimmerdock_relay_cluster_held_receivers", "gauge",
             "Receiver IDs this node holds in the registry.", registry_->heldCount());
  out.single("glimmerdock_relay_cluster_forwarding_bytes", "gauge",
             "Bytes the node channel holds for frames crossing nodes.", channel_->bytesHeld());
  return out.take();
}

}  // namespace relay
