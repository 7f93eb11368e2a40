/*
 * Runs a WebSocket client, plain or over TLS, without a thread of its own: the constructor
 * connects and shakes hands with blocking calls, then leaves one asynchronous read pending. That
 * read's handler puts each message in an inbox and starts the next read, but handlers run only
 * while a call such as next, sync or write pumps the io_context until its condition holds. The
 * inbox, the pong count and the ended flag are shared by handlers and calls without a lock, so
 * calls on one client must not overlap. The free functions after the client exchange raw TCP and
 * HTTP, poll metrics and build photo messages.
 */
#include "tests/relay/test_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace relaytest {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bounds each pumpUntil call on its own: every wait starts with a fresh deadline.
constexpr auto kWatchdog = std::chrono::seconds(60);

struct Url {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

Url parseUrl(const std::string& url) {
  Url parts;
  std::string rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    parts.secure = true;
    rest = url.substr(6);
  } else {
    throw std::runtime_error("not a ws or wss URL: " + url);
  }
  // Without a slash the target becomes "/", and substr(0, npos) takes all of the rest as the
  // authority.
  const std::size_t slash = rest.find('/');
  parts.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::string authority = rest.substr(0, slash);
  // The last colon, because an IPv6 host has colons of its own before the one that starts the
  // port.
  const std::size_t colon = authority.rfind(':');
  parts.host = authority.substr(0, colon);
  parts.port = authority.substr(colon + 1);
  if (parts.host.starts_with('[')) parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

// A clear code passes, so this may also follow a step that was skipped, such as loading a CA file
// that was not given.
void check(const beast::error_code& ec, std::string_view what) {
  if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
}

}  // namespace

// Exactly one of plain_ and tls_ is set, by the constructor, and stays set for the connection's
// life.
struct TestClient::Connection {
  Connection(const std::string& url, const std::string& caFile,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& localAddress);
  ~Connection();

  beast::error_code write(bool binary, std::string_view bytes);
  void sync();
  std::optional<Received> next();
  websocket::close_reason waitForEnd(std::size_t* dropped);
  void close();
  void drop();

  // Without deflate support, which no test negotiates and which would be
  // compiled along with every read and write.
  using PlainStream = websocket::stream<beast::tcp_stream, false>;
  using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

  // The two stream types share no base class, so `f` is a generic lambda that is compiled for
  // both. One of the streams must exist before the first call.
  template <class F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }
  void readNext();
  void pumpUntil(const std::function<bool()>& done, std::string_view what);

  // Declared ahead of the streams: members are destroyed in reverse order, so the streams go
  // before the contexts they were made from.
  net::io_context io_;
  net::ssl::context tlsContext_{net::ssl::context::tls_client};
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  // A member because the pending read writes into it after readNext has returned.
  beast::flat_buffer buffer_;
  std::deque<Received> inbox_;
  // Set by the read that fails, a clean close included, and never cleared. No read is pending from
  // then on.
  bool ended_ = false;
  std::size_t pongs_ = 0;
};

TestClient::TestClient(const std::string& url, const std::string& caFile,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& localAddress)
    : connection_(std::make_unique<Connection>(url, caFile, headers, localAddress)) {}

// Defined here, where Connection is complete, as unique_ptr needs the full type to delete it.
TestClient::~TestClient() = default;

beast::error_code TestClient::write(bool binary, std::string_view bytes) {
  return connection_->write(binary, bytes);
}

void TestClient::sendText(std::string_view text) { check(write(false, text), "write"); }

void TestClient::sendBinary(std::string_view bytes) { check(write(true, bytes), "write"); }

void TestClient::sync() { connection_->sync(); }

std::optional<Received> TestClient::next() { return connection_->next(); }

// A binary message has already left the inbox when this throws, so the next call goes on with the
// one after it.
std::string TestClient::nextText() {
  auto message = next();
  if (!message) throw std::runtime_error("connection ended instead of a text message");
  if (message->binary) throw std::runtime_error("binary message instead of a text message");
  return message->data;
}

websocket::close_reason TestClient::waitForEnd(std::size_t* dropped) {
  return connection_->waitForEnd(dropped);
}

void TestClient::close() { connection_->close(); }

void TestClient::drop() { connection_->drop(); }

// Each layer needs the one below it: resolve, TCP connect, TLS handshake, WebSocket handshake, and
// only then the first read. The message of a failure names the step that failed.
TestClient::Connection::Connection(const std::string& url, const std::string& caFile,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& localAddress) {
  const Url parts = parseUrl(url);
  tcp::resolver resolver(io_);
  beast::error_code ec;
  auto endpoints = resolver.resolve(parts.host, parts.port, ec);
  check(ec, "resolve");
  // From a chosen address: that socket is bound first and connects to the
  // first address only (a connect over a list would open it afresh).
  const auto connectTo = [&](beast::tcp_stream& stream) {
    if (localAddress.empty()) {
      stream.connect(endpoints, ec);
      return;
    }
    // The socket is opened for IPv4, so `localAddress` must be an IPv4 address; port 0 lets the
    // system choose one. Each step runs only if the one before succeeded, which leaves the first
    // error in `ec` for the caller to check.
    stream.socket().open(tcp::v4(), ec);
    if (!ec) stream.socket().bind({net::ip::make_address(localAddress), 0}, ec);
    if (!ec) stream.connect(*endpoints.begin(), ec);
  };

  if (parts.secure) {
    if (!caFile.empty()) tlsContext_.load_verify_file(caFile, ec);
    check(ec, "load CA");
    // Verification is on even without a CA file; the handshake then has no authority to trust and
    // fails.
    tlsContext_.set_verify_mode(net::ssl::verify_peer);
    tls_ = std::make_unique<TlsStream>(io_, tlsContext_);
    SSL* ssl = tls_->next_layer().native_handle();
    beast::error_code addressError;
    net::ip::make_address(parts.host, addressError);
    if (addressError) {
      SSL_set_tlsext_host_name(ssl, parts.host.c_str());
      SSL_set1_host(ssl, parts.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), parts.host.c_str());
    }
    connectTo(beast::get_lowest_layer(*tls_));
    check(ec, "connect");
    tls_->next_layer().handshake(net::ssl::stream_base::client, ec);
    check(ec, "tls handshake");
  } else {
    plain_ = std::make_unique<PlainStream>(io_);
    connectTo(beast::get_lowest_layer(*plain_));
    check(ec, "connect");
  }

  withStream([&](auto& ws) {
    // The decorator runs while the handshake builds its request, so it must be set first. insert
    // adds a field rather than replacing one, so a name given twice is sent twice.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    ws.handshake(parts.host, parts.target, ec);
    check(ec, "websocket handshake");
    // 1 GiB, so that large messages are not cut off by the library's own, much lower limit.
    ws.read_message_max(std::size_t{1} << 30);
    // The callback runs only as part of a read, so pongs are counted while the pending read makes
    // progress, not by the ping itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  });
  readNext();
}

// Closing the socket makes the pending read fail, and running io_ lets its handler finish while
// the members it uses still exist. restart comes first because run returns at once on a context
// that has stopped.
TestClient::Connection::~Connection() {
  if (!ended_) withStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  io_.restart();
  io_.run();
}

// Starts one read whose handler starts the next, which keeps a single read pending. After an error
// it starts none, so io_ can run out of work, and pumpUntil notices that.
void TestClient::Connection::readNext() {
  withStream([this](auto& ws) {
    ws.async_read(buffer_, [this, &ws](beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        return;
      }
      // got_text describes the latest message, so it is asked before another read begins. Without
      // the consume the next message would be appended to this one.
      inbox_.push_back({!ws.got_text(), beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
      readNext();
    });
  });
}

// Runs handlers one at a time on the calling thread and tests `done` before each, so a condition
// that already holds returns without reading anything.
void TestClient::Connection::pumpUntil(const std::function<bool()>& done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!done()) {
    // A stopped context has no handler left that could change the condition; without this test the
    // loop would spin until the deadline.
    if (io_.stopped()) {
      throw std::runtime_error("nothing left to wait for while waiting for " + std::string(what));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("watchdog expired waiting for " + std::string(what));
    }
    io_.run_one_until(deadline);
  }
}

// The pump runs the read's handler too, so messages that arrive during a long write land in the
// inbox and are not lost.
beast::error_code TestClient::Connection::write(bool binary, std::string_view bytes) {
  bool done = false;
  beast::error_code result;
  withStream([&](auto& ws) {
    ws.binary(binary);
    ws.async_write(net::buffer(bytes.data(), bytes.size()), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  pumpUntil([&] { return done; }, "a write");
  return result;
}

// The count is taken before the ping, so pongs already seen do not satisfy the wait: with 2 seen
// before, it takes a third. A connection that ends after that pong still counts as success.
void TestClient::Connection::sync() {
  const std::size_t before = pongs_;
  bool sent = false;
  withStream([&](auto& ws) { ws.async_ping({}, [&](beast::error_code) { sent = true; }); });
  pumpUntil([&] { return sent && (pongs_ > before || ended_); }, "a pong");
  if (pongs_ == before) throw std::runtime_error("connection ended while waiting for a pong");
}

// Messages that came before the end are still handed out: with two in the inbox of an ended
// connection, the third call is the first to give nothing.
std::optional<Received> TestClient::Connection::next() {
  pumpUntil([this] { return !inbox_.empty() || ended_; }, "a message");
  if (inbox_.empty()) return std::nullopt;
  Received message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

websocket::close_reason TestClient::Connection::waitForEnd(std::size_t* dropped) {
  std::size_t count = 0;
  // The condition itself empties the inbox after every handler, so a long stream does not pile up
  // in memory. Messages that were waiting before the call are counted as dropped too.
  pumpUntil(
      [&] {
        count += inbox_.size();
        inbox_.clear();
        return ended_;
      },
      "the end of the connection");
  if (dropped) *dropped = count;
  websocket::close_reason reason;
  withStream([&](auto& ws) { reason = ws.reason(); });
  return reason;
}

// Waits for the close and for the pending read, which ends with it. The close's own error is
// ignored, as the other side may already be gone.
void TestClient::Connection::close() {
  bool done = false;
  withStream([&](auto& ws) {
    ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  });
  pumpUntil([&] { return done && ended_; }, "the close handshake");
}

// Closes the socket without a close frame. Waiting for the aborted read sets ended_, so the
// destructor has nothing left to do.
void TestClient::Connection::drop() {
  withStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  pumpUntil([this] { return ended_; }, "the read to end");
}

std::string rawExchange(std::uint16_t port, std::string_view bytes,
                        const std::string& localAddress) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  if (!localAddress.empty()) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind({net::ip::make_address(localAddress), 0}, ec);
    check(ec, "bind");
  }
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  check(ec, "connect");
  // The server may hang up before it has read everything; what it answered
  // until then is still worth reading.
  net::write(socket, net::buffer(bytes.data(), bytes.size()), ec);
  // Ends only the sending direction: the server sees the end of the input while its answer can
  // still be read.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    // End of stream and a reset both end the loop, and what was read before is kept.
    if (ec) break;
    answer.append(chunk, n);
  }
  return answer;
}

// `extraHeaders` is pasted in as it is, so each line in it must end with CRLF. "Connection: close"
// asks the server to hang up after its answer, which is what ends the loop in rawExchange.
std::string httpGet(std::uint16_t port, const std::string& path, const std::string& extraHeaders,
                    const std::string& localAddress) {
  return rawExchange(port,
                     "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                         "Connection: close\r\n\r\n",
                     localAddress);
}

std::string bodyOf(const std::string& response) {
  const std::size_t start = response.find("\r\n\r\n");
  return start == std::string::npos ? "" : response.substr(start + 4);
}

// The space after the name keeps a longer name from matching: "jobs" finds "jobs 5" but not
// "jobs_failed 5". An answer without a body gives -1 as well.
long long metricValue(std::uint16_t port, const std::string& series) {
  std::istringstream lines(bodyOf(httpGet(port, "/metrics")));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stoll(line.substr(series.size() + 1));
  }
  return -1;
}

// Looks up to 3000 times with 10 ms between, so it gives up after 30 seconds plus the time of the
// requests. The value must match exactly; one that is passed between two looks is missed.
bool waitForMetric(std::uint16_t port, const std::string& series, long long value) {
  // Polling, not a guess at how long the relay takes: each look asks the
  // relay, and the first that shows the value ends the wait.
  for (int i = 0; i < 3000; ++i) {
    if (metricValue(port, series) == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A header of 300 bytes (0x12C) gives the length bytes 00 00 01 2C; each cast keeps the low eight
// bits of the shifted length.
std::string photoFrame(std::string_view header, std::string_view ciphertext) {
  const auto length = static_cast<std::uint32_t>(header.size());
  std::string frame;
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(header);
  frame.append(ciphertext);
  return frame;
}

// The nonce goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string photoFrameWithNonce(std::string_view nonce, std::size_t size) {
  const std::string header = R"({"deviceName":"Test phone","filename":"IMG_0001.jpg",)"
                             R"("timestamp":"2026-01-02T03:04:05Z","nonce":")" +
                             std::string(nonce) + R"(","originalSize":)" + std::to_string(size) +
                             R"(,"compressed":false})";
  std::string ciphertext(size, '\0');
  // Gives 7, 138, 13 and so on. As 131 is odd, every byte value occurs once in each 256 bytes, so
  // a lost or shifted byte shows in a comparison.
  for (std::size_t i = 0; i < size; ++i) ciphertext[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return photoFrame(header, ciphertext);
}

// Key order and spacing are fixed, so tests can compare an acknowledgement as a plain string.
std::string photoAck(std::string_view nonce, std::string_view status) {
  return R"({"type":"photo_ack","nonce":")" + std::string(nonce) + R"(","status":")" +
         std::string(status) + R"("})";
}

}  // namespace relaytest
