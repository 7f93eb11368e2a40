/*
 * Registers relay connections by role and routes text between them: a sender's status questions go
 * to the receiver it named, a receiver's answers go back to the sender whose nonce they carry. A
 * connection starts without a role; its registration sets role and key, later messages are
 * dispatched on the role, and detach() undoes the registration. An ID that a live connection holds
 * is settled by a challenge, and on a cluster a free ID is claimed there first. The text handlers
 * return false when a message is parked or a registration undecided; the connection then reads no
 * further until it is resumed. The maps have no lock, so all calls have to run on one strand.
 */
#include "tools/relay/hub.hpp"

#include <algorithm>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/wire/relay_messages.hpp"
#include "tools/relay/cluster_routes.hpp"
#include "tools/relay/metrics_text.hpp"

namespace relay {
namespace {

namespace websocket = boost::beast::websocket;

// A sender's acknowledgements are routed to it by nonce for this many of its
// latest frames; acknowledgements for older ones go to every sender of the
// receiver. Nonces longer than a sane header field are never remembered.
constexpr std::size_t kRememberedNoncesPerSender = 1024;
// The same bound lets askForStatus() count a question as unanswerable before passing it on, since
// no way back for its answer would be remembered.
constexpr std::size_t kNonceLengthMax = 256;

// The line break keeps the two parts apart. Receiver IDs with control characters are refused at
// registration, so the first line break ends the ID: "a" with nonce "b\nc" cannot collide with an
// ID "a\nb" and nonce "c". Dropping that check would break this key too.
std::string nonceKey(std::string_view receiverId, std::string_view nonce) {
  std::string key;
  key.reserve(receiverId.size() + 1 + nonce.size());
  key.append(receiverId).append(1, '\n').append(nonce);
  return key;
}

using wire::RelayErrorCode;
using Kind = wire::RelayMessageKind;

// A connection keeps the role it first took: onReceiverText() and onSenderText() refuse these
// kinds.
bool isRegistration(Kind kind) {
  return kind == Kind::kRegisterReceiver || kind == Kind::kRegisterPairing ||
         kind == Kind::kJoinPairing || kind == Kind::kRegisterSender;
}

// Metric label of each reason a connection is dropped.
const char* dropLabel(DropReason reason) {
  // A new reason needs a case here and a place in the list in metricsText(). Without the case it
  // is labelled "other"; without the place it is counted but not shown.
  switch (reason) {
    case DropReason::kProtocol:
      return "protocol";
    case DropReason::kTooBig:
      return "too_big";
    case DropReason::kBudget:
      return "memory_budget";
    case DropReason::kNotReading:
      return "not_reading";
    case DropReason::kKeepAlive:
      return "keepalive";
    case DropReason::kRegisterTimeout:
      return "register_timeout";
    case DropReason::kAddressLimit:
      return "address_limit";
    case DropReason::kReceiverTaken:
      return "receiver_taken";
    case DropReason::kReplaced:
      return "replaced";
    case DropReason::kSlow:
      return "slow";
  }
  return "other";
}

}  // namespace

// http_ is built on budget_, so HTTP buffers and messages draw on one limit. Members are
// initialised in the order of their declaration, which must put budget_ first.
Hub::Hub(boost::asio::any_io_executor executor, std::size_t memoryBudget,
         std::size_t maxConnectionsPerAddress)
    : executor_(std::move(executor)),
      budget_(memoryBudget),
      maxConnectionsPerAddress_(maxConnectionsPerAddress),
      http_(budget_) {}

// True means the message is dealt with, even if it was ignored or refused; false means it, or the
// registration it asked for, still waits. Whatever a closing connection sends is swallowed, so it
// cannot register or route anything any more.
bool Hub::onMessage(const std::shared_ptr<Connection>& from, const Message& message) {
  if (from->closing()) return true;
  switch (from->role) {
    case Role::kNone:
      return onUnregistered(from, message);
    case Role::kPairingDesktop:
    case Role::kPairingPhone:
      return onPairingText(from, message);
    case Role::kReceiver:
      return onReceiverText(from, message);
    case Role::kSender:
      return onSenderText(from, message);
  }
  return true;
}

// Decides by role alone, before there is a message to look at. Unlike in the text handlers, false
// here means that the connection has been refused, not that it waits.
bool Hub::onBinaryStart(const std::shared_ptr<Connection>& from) {
  switch (from->role) {
    case Role::kSender:
      return true;
    case Role::kNone:
      refuse(from, "binary message before register_sender");
      return false;
    case Role::kReceiver:
      refuse(from, "binary message from a receiver");
      return false;
    case Role::kPairingDesktop:
    case Role::kPairingPhone:
      refuse(from, "binary message on a pairing connection");
      return false;
  }
  return false;
}

// The callback holds a bare pointer to the hub, so the cluster must not call it once the hub is
// gone. Without this call cluster_ stays null and the relay works alone, which is why the other
// methods test it first.
void Hub::attachCluster(std::shared_ptr<ClusterRoutes> cluster) {
  cluster_ = std::move(cluster);
  cluster_->onPairing([this](const cluster::ControlMessage& message) { onRemotePairing(message); });
}

// A relay that stands alone has nothing to be cut off from and counts as healthy. When this is
// false, HttpSession answers the health check with 503.
bool Hub::healthy() const { return !cluster_ || cluster_->healthy(); }

// A live receiver here wins even while the cluster is down. kRemote does not say that some node
// holds the receiver, merely that the others can be asked; kOffline is the answer of a relay
// without a cluster.
FrameRoute Hub::frameRoute(const std::string& receiverId) const {
  const std::shared_ptr<Connection> receiver = receiverFor(receiverId);
  if (receiver && !receiver->closing()) return FrameRoute::kLocal;
  if (!cluster_) return FrameRoute::kOffline;
  return cluster_->healthy() ? FrameRoute::kRemote : FrameRoute::kUnavailable;
}

// Needs an attached cluster, since cluster_ is not tested here. A kRemote from frameRoute()
// implies one.
std::shared_ptr<FramePipe> Hub::remotePipe(const std::shared_ptr<Connection>& sender,
                                           std::weak_ptr<FrameSender> frameSender,
                                           std::size_t share) {
  return cluster_->remotePipe(sender, std::move(frameSender), share);
}

// Null when nobody holds the ID. The holder may already be closing, because it stays in the map
// until it is detached, so callers that need a live one test closing() too.
std::shared_ptr<Connection> Hub::receiverFor(const std::string& receiverId) const {
  const auto found = receivers_.find(receiverId);
  return found == receivers_.end() ? nullptr : found->second;
}

// The source always hears something: it gets a turn at the live receiver, or is told to drop what
// it has ready.
void Hub::offerFrames(const std::shared_ptr<FrameSource>& source, const std::string& receiverId) {
  const std::shared_ptr<Connection> receiver = receiverFor(receiverId);
  if (receiver && !receiver->closing()) {
    receiver->offerTurn(source);
    return;
  }
  source->dropReady();
}

// Connections from one address get the same share, each a fixed part of the memory budget. The map
// keeps weak pointers, so a share ends with its last user and a later connection from that address
// starts a fresh one.
std::shared_ptr<AddressShare> Hub::shareOf(const std::string& address) {
  // Expired entries are swept out when the map reaches a threshold, which is then set from what is
  // left: with 10 live shares the next sweep comes at 2 * 10 + 64 = 84 entries. This keeps the
  // cost per call low while the map stays in proportion to its live shares. The sweep must come
  // before the reference into the map is taken.
  if (shares_.size() >= sharesSweepAt_) {
    std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
    sharesSweepAt_ = 2 * shares_.size() + 64;
  }
  std::weak_ptr<AddressShare>& known = shares_[address];
  std::shared_ptr<AddressShare> share = known.lock();
  if (!share) {
    share = std::make_shared<AddressShare>();
    share->limit = budget_.limit() / kAddressShares;
    known = share;
  }
  return share;
}

// A frame whose nonce is not known is answered with an empty one. Then there is no particular
// frame to mark as answered, so frameAnswered() is skipped.
void Hub::receiverOffline(const std::shared_ptr<Connection>& sender,
                          const std::optional<std::string>& nonce) {
  ++receiverOfflineAnswers_;
  sender->send(text(wire::encodeRelayError(RelayErrorCode::kReceiverOffline, nonce.value_or(""))));
  if (nonce) sender->frameAnswered(*nonce);
}

void Hub::frameRelayed(std::uint64_t bytes) {
  ++framesRelayed_;
  bytesRelayed_ += bytes;
}

namespace {
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
    // hence below 0x20: an ID with "é" (0xC3 0xA9 in UTF-8) would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}
}  // namespace

// Handles text until a registration gives the connection its role. A readable message of another
// kind is ignored and leaves the connection unregistered. The result of a receiver or pairing
// registration is passed up, because it may have to wait for an answer from elsewhere.
bool Hub::onUnregistered(const std::shared_ptr<Connection>& from, const Message& message) {
  auto control = wire::readRelayMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  // IDs and rooms travel in log lines and, on a cluster, in message headers
  // between nodes, where a line break would start a line of the client's own.
  if (hasControlCharacter(control->ReceiverID) || hasControlCharacter(control->Room)) {
    return refuse(from, "receiverId or room with a control character");
  }
  if (control->Kind == Kind::kRegisterReceiver) {
    if (control->ReceiverID.empty()) return refuse(from, "register_receiver without receiverId");
    return registerReceiver(from, control->ReceiverID);
  } else if (control->Kind == Kind::kRegisterPairing) {
    if (control->Room.empty()) return refuse(from, "register_pairing without room");
    return registerPairing(from, control->Room);
  } else if (control->Kind == Kind::kJoinPairing) {
    return joinPairing(from, control->Room);
  } else if (control->Kind == Kind::kRegisterSender) {
    if (control->ReceiverID.empty()) return refuse(from, "register_sender without receiverId");
    registerSender(from, control->ReceiverID);
  }
  return true;
}

// Acknowledgements and held notices are routed by nonce; other readable kinds are ignored. The
// last argument of routeAnswer() says whether the nonce is finished with: true for an
// acknowledgement, false for a held notice.
bool Hub::onReceiverText(const std::shared_ptr<Connection>& from, const Message& message) {
  auto control = wire::readRelayMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  if (isRegistration(control->Kind)) return refuse(from, "already registered");
  if (control->Kind == Kind::kPhotoAck) routeAnswer(*from, message, control->Nonce, true);
  if (control->Kind == Kind::kPhotoHeld) routeAnswer(*from, message, control->Nonce, false);
  return true;
}

// Of the text a registered sender may send, status questions alone have an effect; other readable
// kinds are dropped without an answer.
bool Hub::onSenderText(const std::shared_ptr<Connection>& from, const Message& message) {
  auto control = wire::readRelayMessage(message.asText());
  if (!control) return refuse(from, control.error().message);
  if (isRegistration(control->Kind)) return refuse(from, "already registered");
  if (control->Kind == Kind::kPhotoStatus) return askForStatus(from, message, control->Nonce);
  return true;
}

// A question costs one token however often it is parked. It takes a token on every pass through
// here, and both paths that return false give it back: parked twice, it takes three and returns
// two. A new path that parks the question has to do the same, or waiting would use up the phone's
// allowance.
bool Hub::askForStatus(const std::shared_ptr<Connection>& from, const Message& message,
                       const std::string& nonce) {
  // Dropped rather than refused: a phone that asks too often loses only its
  // questions, not the photos it is sending on the same connection. It asks
  // again later anyway.
  if (!from->statusQuestions.take(TokenBucket::Clock::now())) {
    countStatus(StatusOutcome::kRateLimited);
    return true;
  }
  if (nonce.empty() || nonce.size() > kNonceLengthMax) {
    countStatus(StatusOutcome::kUnanswerable);
    return true;
  }
  // With no receiver there is nobody to answer now. The phone hears so, as
  // for a frame, and asks again soon: its photo still waits at the receiver,
  // which may be back in a moment (after a relay restart, say).
  const std::shared_ptr<Connection> receiver = receiverFor(from->key);
  if ((!receiver || receiver->closing()) && cluster_ && cluster_->healthy()) {
    // Perhaps on another node; it answers there, or the phone hears that
    // no node holds the receiver. The question is counted where that is
    // known.
    cluster_->askStatus(from, nonce);
    return true;
  }
  if (!receiver || receiver->closing()) {
    countStatus(StatusOutcome::kUnanswerable);
    from->send(text(wire::encodeRelayError(RelayErrorCode::kReceiverOffline, nonce)));
    return true;
  }
  // The question follows the frames the phone sent before it, which may
  // still wait for their turn at the receiver: it comes back through here
  // once they have gone.
  if (from->parkBehindOwnFrames(message)) {
    from->statusQuestions.giveBack();
    return false;
  }
  // Written afresh, so that the receiver gets the nonce and nothing else the
  // phone put in.
  Message question = text(wire::encodeRelayMessage({.Kind = Kind::kPhotoStatus, .Nonce = nonce}));
  if (!pass(from, receiver, std::move(question))) {
    // It comes back through here once the receiver has caught up, and takes
    // its token then.
    from->statusQuestions.giveBack();
    return false;
  }
  // Reached once per question, after it has really been passed on, so a question that was parked
  // on the way is neither counted nor remembered twice.
  countStatus(StatusOutcome::kForwarded);
  rememberAsker(from, nonce);
  return true;
}

// True when the registration is settled on the spot, false when the newcomer has to wait for a
// challenge or a cluster claim. A holder that is already closing does not count as one.
// settleClaim() and settleChallenge() send their remaining newcomers through here again and resume
// reading just for those that get true.
bool Hub::registerReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId) {
  const auto held = receivers_.find(receiverId);
  if (held == receivers_.end() || held->second->closing()) {
    if (cluster_) return claimReceiver(from, receiverId);
    takeReceiver(from, receiverId);
    return true;
  }
  // Somebody holds the ID. A live holder keeps it: a desktop that lost its
  // connection is back after the wait, but nobody who merely knows the ID
  // can push a running desktop out, and two desktops on one ID do not take
  // it from each other in turns.
  from->challenging = true;
  // Set although the role is still kNone: detach() finds a waiting newcomer in challenges_ or
  // claims_ by this key.
  from->key = receiverId;
  challenges_[receiverId].newcomers.push_back(from);
  askHolder(receiverId, held->second);
  return false;
}

// Starts one ping and one timer per challenge, however many newcomers join it. Activity from the
// holder settles it through onActivity(); if the timer runs out first, the holder counts as dead.
void Hub::askHolder(const std::string& receiverId, const std::shared_ptr<Connection>& holder) {
  Challenge& challenge = challenges_[receiverId];
  if (challenge.timer) return;  // already asked
  holder->challenged = true;
  // Cancelling a timer does not recall a handler that is already queued, and that handler sees no
  // error. Suppose challenge 7 is settled while its handler is queued, and a newcomer opens
  // challenge 8 for the same ID: the handler finds serial 8, not 7, and leaves the new challenge
  // alone.
  challenge.serial = ++nextChallenge_;
  challenge.timer = std::make_unique<boost::asio::steady_timer>(executor_, kChallengeWait);
  challenge.timer->async_wait(
      [this, receiverId, serial = challenge.serial](boost::system::error_code ec) {
        if (ec) return;
        const auto found = challenges_.find(receiverId);
        if (found != challenges_.end() && found->second.serial == serial) {
          settleChallenge(receiverId, false);
        }
      });
  holder->ping();
}

// Newcomers for one ID share a claim: the first in the list asks the cluster, the others wait for
// the same answer. The newcomer is listed before the question goes out, so that even an answer
// given within the call finds it.
bool Hub::claimReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId) {
  from->challenging = true;
  from->key = receiverId;
  auto& waiting = claims_[receiverId];
  waiting.push_back(from);
  if (waiting.size() > 1) return false;  // already asked
  cluster_->claimReceiver(receiverId, [this, receiverId](cluster::ClaimResult result) {
    settleClaim(receiverId, static_cast<int>(result.outcome));
  });
  return false;
}

void Hub::settleClaim(const std::string& receiverId, int outcome) {
  const auto found = claims_.find(receiverId);
  // The list may have emptied and been refilled by a newcomer that asked again. The first answer
  // then settles the whole list, and the second finds nothing here.
  if (found == claims_.end()) return;
  // Taken out of the map before anything is settled: registerReceiver() below may start a new
  // claim for the same ID, which must not mix with this list, and releaseIfUnheld() looks for
  // claims still under way.
  std::vector<std::shared_ptr<Connection>> newcomers = std::move(found->second);
  claims_.erase(found);
  const auto claimed = static_cast<cluster::ClaimOutcome>(outcome);
  bool first = true;
  for (const auto& newcomer : newcomers) {
    if (newcomer->closing()) continue;
    newcomer->challenging = false;
    if (claimed == cluster::ClaimOutcome::kClaimed) {
      // The first holds the ID now; any others ask it, as between two
      // connections of one relay.
      if (first) {
        takeReceiver(newcomer, receiverId);
        first = false;
      } else if (!registerReceiver(newcomer, receiverId)) {
        // This one waits again, now for a challenge or a new claim, so its reading stays stopped
        // until that is settled.
        continue;
      }
    } else if (claimed == cluster::ClaimOutcome::kTaken) {
      newcomer->send(text(wire::encodeRelayError(RelayErrorCode::kReceiverTaken)));
      newcomer->close(websocket::close_code::policy_error,
                      "receiver ID held by a live connection on another relay node",
                      DropReason::kReceiverTaken);
    } else {
      // Neither claimed nor taken: the cluster could not decide, so the client is told to come
      // back, not that the ID belongs to another.
      newcomer->close(websocket::close_code::try_again_later, kClusterUnavailableRegistration);
    }
    newcomer->resumeReading();
  }
  // Every newcomer may have gone while the claim was on its way. The claim then has no connection
  // behind it here and is given back.
  if (claimed == cluster::ClaimOutcome::kClaimed) releaseIfUnheld(receiverId);
}

// A claim still under way counts as held; releasing the ID now could undo what that claim is about
// to win.
void Hub::releaseIfUnheld(const std::string& receiverId) {
  if (!cluster_ || receivers_.contains(receiverId) || claims_.contains(receiverId)) return;
  cluster_->releaseReceiver(receiverId);
}

// For another node that wants the ID. Without a live holder the answer is given within this call,
// otherwise when the challenge is settled. The question joins a challenge already running, so
// local and remote newcomers share one ping and one outcome.
void Hub::challengeHolder(const std::string& receiverId, std::function<void(bool alive)> answer) {
  const std::shared_ptr<Connection> holder = receiverFor(receiverId);
  if (!holder || holder->closing()) {
    answer(false);
    return;
  }
  challenges_[receiverId].remoteAnswers.push_back(std::move(answer));
  askHolder(receiverId, holder);
}

// Does not touch receivers_ itself: the entry is left to detach(), which checks that it still
// belongs to that connection.
void Hub::receiverLost(const std::string& receiverId) {
  if (auto holder = receiverFor(receiverId)) {
    holder->close(websocket::close_code::normal,
                  "replaced by a newer registration on another relay node", DropReason::kReplaced);
  }
}

// The map entry changes hands before the older connection is closed. When that one is detached it
// finds a successor under its key and leaves the entry alone; closed first, it would erase the
// entry and could release the ID on the cluster. Clearing its challenged flag keeps later activity
// from settling a challenge that is over.
void Hub::takeReceiver(const std::shared_ptr<Connection>& from, const std::string& receiverId) {
  from->challenging = false;
  from->role = Role::kReceiver;
  from->key = receiverId;
  std::shared_ptr<Connection> older = std::exchange(receivers_[receiverId], from);
  if (older && older.get() != from.get()) {
    older->challenged = false;
    older->close(websocket::close_code::normal, "replaced by a newer registration",
                 DropReason::kReplaced);
  }
}

// Called for whatever shows that the connection is alive, so a busy holder need not answer the
// ping as such. Receivers that are not being challenged return at once.
void Hub::onActivity(Connection& connection) {
  if (!connection.challenged || connection.role != Role::kReceiver) return;
  settleChallenge(connection.key, true);
}

// Ends a challenge in one of three ways. A holder that answered keeps the ID and the newcomers are
// turned away; a silent one gives way to another node if that node asked, otherwise to the first
// newcomer still open.
void Hub::settleChallenge(const std::string& receiverId, bool holderAnswered) {
  const auto found = challenges_.find(receiverId);
  if (found == challenges_.end()) return;
  // Emptied and erased first, because registerReceiver() below may open a new challenge under the
  // same ID. Erasing it also destroys the timer, which cancels its wait.
  std::vector<std::shared_ptr<Connection>> newcomers = std::move(found->second.newcomers);
  std::vector<std::function<void(bool)>> remoteAnswers = std::move(found->second.remoteAnswers);
  challenges_.erase(found);
  for (const auto& answer : remoteAnswers) answer(holderAnswered);
  if (!holderAnswered && !remoteAnswers.empty()) {
    // Another node takes the ID over: the holder goes, and newcomers here
    // claim it through the cluster like anyone else, so that one of them
    // and that node's wins.
    if (auto holder = receiverFor(receiverId)) {
      holder->challenged = false;
      holder->close(websocket::close_code::normal, "replaced by a newer registration",
                    DropReason::kReplaced);
    }
    for (const auto& newcomer : newcomers) {
      if (newcomer->closing()) continue;
      newcomer->challenging = false;
      // On a cluster this starts a claim, since the holder is closing by now, and returns false;
      // settleClaim() resumes the newcomer later.
      if (registerReceiver(newcomer, receiverId)) newcomer->resumeReading();
    }
    return;
  }
  // Frames that waited go on to whichever connection holds the ID now: the
  // holder that answered, or the newcomer that replaces it (the holder's
  // close hands them over).
  if (holderAnswered) {
    if (auto holder = receiverFor(receiverId)) holder->challengeSettled();
    for (const auto& newcomer : newcomers) {
      newcomer->challenging = false;
      newcomer->send(text(wire::encodeRelayError(RelayErrorCode::kReceiverTaken)));
      newcomer->close(websocket::close_code::policy_error, "receiver ID held by a live connection",
                      DropReason::kReceiverTaken);
      newcomer->resumeReading();
    }
    return;
  }
  // The first takes the ID; any others now ask the new holder, which is
  // alive and answers.
  bool first = true;
  for (const auto& newcomer : newcomers) {
    if (newcomer->closing()) continue;
    newcomer->challenging = false;
    if (first) {
      // Closes the silent holder as well. If detach() led here, that holder has already left the
      // map and there is none to close.
      takeReceiver(newcomer, receiverId);
      first = false;
    } else if (!registerReceiver(newcomer, receiverId)) {
      continue;
    }
    newcomer->resumeReading();
  }
  if (first) {
    // Every newcomer went meanwhile: the holder keeps the ID.
    if (auto holder = receiverFor(receiverId)) holder->challengeSettled();
  }
}

// An offline receiver is no reason to turn a sender away: it is registered and told about each
// frame. It is closed only when the cluster is down and the receiver is not here. Large messages
// are allowed from this point on, so an unregistered connection cannot send them.
void Hub::registerSender(const std::shared_ptr<Connection>& from, const std::string& receiverId) {
  if (frameRoute(receiverId) == FrameRoute::kUnavailable) {
    from->close(websocket::close_code::try_again_later, kClusterUnavailableReceiver);
    return;
  }
  from->role = Role::kSender;
  from->key = receiverId;
  from->allowLargeMessages();
  senders_[receiverId].push_back(from);
}

// Tries the narrowest way first: the sender that owns the nonce, then the cluster, then all
// senders of this receiver on this node. An owner that has gone is erased and the answer falls
// through to the next way.
void Hub::routeAnswer(const Connection& receiver, const Message& message, const std::string& nonce,
                      bool final) {
  const auto owner = nonceOwners_.find(nonceKey(receiver.key, nonce));
  if (owner != nonceOwners_.end()) {
    std::shared_ptr<Connection> sender = owner->second.lock();
    // A held photo's acknowledgement comes later and goes the same way.
    if (final || !sender) nonceOwners_.erase(owner);
    if (sender) {
      if (final) {
        auto& nonces = sender->rememberedNonces;
        // Frees the nonce's place in the sender's list, so that finished photos do not push out
        // those still waiting for their acknowledgement.
        if (auto it = std::find(nonces.begin(), nonces.end(), nonce); it != nonces.end()) {
          nonces.erase(it);
        }
      }
      sender->send(message);
      sender->frameAnswered(nonce);
      return;
    }
  }
  if (cluster_ && cluster_->routeAnswer(receiver.key, nonce, message.asText(), final)) return;
  answerSendersHere(receiver.key, message.asText());
}

// The last resort for an answer whose nonce has no known owner. With no sender here it is dropped.
void Hub::answerSendersHere(const std::string& receiverId, std::string_view message) {
  const auto senders = senders_.find(receiverId);
  if (senders == senders_.end()) return;
  const Message answer = text(message);
  // A copy: a sender cut off while sending leaves the list at once.
  const std::vector<std::shared_ptr<Connection>> everyone = senders->second;
  for (const auto& sender : everyone) sender->send(answer);
}

// The sender's own list may still name the nonce. That does no harm: the methods that walk or trim
// the list check the owner before they erase it.
void Hub::forgetNonceOwner(const std::string& receiverId, const std::string& nonce) {
  nonceOwners_.erase(nonceKey(receiverId, nonce));
}

void Hub::countStatus(StatusOutcome outcome) { ++statusOutcomes_[static_cast<std::size_t>(outcome)]; }

// Makes this sender the owner of the nonce, in place of any asker the cluster remembers, and
// bounds what one sender can occupy: the 1025th nonce pushes out the first.
void Hub::rememberNonce(const std::shared_ptr<Connection>& sender, const std::string& nonce) {
  if (nonce.size() > kNonceLengthMax) return;
  if (cluster_) cluster_->forgetAsker(sender->key, nonce);
  nonceOwners_[nonceKey(sender->key, nonce)] = sender;
  sender->rememberedNonces.push_back(nonce);
  if (sender->rememberedNonces.size() <= kRememberedNoncesPerSender) return;
  const auto oldest = nonceOwners_.find(nonceKey(sender->key, sender->rememberedNonces.front()));
  sender->rememberedNonces.pop_front();
  // The oldest nonce may by now belong to another sender that asked about the same photo; its
  // entry must stay, or its answer would lose its way.
  if (oldest != nonceOwners_.end() && oldest->second.lock() == sender) nonceOwners_.erase(oldest);
}

// A nonce already in the sender's list is not added again, so a photo asked about ten times takes
// one of the 1024 places, not ten.
void Hub::rememberAsker(const std::shared_ptr<Connection>& sender, const std::string& nonce) {
  const auto& nonces = sender->rememberedNonces;
  if (std::find(nonces.begin(), nonces.end(), nonce) == nonces.end()) {
    rememberNonce(sender, nonce);
    return;
  }
  // The latest asker hears the answer, wherever the ones before were.
  if (cluster_) cluster_->forgetAsker(sender->key, nonce);
  nonceOwners_[nonceKey(sender->key, nonce)] = sender;
}

void Hub::forgetNonces(Connection& sender) {
  for (const std::string& nonce : sender.rememberedNonces) {
    const auto owner = nonceOwners_.find(nonceKey(sender.key, nonce));
    // An entry that a later asker has taken over is left to that sender.
    if (owner != nonceOwners_.end() && owner->second.lock().get() == &sender) {
      nonceOwners_.erase(owner);
    }
  }
  sender.rememberedNonces.clear();
}

// The role is cleared first, so a second call finds nothing registered to undo. The key stays,
// because every lookup below needs it.
void Hub::detach(Connection& connection) {
  const Role role = std::exchange(connection.role, Role::kNone);
  switch (role) {
    case Role::kNone:
      // The newcomer may be waiting in a challenge or in a claim, and the flag does not say which,
      // so both are searched. An emptied list stays in its map: the timer, the holder or the
      // cluster's answer still ends it.
      if (connection.challenging) {
        connection.challenging = false;
        const auto found = challenges_.find(connection.key);
        if (found != challenges_.end()) {
          std::erase_if(found->second.newcomers,
                        [&connection](const auto& s) { return s.get() == &connection; });
        }
        const auto claim = claims_.find(connection.key);
        if (claim != claims_.end()) {
          std::erase_if(claim->second,
                        [&connection](const auto& s) { return s.get() == &connection; });
        }
      }
      // A phone whose join waits for another node.
      if (!connection.clusterToken.empty()) detachPhone(connection);
      return;
    case Role::kReceiver: {
      const auto found = receivers_.find(connection.key);
      // A receiver that was replaced finds its successor here and must not remove it.
      if (found != receivers_.end() && found->second.get() == &connection) {
        // Erased before the challenge is settled, so that a newcomer finds the ID free. The
        // release comes last and does nothing if a newcomer has taken or claimed the ID by then.
        receivers_.erase(found);
        // A holder that goes while asked has answered in its way.
        if (connection.challenged) {
          connection.challenged = false;
          settleChallenge(connection.key, false);
        }
        releaseIfUnheld(connection.key);
      }
      return;
    }
    case Role::kSender: {
      forgetNonces(connection);
      if (cluster_) cluster_->forgetSender(connection);
      const auto found = senders_.find(connection.key);
      if (found == senders_.end()) return;
      std::erase_if(found->second, [&connection](const auto& s) { return s.get() == &connection; });
      if (found->second.empty()) senders_.erase(found);
      return;
    }
    case Role::kPairingDesktop:
      detachDesktop(connection);
      return;
    case Role::kPairingPhone:
      detachPhone(connection);
      return;
  }
}

// False means that the message is parked at its sender because the target's queue is full; it is
// handed in again later. A message for a closing target is dropped and counts as dealt with, since
// parking it would make the sender wait for a connection that is going away.
bool Hub::pass(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to,
               Message message) {
  if (to->closing()) return true;
  if (to->queueOrWait(message, from)) return true;
  from->park(std::move(message));
  return false;
}

// Returns true so that a handler can end with it: the message is dealt with and nothing is parked.
bool Hub::refuse(const std::shared_ptr<Connection>& from, std::string_view reason) {
  from->refuse(Refusal::kProtocol, reason);
  return true;
}

// Counts a connection if its address has room. With a limit of 2, a third gets false and the count
// stays at 2, so leave() must be called for admitted connections alone, as HttpSession does by its
// counted flag.
bool Hub::admit(const std::string& address) {
  std::size_t& count = connectionsByAddress_[address];
  if (count >= maxConnectionsPerAddress_) {
    // The lookup above has just created this entry, which happens with a limit of 0; left there,
    // refused addresses would pile up in the map.
    if (count == 0) connectionsByAddress_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void Hub::leave(const std::string& address) {
  const auto found = connectionsByAddress_.find(address);
  if (found == connectionsByAddress_.end()) return;
  if (--found->second == 0) connectionsByAddress_.erase(found);
}

void Hub::countDrop(DropReason reason) { ++dropped_[reason]; }

void Hub::shutDown() {
  // A copy, because a connection that shuts down may remove itself from connections_ during the
  // loop.
  const std::vector<OpenConnection*> open(connections_.begin(), connections_.end());
  for (OpenConnection* connection : open) connection->shutDown();
  for (auto& [id, challenge] : challenges_) {
    // The cancelled wait ends with an error and its handler returns at once, so no ID changes
    // hands during shutdown.
    if (challenge.timer) challenge.timer->cancel();
  }
}

std::string Hub::metricsText() const {
  // Roles start at zero so that each has its line even when no connection has it; a gauge that
  // vanished could not be told from one at zero.
  std::map<std::string, std::size_t> byRole{
      {"http", 0},   {"unregistered", 0},    {"receiver", 0},
      {"sender", 0}, {"pairing_desktop", 0}, {"pairing_phone", 0}};
  for (const OpenConnection* connection : connections_) ++byRole[connection->metricsRole()];
  MetricsText metrics;
  metrics.help("glimmerdock_relay_connections", "gauge", "Open connections by role.");
  for (const auto& [roleName, count] : byRole) {
    metrics.line("glimmerdock_relay_connections", "role=\"" + roleName + "\"", count);
  }
  metrics.single("glimmerdock_relay_receivers", "gauge", "Registered receiver IDs.",
                 receivers_.size());
  metrics.single("glimmerdock_relay_pairing_rooms", "gauge", "Open pairing rooms.", rooms_.size());
  metrics.single("glimmerdock_relay_frames_relayed_total", "counter",
                 "Photo frames passed to receivers.", framesRelayed_);
  metrics.single("glimmerdock_relay_bytes_relayed_total", "counter",
                 "Bytes of photo frames passed to receivers.", bytesRelayed_);
  metrics.single("glimmerdock_relay_receiver_offline_total", "counter",
                 "Frames answered with receiver_offline.", receiverOfflineAnswers_);
  metrics.help("glimmerdock_relay_photo_status_total", "counter",
               "photo_status questions from senders, by what became of them.");
  const std::pair<StatusOutcome, const char*> outcomes[] = {
      {StatusOutcome::kForwarded, "forwarded"},
      {StatusOutcome::kRateLimited, "rate_limited"},
      {StatusOutcome::kUnanswerable, "unanswerable"}};
  for (const auto& [outcome, label] : outcomes) {
    metrics.line("glimmerdock_relay_photo_status_total", std::string("outcome=\"") + label + "\"",
                 statusOutcomes_[static_cast<std::size_t>(outcome)]);
  }
  metrics.help("glimmerdock_relay_connections_dropped_total", "counter",
               "Connections the relay ended, by reason.");
  for (const DropReason reason :
       {DropReason::kProtocol, DropReason::kTooBig, DropReason::kBudget, DropReason::kNotReading,
        DropReason::kKeepAlive, DropReason::kRegisterTimeout, DropReason::kAddressLimit,
        DropReason::kReceiverTaken, DropReason::kReplaced, DropReason::kSlow}) {
    // Looked up without creating an entry, as the method is const; a reason that has not occurred
    // yet is shown as 0.
    const auto found = dropped_.find(reason);
    metrics.line("glimmerdock_relay_connections_dropped_total",
                 std::string("reason=\"") + dropLabel(reason) + "\"",
                 found == dropped_.end() ? 0 : found->second);
  }
  metrics.single("glimmerdock_relay_memory_budget_held_bytes", "gauge",
                 "Bytes held for messages being read or written.", budget_.held());
  metrics.single("glimmerdock_relay_memory_budget_bytes", "gauge", "The memory budget.",
                 budget_.limit());
  std::string out = metrics.take();
  out += http_.metricsText();
  if (cluster_) out += cluster_->metricsText();
  return out;
}

}  // namespace relay
