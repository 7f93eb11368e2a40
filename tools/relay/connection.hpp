#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/relay/frame_pipe.hpp"
#include "tools/relay/message.hpp"
#include "tools/relay/token_bucket.hpp"

namespace relay {

// Why the relay ended a connection, as counted in /metrics.
enum class DropReason {
  kProtocol,         // broke the protocol (close code 1007, 1008)
  kTooBig,           // a message above its limit (1009)
  kBudget,           // a message the memory budget could not hold (1013)
  kNotReading,       // its backlog filled up
  kKeepAlive,        // no answer to a keep-alive ping
  kRegisterTimeout,  // did not register in time
  kAddressLimit,     // too many connections from its address
  kReceiverTaken,    // wanted a receiver ID that a live connection holds
  kReplaced,         // held a receiver ID and did not answer when challenged
  kSlow,             // a message it did not finish in time
};

enum class Role { kNone, kReceiver, kPairingDesktop, kPairingPhone, kSender };

// How a connection is refused with a close frame: each kind has its close
// code and the reason it is counted under.
enum class Refusal {
  kBudget,    // the memory budget cannot hold its message (1013)
  kTooBig,    // a message above its limit (1009)
  kProtocol,  // it broke the protocol (1008)
};

// The reason given when the memory budget has no room, on either phase.
inline constexpr std::string_view kBudgetExceeded = "relay memory budget exceeded";

// Every open connection, in its HTTP phase or upgraded, as the hub counts
// and ends them. Each holds one file descriptor.
class OpenConnection {
 public:
  virtual ~OpenConnection() = default;
  // How /metrics counts it: "http" until its upgrade is accepted, then by
  // role ("unregistered" before it registers).
  virtual const char* metricsRole() const = 0;
  // Ends the connection for a relay that stops; nothing is logged.
  virtual void shutDown() = 0;
};

// A WebSocket connection as the hub sees it, whatever stream it runs on.
// The hub only calls these methods; none of them needs an answer from
// another connection, so each could later be posted to the connection's own
// strand (queueOrWait and closing() excepted, which the hub asks of a
// destination before it routes).
class Connection : public OpenConnection, public std::enable_shared_from_this<Connection> {
 public:
  // What the hub keeps about the connection; only the hub writes these.
  // The receiver ID for receivers and senders, the room for pairing
  // connections.
  Role role = Role::kNone;
  std::string key;
  // A sender's nonces whose acknowledgement may still come back, oldest first.
  std::deque<std::string> rememberedNonces;
  // A sender's photo_status questions: a phone asks about its photos waiting
  // for review now and then, in bursts when it comes back; beyond this, its
  // questions are dropped.
  static constexpr std::size_t kStatusQuestionBurst = 64;
  static constexpr std::chrono::seconds kStatusQuestionInterval{1};
  TokenBucket statusQuestions{kStatusQuestionBurst, kStatusQuestionInterval};
  // Waiting for a holder of the receiver ID in `key` to answer a ping.
  bool challenging = false;
  // Pinged because another connection wants its receiver ID; it writes no
  // frames meanwhile.
  bool challenged = false;
  // A sender's name for answers coming back from other relay nodes; empty
  // until one of its frames or questions crossed.
  std::string clusterToken;

  // Queues a message that cannot wait (an error, a peer event, an
  // acknowledgement). A connection that already has the backlog limit
  // waiting is not reading and is cut off.
  virtual void send(Message message) = 0;
  // Queues a message passed on from `waiter` when the backlog has room.
  // Otherwise `waiter` is told (resumeParked) once the backlog has drained,
  // or this connection went; false then.
  virtual bool queueOrWait(Message message, std::weak_ptr<Connection> waiter) = 0;
  // Keeps `message`, which waits for room at its destination, and reads
  // nothing meanwhile; it goes to the hub again on resumeParked.
  virtual void park(Message message) = 0;
  virtual void resumeParked() = 0;
  // Keeps `message` as park() does while frames this connection sent before
  // it are still on their way to the receiver, so that it does not overtake
  // them; it goes to the hub again once they have gone. False (nothing
  // kept) when none are.
  virtual bool parkBehindOwnFrames(Message message) = 0;
  // A receiver: `source`'s oldest frame is ready and takes its turn after
  // the senders already waiting, one whole frame per turn.
  virtual void offerTurn(const std::shared_ptr<FrameSource>& source) = 0;
  // A sender: the frame with `nonce` was answered (acknowledged, held for
  // review, or found no receiver), so it no longer counts as unanswered.
  virtual void frameAnswered(const std::string& nonce) = 0;
  // Sends a close frame after everything already queued; the connection
  // leaves the hub at once and ignores what it reads from then on.
  virtual void close(boost::beast::websocket::close_code code, std::string_view reason,
                     std::optional<DropReason> counted = std::nullopt) = 0;
  // Closes the connection for what it did; `reason` goes in the close frame
  // (the budget's is always kBudgetExceeded).
  void refuse(Refusal refusal, std::string_view reason = {});
  virtual bool closing() const = 0;
  // Senders carry whole photos; everyone else only small control messages.
  virtual void allowLargeMessages() = 0;
  // Reading stops while the hub decides about a registration.
  virtual void resumeReading() = 0;
  // Asks the peer for a sign of life; what it reads from now on counts as
  // one.
  virtual void ping() = 0;
  // A receiver whose challenge is settled writes frames again.
  virtual void challengeSettled() = 0;

 protected:
  // For log lines, and for metrics after it registered.
  static const char* roleName(Role role);
};

}  // namespace relay
