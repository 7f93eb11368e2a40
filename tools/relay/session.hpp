#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/wire/bytes.hpp"
#include "tools/relay/budget.hpp"
#include "tools/relay/frame_pipe.hpp"
#include "tools/relay/http_connections.hpp"
#include "tools/relay/http_policy.hpp"
#include "tools/relay/site.hpp"
#include "tools/relay/token_bucket.hpp"

namespace relay {

class Hub;

struct Limits {
  std::size_t maxMessageBytes = 0;  // for senders
  std::size_t maxBacklogBytes = 0;  // outgoing bytes waiting on one connection
  std::chrono::milliseconds registerTimeout{10'000};
  std::chrono::milliseconds keepAliveIdle{30'000};
  std::chrono::milliseconds keepAliveTimeout{15'000};
  // What one sender may hold of frames on their way: a larger frame takes
  // its turn at the receiver once this much of it is here.
  std::size_t senderShare = std::size_t{4} << 20;
};

// One whole WebSocket message. Its bytes are shared, so one message can wait
// in several connections' queues without being copied.
struct Message {
  bool binary = false;
  std::shared_ptr<const Held> bytes;

  // A message the relay writes itself.
  static Message text(Budget& budget, std::string_view text);
  std::size_t size() const { return bytes ? bytes->size() : 0; }
  wire::ByteView data() const { return {bytes->data(), bytes->size()}; }
  std::string_view asText() const { return wire::asText(data()); }
};

class Session;

// An address as the relay counts and logs it: IPv4 peers of an IPv6
// listener as plain IPv4.
boost::asio::ip::address normalAddress(const boost::asio::ip::address& address);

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

// One client connection: TLS (when configured), then HTTP requests, which
// are answered from the site until one asks for a WebSocket upgrade; then
// its messages, read piece by piece so that nothing holds a whole large
// message, and a queue of outgoing messages written one at a time.
// Everything runs on the one io_context thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `counted`: the listener has admitted the peer's address to the hub.
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
          Hub& hub, Limits limits, const Site& site, HttpPolicy http, bool counted);

  // The client a trusted proxy's PROXY header named: the connection counts
  // and logs as that client's. Before start().
  void setProxiedClient(const boost::asio::ip::address& address, std::uint16_t port);

  void start();

  // What the hub registered this connection as: the receiver ID for
  // receivers and senders, the room for pairing connections.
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

  // Queues a message that cannot wait (an error, a peer event, an
  // acknowledgement). A connection that already has the backlog limit
  // waiting is not reading and is cut off.
  void send(Message message);
  // Queues `message` on `destination` when its backlog has room. Otherwise
  // this connection keeps the message, stops reading, and hands the message
  // to the hub again once the destination has drained or gone; so a fast
  // sender is slowed to the pace of its reader. False when it waits.
  bool forward(const std::shared_ptr<Session>& destination, Message message);
  // A receiver: `pipe`'s oldest frame is ready and takes its turn after the
  // senders already waiting, one whole frame per turn.
  void offerTurn(const std::shared_ptr<FramePipe>& pipe);
  // A receiver: the frame it is writing has more bytes, or ended.
  void onPipeFed();
  // A sender: its pipe has room again.
  void onPipeDrained();
  // A sender: the frame with `nonce` was answered (acknowledged, held for
  // review, or found no receiver), so it no longer counts as unanswered.
  void frameAnswered(const std::string& nonce);
  // Sends a close frame after everything already queued; the connection
  // leaves the hub at once and ignores what it reads from then on.
  void close(boost::beast::websocket::close_code code, std::string_view reason,
             std::optional<DropReason> counted = std::nullopt);
  // Drops the connection at once, without a close frame.
  void drop(std::string_view reason, DropReason counted);
  bool closing() const { return closing_ || ended_; }
  // Senders carry whole photos; everyone else only small control messages.
  void allowLargeMessages();
  // Reading stops while the hub decides about a registration.
  void resumeReading();
  // Asks the peer for a sign of life; what it reads from now on counts as
  // one.
  void ping();
  // A receiver whose challenge is settled writes frames again.
  void challengeSettled();

  // The client's address without port (from X-Forwarded-For behind a
  // trusted proxy), used for limits.
  const std::string& clientAddress() const { return clientAddress_; }
  // For log lines: the address, with the port when the peer is the client.
  const std::string& peerName() const { return peerName_; }
  bool upgraded() const { return upgraded_; }
  // Waits for bytes from its peer (and not for room, an answer or a turn).
  bool awaitingBytes() const { return readPending_; }
  std::size_t queuedBytes() const { return queuedBytes_; }

 private:
  // The relay never negotiates compression (the frames it carries are
  // encrypted), so its streams leave out Beast's deflate support, which would
  // otherwise be compiled along with every read and write.
  using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
  using TlsStream =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>, false>;

  struct CloseFrame {
    boost::beast::websocket::close_reason reason;
  };
  using Outgoing = std::variant<Message, CloseFrame>;

  enum class Reading { kNothing, kStart, kCollect, kFrame, kDiscard };

  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  void onTlsHandshake(boost::beast::error_code ec);
  // The HTTP phase. A request head is read piece by piece into a buffer
  // charged to the budget and handed to the parser, which reads no body.
  void enterHttpPhase();
  void newRequest();
  void readRequest();
  void waitForRequest();
  void readHead();
  void onHeadBytes(boost::beast::error_code ec, std::size_t bytes);
  void parseHead();
  void onRequest();
  bool admitProxied();
  void answerRequest(HttpAnswer answer);
  void onAnswered(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
  void endHttp(std::string_view reason);
  void acceptUpgrade();
  void onAccept(boost::beast::error_code ec);

  // Reading, one message at a time: an empty read learns the next message's
  // kind, then its bytes are collected (text), passed on (a sender's frame)
  // or thrown away (a frame nobody takes, anything after a close).
  void readNext();
  void onStart(boost::beast::error_code ec, std::size_t bytes);
  void readCollect();
  void onCollect(boost::beast::error_code ec, std::size_t bytes);
  void startFrame();
  void readFrame();
  void onFrame(boost::beast::error_code ec, std::size_t bytes);
  void pumpFrame();
  void pumpOfflineFrame();
  bool nonceSettled(const Held& first);
  void frameOffline();
  // A sender reads its next message only while fewer than
  // kUnansweredFramesMax of its frames wait for an answer.
  void readAfterFrame();
  void offerFrames();
  void readDiscard();
  void onDiscard(boost::beast::error_code ec, std::size_t bytes);
  bool readFailed(boost::beast::error_code ec);
  void resume();
  // A chunk for the frame being read: large while the budget and the
  // sender's share have room, small when the budget is tight and the frame
  // has its turn; false when not even that fits.
  bool takeChunk();
  void abandonFrame();

  void enqueue(Outgoing item);
  void writeNext();
  // Writes the next piece of the frame whose turn it is, or waits for it.
  void writeFramePiece();
  void onWritten(boost::beast::error_code ec, std::size_t bytes);
  void onPieceWritten(bool chunk, bool fin, boost::beast::error_code ec);
  void finishTurn();
  void armStall();
  void onStall(boost::beast::error_code ec);
  void onClosed(boost::beast::error_code ec);
  // A receiver that goes hands the frames waiting for it back to the hub.
  void releaseTurns();
  void wakeWaiters();
  void expireUnanswered(std::chrono::steady_clock::time_point now);
  bool peerHungUp();

  bool readCompleted(boost::beast::error_code ec, bool signOfLife);
  bool writeCompleted(boost::beast::error_code ec);
  void noteActivity(bool read);
  void armTimer();
  void onTimer(boost::beast::error_code ec);
  void refuse(boost::beast::websocket::close_code code, std::string_view reason,
              DropReason counted);
  void setEndReason(std::string_view reason);
  // Drops the connection at once, without a close frame. Idempotent.
  void end();
  std::string describe() const;

 public:
  // Ends the connection for a relay that stops; nothing is logged.
  void shutDown();

 private:
  Hub& hub_;
  Limits limits_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  boost::asio::steady_timer timer_;
  std::string clientAddress_;
  std::string peerName_;
  bool peerIsTrustedProxy_ = false;
  bool counted_ = false;
  const Site& site_;
  HttpPolicy http_;

  // The HTTP request being read; it becomes the WebSocket upgrade.
  std::unique_ptr<boost::beast::flat_buffer> httpBuffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
  HttpConnections::Slot httpSlot_;
  bool headStarted_ = false;  // bytes of the next request head have come

  Reading reading_ = Reading::kNothing;
  bool readPending_ = false;
  bool readPaused_ = false;
  Held collected_;  // a text message being read
  std::chrono::steady_clock::time_point collectingSince_;
  // What this connection's address holds of the budget.
  std::shared_ptr<AddressShare> share_;

  // A sender: its frames on their way, the one being read, the chunk
  // filling up, and whether reading waits for room in the pipe.
  std::shared_ptr<FramePipe> pipe_;
  std::shared_ptr<PipeFrame> frame_;
  Held chunk_;
  bool frameDone_ = false;
  bool waitingForRoom_ = false;
  bool offline_ = false;
  bool nonceSettled_ = false;
  bool refuseWhenRead_ = false;
  std::optional<std::string> nonce_;
  // A sender's frames that were passed on and not yet answered, oldest
  // first; each counts until its answer comes or it expires.
  struct Unanswered {
    std::optional<std::string> nonce;
    std::chrono::steady_clock::time_point expires;
  };
  std::deque<Unanswered> unanswered_;
  bool waitingForAnswers_ = false;

  // A receiver: the pipes whose next frame waits for its turn, in turn
  // order, and the one whose frame is being written.
  std::deque<std::shared_ptr<FramePipe>> turns_;
  std::shared_ptr<FramePipe> current_;
  // While the frame whose turn it is waits for its sender: since when, and
  // how long it waited before in this turn.
  boost::asio::steady_timer stallTimer_;
  bool stallArmed_ = false;
  std::chrono::steady_clock::time_point waitingSince_;
  std::chrono::steady_clock::duration turnWaited_{};

  std::optional<Message> parked_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool upgraded_ = false;
  Role lastRole_ = Role::kNone;
  std::string endReason_;
  // Connections waiting for this one's backlog to drain.
  std::vector<std::weak_ptr<Session>> drainWaiters_;

  // Keep-alive and the registration deadline.
  std::chrono::steady_clock::time_point openedAt_;
  std::chrono::steady_clock::time_point lastActivity_;
  std::chrono::steady_clock::time_point pingSentAt_;
  bool pingOut_ = false;
  bool pingWriting_ = false;
};

}  // namespace relay
