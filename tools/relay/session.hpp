#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/bytes.hpp"
#include "tools/relay/site.hpp"

namespace relay {

class Hub;

struct Limits {
  std::size_t maxMessageBytes = 0;  // for senders
  std::size_t maxBacklogBytes = 0;  // outgoing bytes waiting on one connection
};

// One whole WebSocket message. Its bytes are shared, so one message can wait
// in several connections' queues without being copied.
struct Message {
  bool binary = false;
  std::shared_ptr<const boost::beast::flat_buffer> bytes;

  static Message text(std::string_view text);
  std::size_t size() const { return bytes->size(); }
  wire::ByteView data() const;
  std::string_view asText() const { return wire::asText(data()); }
};

enum class Role { kNone, kReceiver, kPairingDesktop, kPairingPhone, kSender };

// One client connection: TLS (when configured), then HTTP requests, which
// are answered from the site until one asks for a WebSocket upgrade; then one
// read at a time handed to the hub, and a queue of outgoing messages written
// one at a time. Everything runs on the one io_context thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls, Hub& hub,
          Limits limits, const Site& site);

  void start();

  // What the hub registered this connection as: the receiver ID for
  // receivers and senders, the room for pairing connections.
  Role role = Role::kNone;
  std::string key;
  // A sender's nonces whose acknowledgement may still come back, oldest first.
  std::deque<std::string> rememberedNonces;

  // Queues a message that cannot wait (an error, a peer event, an
  // acknowledgement). A connection that already has the backlog limit
  // waiting is not reading and is cut off.
  void send(Message message);
  // Queues `message` on `destination` when its backlog has room. Otherwise
  // this connection keeps the message, stops reading, and hands the message
  // to the hub again once the destination has drained or gone; so a fast
  // sender is slowed to the pace of its reader. False when it waits.
  bool forward(const std::shared_ptr<Session>& destination, Message message);
  // Sends a close frame after everything already queued; the connection
  // leaves the hub at once and ignores what it reads from then on.
  void close(boost::beast::websocket::close_code code, std::string_view reason);
  bool closing() const { return closing_ || ended_; }
  // Senders carry whole photos; everyone else only small control messages.
  void allowLargeMessages();

  const std::string& peerName() const { return peerName_; }

 private:
  using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsStream =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  struct Outgoing {
    Message message;
    std::optional<boost::beast::websocket::close_reason> close;
  };

  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  void onTlsHandshake(boost::beast::error_code ec);
  void readRequest();
  void onRequest(boost::beast::error_code ec, std::size_t bytes);
  void answerRequest();
  void onAnswered(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
  void acceptUpgrade();
  void onAccept(boost::beast::error_code ec);
  void readNext();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void resume();
  void enqueue(Outgoing item);
  void writeNext();
  void onWritten(boost::beast::error_code ec, std::size_t bytes);
  void onClosed(boost::beast::error_code ec);
  void wakeWaiters();
  // Drops the connection at once, without a close frame. Idempotent.
  void end();

  Hub& hub_;
  Limits limits_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::string peerName_;
  const Site& site_;

  // The HTTP request being read; it becomes the WebSocket upgrade.
  boost::beast::flat_buffer httpBuffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> request_;

  boost::beast::flat_buffer readBuffer_;
  std::optional<Message> parked_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  // Connections waiting for this one's backlog to drain.
  std::vector<std::weak_ptr<Session>> drainWaiters_;
};

}  // namespace relay
