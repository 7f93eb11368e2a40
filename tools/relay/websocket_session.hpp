#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include "tools/relay/lean_tls_stream.hpp"
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/relay/budget.hpp"
#include "tools/relay/connection.hpp"
#include "tools/relay/frame_pipe.hpp"
#include "tools/relay/keep_alive.hpp"
#include "tools/relay/outbox.hpp"
#include "tools/relay/upgrade.hpp"

namespace relay {

// One WebSocket connection, from the accepted upgrade to its end: its
// messages, read piece by piece so that nothing holds a whole large
// message; a queue of outgoing messages written one at a time; for a
// sender, its frames fed into a pipe to the receiver; for a receiver, the
// frames whose turn it is written from their pipes.
//
// Plain and TLS connections are two classes of this template, as in Beast's
// advanced_server_flex: `derived().ws()` is the stream. The hub sees only
// Connection. Everything runs on the routing strand, with the hub; a TLS
// stream's own work runs on the connection's strand and completes back here.
template <class Derived>
class WebSocketSession : public Connection, public FrameSender, public FrameReceiver {
 public:
  WebSocketSession(boost::asio::any_io_executor executor, Upgrade& upgrade);

  // Accepts the upgrade the HTTP session read.
  void accept(boost::beast::http::request<boost::beast::http::empty_body> request,
              const std::string& securityPolicy);

  // Connection
  const char* metricsRole() const override;
  void shutDown() override;
  void send(Message message) override;
  bool queueOrWait(Message message, std::weak_ptr<Connection> waiter) override;
  void park(Message message) override { parked_ = std::move(message); }
  bool parkBehindOwnFrames(Message message) override;
  void resumeParked() override;
  void offerTurn(const std::shared_ptr<FrameSource>& source) override;
  void frameAnswered(const std::string& nonce) override;
  void close(boost::beast::websocket::close_code code, std::string_view reason,
             std::optional<DropReason> counted = std::nullopt) override;
  bool closing() const override { return closing_ || ended_; }
  void allowLargeMessages() override;
  void resumeReading() override;
  void ping() override;
  void challengeSettled() override;

  // FrameSender
  void onPipeDrained() override;
  void frameUndelivered(const std::optional<std::string>& nonce) override;
  void frameStalled() override;
  // FrameReceiver
  void onPipeFed() override;

 private:
  enum class Reading { kNothing, kStart, kCollect, kFrame, kDiscard };

  Derived& derived() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> self() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  void onAccept(boost::beast::error_code ec);

  // Reading, one message at a time: an empty read learns the next message's
  // kind, then its bytes are collected (text), passed on (a sender's frame)
  // or thrown away (a frame nobody takes, anything after a close).
  // websocket_reading.ipp
  void readNext();
  void onStart(boost::beast::error_code ec, std::size_t bytes);
  void readCollect();
  void onCollect(boost::beast::error_code ec, std::size_t bytes);
  void toHub(const Message& message);
  void readDiscard();
  void onDiscard(boost::beast::error_code ec, std::size_t bytes);
  // Refuses the connection and throws away the rest of the message.
  void refuseAndDiscard(Refusal refusal, std::string_view reason = {});
  // The common end of every read: false when the handler is to stop (the
  // session ended, or the read failed and ends it). A read that brought
  // bytes, or began a message, is a sign of life.
  bool readCompleted(boost::beast::error_code ec, bool signOfLife);
  void readFailed(boost::beast::error_code ec);

  // A sender's frames, fed into its pipe (frame_reading.ipp).
  void startFrame();
  void pumpFrame();
  void pumpOfflineFrame();
  bool nonceSettled(const Held& first);
  void frameOffline();
  void readFrame();
  void onFrame(boost::beast::error_code ec, std::size_t bytes);
  // A chunk for the frame being read: large while the budget and the
  // sender's share have room, small when the budget is tight and the frame
  // has its turn; false when not even that fits.
  bool takeChunk();
  void abandonFrame();
  void offerFrames();
  // A sender reads its next message only while fewer than
  // kUnansweredFramesMax of its frames wait for an answer.
  void readAfterFrame();
  void expireUnanswered(std::chrono::steady_clock::time_point now);

  // Writing: the relay's own messages, and a receiver's frames in turn
  // (websocket_writing.ipp).
  void enqueue(Outbox::Item item);
  void writeNext();
  void onWritten(boost::beast::error_code ec, std::size_t bytes);
  void onClosed(boost::beast::error_code ec);
  // Writes the next piece of the frame whose turn it is, or waits for it.
  void writeFramePiece();
  void onPieceWritten(FramePiece piece, boost::beast::error_code ec);
  void finishTurn();
  // A receiver that goes hands the frames waiting for it back to the hub.
  void releaseTurns();
  // The common end of every write, as readCompleted is of every read.
  bool writeCompleted(boost::beast::error_code ec);

  // Deadlines: keep-alive, registration, a text message's time, answers a
  // sender waits for, and a frame that keeps its receiver waiting
  // (websocket_timers.ipp).
  void noteActivity(bool read);
  void armTimer();
  void onTimer(boost::beast::error_code ec);
  bool peerHungUp();
  void startStallWatch();
  void stopStallWatch();
  void armStall();
  void onStall(boost::beast::error_code ec);

  // Ending.
  void drop(std::string_view reason, DropReason counted);
  void setEndReason(std::string_view reason);
  // Drops the connection at once, without a close frame. Idempotent.
  void end();
  std::string describe() const;

  Hub& hub_;
  Limits limits_;
  Peer peer_;
  // Its place among the HTTP-phase connections until the upgrade is done.
  HttpConnections::Slot slot_;
  boost::asio::steady_timer timer_;
  // What this connection's address holds of the budget.
  std::shared_ptr<AddressShare> share_;

  Reading reading_ = Reading::kNothing;
  bool readPending_ = false;
  bool readPaused_ = false;
  bool frameDone_ = false;  // the message being read has arrived whole
  // A binary message from anyone but a sender, thrown away as it comes, is
  // refused once it has been read.
  bool refuseWhenRead_ = false;
  Held collected_;  // a text message being read
  std::chrono::steady_clock::time_point collectingSince_;
  // A message the hub could not pass on yet.
  std::optional<Message> parked_;
  // parked_ waits for this sender's own frames to reach the receiver.
  bool parkedBehindFrames_ = false;

  // A sender: its pipe, the chunk filling up, and the frame's nonce. A
  // frame for no receiver (`offline_`) is read for its nonce only.
  std::shared_ptr<FramePipe> pipe_;
  bool remotePipe_ = false;  // pipe_ leads to another node
  Held chunk_;
  bool offline_ = false;
  bool nonceSettled_ = false;
  std::optional<std::string> nonce_;
  // A sender's frames that were passed on and not yet answered, oldest
  // first; each counts until its answer comes or it expires.
  struct Unanswered {
    std::optional<std::string> nonce;
    std::chrono::steady_clock::time_point expires;
  };
  std::deque<Unanswered> unanswered_;
  bool waitingForAnswers_ = false;

  // A receiver: the sources whose next frame waits for its turn, in turn
  // order, and the one whose frame is being written. While that frame waits
  // for its sender: since when, and how long it waited before in this turn.
  std::deque<std::shared_ptr<FrameSource>> turns_;
  std::shared_ptr<FrameSource> current_;
  boost::asio::steady_timer stallTimer_;
  bool stallArmed_ = false;
  std::chrono::steady_clock::time_point waitingSince_;
  std::chrono::steady_clock::duration turnWaited_{};

  Outbox outbox_;
  bool writing_ = false;
  bool pingWriting_ = false;
  KeepAlive keepAlive_;

  bool upgraded_ = false;
  bool closing_ = false;
  bool ended_ = false;
  Role lastRole_ = Role::kNone;
  std::string endReason_;
};

// The relay never negotiates compression (the frames it carries are
// encrypted), so its streams leave out Beast's deflate support, which would
// otherwise be compiled along with every read and write.
class PlainWebSocketSession final : public WebSocketSession<PlainWebSocketSession> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
  PlainWebSocketSession(boost::beast::tcp_stream&& stream, Upgrade& upgrade);
  Stream& ws() { return ws_; }

 private:
  Stream ws_;
};

class TlsWebSocketSession final : public WebSocketSession<TlsWebSocketSession> {
 public:
  using Stream =
      boost::beast::websocket::stream<LeanTlsStream, false>;
  TlsWebSocketSession(LeanTlsStream&& stream,
                      std::shared_ptr<boost::asio::ssl::context> tls, Upgrade& upgrade);
  Stream& ws() { return ws_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Stream ws_;
};

}  // namespace relay
