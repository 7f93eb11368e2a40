// LeanTlsStream as a server against OpenSSL's client through Beast's
// ssl_stream, over real loopback sockets: TLS alone, WebSocket over it, and
// clients that misbehave.

#include "tools/relay/lean_tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certificates.hpp"

namespace relay {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using beast::error_code;

// With this token a failed operation gives its error code as the first part of a tuple instead of
// throwing, so a test can check the error. Operations awaited with plain use_awaitable throw and
// so fail the test.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using ClientStream = beast::ssl_stream<beast::tcp_stream>;

// The same seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low eight bits of one generator output.
std::vector<unsigned char> randomBytes(std::size_t size, std::uint32_t seed) {
  std::vector<unsigned char> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// One loopback listener with a server and a client TLS context; every test
// runs its server and its client as coroutines on one io_context.
class LeanTlsStreamTest : public ::testing::Test {
 protected:
  // The client checks the server's chain against the test CA, so a handshake succeeds only if the
  // server presents the certificate set here. Both contexts must be set up before a test opens its
  // first connection.
  LeanTlsStreamTest() {
    server_.use_certificate_chain_file(certificates_.localhost().certFile);
    server_.use_private_key_file(certificates_.localhost().keyFile, ssl::context::pem);
    client_.load_verify_file(certificates_.caFile());
    client_.set_verify_mode(ssl::verify_peer);
  }

  // Accepts the TCP connection only. The TLS handshake is left to the caller, so a test can check
  // how it fails or run it on a strand of its own.
  net::awaitable<LeanTlsStream> acceptTls() {
    tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
    co_return LeanTlsStream(std::move(socket), server_);
  }

  // Unlike acceptTls() this includes the handshake, so it finishes only if the server's coroutine
  // runs its own side meanwhile. A refused connection or certificate throws.
  net::awaitable<ClientStream> connectTls() {
    ClientStream stream(io_, client_);
    co_await beast::get_lowest_layer(stream).async_connect(acceptor_.local_endpoint(),
                                                           net::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_return stream;
  }

  // Runs `server` and `client` to the end; an exception in either fails the test.
  void run(net::awaitable<void> server, net::awaitable<void> client) {
    // io_.run() returns when no work is left, whether or not both coroutines got to their end, so
    // they are counted. A failure is reported here and still counts as finished.
    int finished = 0;
    auto done = [&](std::exception_ptr failure) {
      ++finished;
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    };
    // Spawning only queues the coroutines; neither takes its first step before io_.run(). They
    // share the calling thread, so their common variables need no lock.
    net::co_spawn(io_, std::move(server), done);
    net::co_spawn(io_, std::move(client), done);
    io_.run();
    EXPECT_EQ(finished, 2);
  }

  testsupport::TestCertificates certificates_;
  net::io_context io_;
  // Port 0 lets the system pick a free port, which clients read back through local_endpoint(). The
  // acceptor is built from io_ and so has to be declared after it.
  tcp::acceptor acceptor_{io_, {net::ip::make_address("127.0.0.1"), 0}};
  ssl::context server_{ssl::context::tls_server};
  ssl::context client_{ssl::context::tls_client};
};

// Chunks handed from a reader coroutine to a writer coroutine.
struct Pipe {
  // The timer never expires by itself. It serves as a signal: cancelling it wakes the coroutine
  // waiting in pop().
  explicit Pipe(net::io_context& io) : ready(io, net::steady_timer::time_point::max()) {}
  // The chunk is queued before the cancel, so a woken pop() finds it. If nobody waits, the cancel
  // does nothing and the next pop() takes the chunk without waiting.
  void push(std::vector<unsigned char> chunk) {
    chunks.push_back(std::move(chunk));
    ready.cancel();
  }
  // A cancelled wait ends with an error, which kTuple turns into an ignored value instead of an
  // exception. The queue is tested again after each wake. No push can slip in between the test and
  // the wait, as long as both coroutines run on one thread.
  net::awaitable<std::vector<unsigned char>> pop() {
    while (chunks.empty()) co_await ready.async_wait(kTuple);
    auto chunk = std::move(chunks.front());
    chunks.pop_front();
    co_return chunk;
  }
  std::deque<std::vector<unsigned char>> chunks;
  net::steady_timer ready;
};

TEST_F(LeanTlsStreamTest, EchoesManyMegabytesBothWaysAtOnceThroughKeyUpdates) {
  // 24 MiB, or 25,165,824 bytes in each direction. Both loops on each side count up to this total,
  // so no end marker is needed in the data.
  constexpr std::size_t kTotal = 24u << 20;
  const auto sent = randomBytes(kTotal, 1);
  // Starts at 1 so that the final check for 0 cannot pass unless the server really took its
  // measurement.
  std::size_t bufferedWhileWaiting = 1;
  bool measured = false;  // the client's close_notify waits for this

  // The server reads in random sizes and sends each piece back as it comes,
  // a read and a write pending at the same time.
  auto server = [&]() -> net::awaitable<void> {
    LeanTlsStream stream = co_await acceptTls();
    co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
    Pipe pipe(io_);
    bool readerDone = false;
    // The lambda is passed without being called, so co_spawn keeps the closure alive while its
    // coroutine runs. It uses the server's locals by reference, so the server must not return
    // before this reader is done.
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          std::mt19937 random(2);
          std::size_t got = 0;
          while (got < kTotal) {
            // Sizes run from 1 to 71,680 bytes. A TLS record carries at most 16,384, so some reads
            // take only part of a record and others have room for several.
            std::vector<unsigned char> chunk(1 + random() % (70 * 1024));
            const std::size_t n =
                co_await stream.async_read_some(net::buffer(chunk), net::use_awaitable);
            // A read may return less than the buffer holds; only the bytes that arrived may be
            // echoed and counted.
            chunk.resize(n);
            got += n;
            pipe.push(std::move(chunk));
          }
          readerDone = true;
        },
        net::detached);
    // The echo awaits each write before it pops the next chunk, which keeps the bytes in order and
    // the chunk alive while it is sent. The last chunk is pushed just before readerDone is set,
    // with no suspension between, so the flag holds once this loop ends.
    std::size_t echoed = 0;
    while (echoed < kTotal) {
      auto chunk = co_await pipe.pop();
      co_await net::async_write(stream, net::buffer(chunk), net::use_awaitable);
      echoed += chunk.size();
    }
    EXPECT_TRUE(readerDone);
    // Everything is through: a read that now waits holds no buffer.
    unsigned char byte = 0;
    // Started without co_await, because the client sends nothing more until measured is set:
    // waiting for this read here would block both sides.
    stream.async_read_some(net::buffer(&byte, 1), [](error_code, std::size_t) {});
    // The read starts on the connection's strand, queued before this.
    co_await net::post(io_, net::use_awaitable);
    bufferedWhileWaiting = stream.bufferedBytes();
    measured = true;
    co_await stream.async_shutdown(net::use_awaitable);
  };

  auto client = [&]() -> net::awaitable<void> {
    ClientStream stream = co_await connectTls();
    std::vector<unsigned char> received(kTotal);
    std::size_t got = 0;
    bool readDone = false;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          while (got < kTotal) {
            // Each read takes at most 50,000 bytes and the last is cut to what is missing, so the
            // writes into received never pass its end.
            got += co_await stream.async_read_some(
                net::buffer(received.data() + got, std::min<std::size_t>(kTotal - got, 50000)),
                net::use_awaitable);
          }
          readDone = true;
        },
        net::detached);
    std::mt19937 random(3);
    std::size_t put = 0;
    // Pieces average about 100 KiB, so 24 MiB takes some 245 of them and every sixteenth gives
    // about 15 key updates. SSL_key_update only schedules the change, which goes out with the
    // write that follows. It exists only in TLS 1.3, so this test must not pin an older version.
    int chunks = 0;
    while (put < kTotal) {
      const std::size_t size = std::min<std::size_t>(kTotal - put, 1 + random() % (200 * 1024));
      // Now and then the client's keys change and it asks the server's to:
      // the server's read has to send its own key update.
      if (++chunks % 16 == 0) SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED);
      co_await net::async_write(stream, net::buffer(sent.data() + put, size), net::use_awaitable);
      put += size;
    }
    // The shutdown must wait for the reader coroutine, which still uses the same stream, and for
    // the server's measurement. Each timer wait lets the other coroutines on this thread run.
    net::steady_timer poll(io_);
    while (!readDone || !measured) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(net::use_awaitable);
    }
    EXPECT_TRUE(received == sent);
    // This sends the client's close_notify and waits for the server's, so success shows that both
    // directions were closed in an orderly way.
    auto [ec] = co_await stream.async_shutdown(kTuple);
    EXPECT_FALSE(ec) << ec.message();
  };

  run(server(), client());
  EXPECT_EQ(bufferedWhileWaiting, 0u);
}

TEST_F(LeanTlsStreamTest, ServesEachProtocolVersionAClientMayOffer) {
  struct Case {
    const char* name;
    int version;
  };
  for (const Case& c : {Case{"TLS 1.2", TLS1_2_VERSION}, Case{"TLS 1.3", TLS1_3_VERSION}}) {
    SCOPED_TRACE(c.name);
    // Minimum and maximum set to the same version leave the client one to offer, so the version
    // the server reports must be that one.
    SSL_CTX_set_min_proto_version(client_.native_handle(), c.version);
    SSL_CTX_set_max_proto_version(client_.native_handle(), c.version);
    int served = 0;
    std::string answer;

    auto server = [&]() -> net::awaitable<void> {
      LeanTlsStream stream = co_await acceptTls();
      co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
      served = SSL_version(stream.native_handle());
      // The lengths are fixed by the texts: "question" has 8 bytes, " answered" has 9, and the
      // client waits for 17. async_read returns only when its buffer is full, so a wrong length
      // would hang or cut the text.
      std::string question(8, '\0');
      co_await net::async_read(stream, net::buffer(question), net::use_awaitable);
      co_await net::async_write(stream, net::buffer(question + " answered"), net::use_awaitable);
      co_await stream.async_shutdown(net::use_awaitable);
    };
    auto client = [&]() -> net::awaitable<void> {
      ClientStream stream = co_await connectTls();
      co_await net::async_write(stream, net::buffer(std::string("question")), net::use_awaitable);
      answer.resize(17);
      co_await net::async_read(stream, net::buffer(answer), net::use_awaitable);
      co_await stream.async_shutdown(net::use_awaitable);
    };

    run(server(), client());
    // Running out of work leaves the context stopped. Without the restart, run() in the next round
    // would return at once with no coroutine finished.
    io_.restart();
    EXPECT_EQ(served, c.version);
    EXPECT_EQ(answer, "question answered");
  }
}

TEST_F(LeanTlsStreamTest, CarriesWebSocketMessagesAndTheCloseFromEitherSide) {
  struct Case {
    const char* name;
    bool serverCloses;
  };
  for (const Case& c : {Case{"client closes", false}, Case{"server closes", true}}) {
    SCOPED_TRACE(c.name);
    // 8 MiB, far more than one TLS record holds, so the message crosses many records each way. It
    // stays below the 16 MiB limit that both sides set for reading.
    const auto big = randomBytes(8u << 20, 4);
    error_code serverEnd, clientEnd;

    auto server = [&]() -> net::awaitable<void> {
      websocket::stream<LeanTlsStream> ws(co_await acceptTls());
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
      ws.read_message_max(16u << 20);
      co_await ws.async_accept(net::use_awaitable);
      // Two echoes, first the text and then the binary message; each reply takes the kind of the
      // message just read.
      for (int i = 0; i < 2; ++i) {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, net::use_awaitable);
        ws.text(ws.got_text());
        co_await ws.async_write(buffer.data(), net::use_awaitable);
      }
      if (c.serverCloses) {
        // async_close sends a close frame and waits for the other side's. That side must therefore
        // be in a read, which answers the frame and then reports the close.
        std::tie(serverEnd) = co_await ws.async_close(websocket::close_code::normal, kTuple);
      } else {
        beast::flat_buffer buffer;
        std::tie(serverEnd, std::ignore) = co_await ws.async_read(buffer, kTuple);
      }
    };

    auto client = [&]() -> net::awaitable<void> {
      websocket::stream<ClientStream> ws(co_await connectTls());
      ws.read_message_max(16u << 20);
      co_await ws.async_handshake("127.0.0.1", "/ws", net::use_awaitable);
      beast::flat_buffer buffer;
      ws.text(true);
      co_await ws.async_write(net::buffer(std::string("hello over lean TLS")), net::use_awaitable);
      co_await ws.async_read(buffer, net::use_awaitable);
      EXPECT_TRUE(ws.got_text());
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello over lean TLS");
      // async_read appends to the buffer, so the first echo has to be removed before the second is
      // compared.
      buffer.clear();
      ws.binary(true);
      co_await ws.async_write(net::buffer(big), net::use_awaitable);
      co_await ws.async_read(buffer, net::use_awaitable);
      EXPECT_TRUE(ws.got_binary());
      // A flat_buffer holds its content in one contiguous piece, so a single pointer reaches all
      // of it. The sizes are compared first to keep std::equal within the echo.
      const auto* echoed = static_cast<const unsigned char*>(buffer.data().data());
      EXPECT_TRUE(buffer.size() == big.size() && std::equal(big.begin(), big.end(), echoed));
      if (c.serverCloses) {
        buffer.clear();
        std::tie(clientEnd, std::ignore) = co_await ws.async_read(buffer, kTuple);
      } else {
        std::tie(clientEnd) = co_await ws.async_close(websocket::close_code::normal, kTuple);
      }
    };

    run(server(), client());
    io_.restart();
    // The side that closes gets no error; the other's read ends with "closed".
    EXPECT_EQ(c.serverCloses ? serverEnd : clientEnd, error_code{})
        << (c.serverCloses ? serverEnd : clientEnd).message();
    EXPECT_EQ(c.serverCloses ? clientEnd : serverEnd, websocket::error::closed)
        << (c.serverCloses ? clientEnd : serverEnd).message();
  }
}

TEST_F(LeanTlsStreamTest, ClientHangingUpMidMessageEndsTheServersRead) {
  struct Case {
    const char* name;
    // What the client sends through TLS, then raw, before closing its socket.
    std::size_t webSocketBytes;
    std::string raw;
  };
  // The raw bytes are a record header announcing 0x4000, or 16,384, bytes of application data,
  // followed by only 7. The length 12 is given because the header contains a zero byte, at which a
  // plain C string would end.
  const Case cases[] = {
      {"inside a WebSocket message", 3u << 20, ""},
      {"inside a TLS record", 0, std::string("\x17\x03\x03\x40\x00partial", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_code serverEnd;

    auto server = [&]() -> net::awaitable<void> {
      websocket::stream<LeanTlsStream> ws(co_await acceptTls());
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
      co_await ws.async_accept(net::use_awaitable);
      beast::flat_buffer buffer;
      std::tie(serverEnd, std::ignore) = co_await ws.async_read(buffer, kTuple);
    };

    auto client = [&]() -> net::awaitable<void> {
      websocket::stream<ClientStream> ws(co_await connectTls());
      co_await ws.async_handshake("127.0.0.1", "/ws", net::use_awaitable);
      if (c.webSocketBytes > 0) {
        // The first part of a message twice as long.
        ws.binary(true);
        const auto part = randomBytes(c.webSocketBytes, 5);
        // The false marks the frame as not the last of its message, so the server's read goes on
        // waiting for the rest.
        co_await ws.async_write_some(false, net::buffer(part), net::use_awaitable);
      }
      // Writing to the lowest layer bypasses both WebSocket and TLS. Closing there sends neither a
      // close frame nor a close_notify.
      auto& socket = beast::get_lowest_layer(ws).socket();
      if (!c.raw.empty()) co_await net::async_write(socket, net::buffer(c.raw), net::use_awaitable);
      socket.close();
    };

    run(server(), client());
    io_.restart();
    // An end of the connection without close_notify is reported as truncation. A socket closed
    // with received bytes still unread may send a reset instead, so either error is right.
    EXPECT_TRUE(serverEnd == ssl::error::stream_truncated ||
                serverEnd == net::error::connection_reset)
        << serverEnd.message();
  }
}

// Connections on four threads at once, each with its server and its client
// on strands of their own: handshakes and records of several connections
// run side by side, and every byte comes back as it was sent.
TEST_F(LeanTlsStreamTest, ManyConnectionsOnFourThreadsEchoEveryByteBothWays) {
  using namespace net::experimental::awaitable_operators;
  constexpr int kConnections = 8;
  constexpr int kThreads = 4;
  constexpr std::size_t kBytes = 1u << 20;

  // done may run on any of the four threads, so the messages are gathered under a lock and
  // reported after the threads have been joined.
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::atomic<int> finished = 0;
  auto done = [&](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::lock_guard lock(failuresMutex);
        failures.emplace_back(e.what());
      }
    }
    ++finished;
  };

  // The server echoes what it reads until the client's close_notify.
  auto serveOne = [&](LeanTlsStream stream) -> net::awaitable<void> {
    co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
    std::vector<unsigned char> chunk(48 * 1024);
    for (;;) {
      // eof means that the client's close_notify arrived, the one proper end here; a connection
      // cut short gives another error and is thrown.
      auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), kTuple);
      if (ec == net::error::eof) break;
      if (ec) throw boost::system::system_error(ec, "server read");
      co_await net::async_write(stream, net::buffer(chunk.data(), n), net::use_awaitable);
    }
    co_await stream.async_shutdown(net::use_awaitable);
  };
  auto acceptAll = [&]() -> net::awaitable<void> {
    // The stream is moved into its server's coroutine, so the next accept starts without waiting
    // for that connection to finish.
    for (int i = 0; i < kConnections; ++i) {
      LeanTlsStream stream = co_await acceptTls();
      net::co_spawn(net::make_strand(io_), serveOne(std::move(stream)), done);
    }
  };

  std::atomic<int> exact = 0;
  auto client = [&](int index) -> net::awaitable<void> {
    // Each connection gets data of its own through its seed, so bytes that strayed between
    // connections would show up as a mismatch.
    const auto sent = randomBytes(kBytes, 100 + static_cast<std::uint32_t>(index));
    ClientStream stream = co_await connectTls();
    std::vector<unsigned char> received(kBytes);
    auto writeAll = [&]() -> net::awaitable<void> {
      std::mt19937 random(200 + static_cast<std::uint32_t>(index));
      for (std::size_t put = 0; put < kBytes;) {
        const std::size_t size = std::min<std::size_t>(kBytes - put, 1 + random() % (40 * 1024));
        co_await net::async_write(stream, net::buffer(sent.data() + put, size),
                                  net::use_awaitable);
        put += size;
      }
    };
    auto readAll = [&]() -> net::awaitable<void> {
      co_await net::async_read(stream, net::buffer(received), net::use_awaitable);
    };
    // Writing and reading must overlap: the server stops reading while it writes an echo, so a
    // client that wrote everything first could leave both sides stuck on full socket buffers. The
    // operator waits for both and cancels the other if one fails.
    co_await (writeAll() && readAll());
    if (received == sent) ++exact;
    co_await stream.async_shutdown(net::use_awaitable);
  };

  net::co_spawn(net::make_strand(io_), acceptAll(), done);
  for (int i = 0; i < kConnections; ++i) net::co_spawn(net::make_strand(io_), client(i), done);
  std::vector<std::jthread> threads;
  // Three extra threads, with the calling thread as the fourth. The coroutines are spawned before,
  // so no thread finds the context without work and leaves early.
  for (int i = 1; i < kThreads; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  // Destroying the jthreads joins them. Only then may failures be read without the lock.
  threads.clear();

  for (const auto& failure : failures) ADD_FAILURE() << failure;
  // 17 in all: the accepting coroutine, eight servers and eight clients.
  EXPECT_EQ(finished, 1 + 2 * kConnections);
  EXPECT_EQ(exact, kConnections);
}

// The alert OpenSSL writes while reading goes out before the read fails.
TEST_F(LeanTlsStreamTest, ForgedRecordFailsTheReadAndIsAnsweredWithAnAlert) {
  // TLS 1.2 shows an alert's record type on the wire (1.3 hides it).
  SSL_CTX_set_max_proto_version(client_.native_handle(), TLS1_2_VERSION);
  error_code readEnd;
  std::string afterForgery;

  auto server = [&]() -> net::awaitable<void> {
    LeanTlsStream stream = co_await acceptTls();
    co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
    std::array<char, 64> bytes;
    std::tie(readEnd, std::ignore) = co_await stream.async_read_some(net::buffer(bytes), kTuple);
  };
  auto client = [&]() -> net::awaitable<void> {
    ClientStream stream = co_await connectTls();
    auto& socket = beast::get_lowest_layer(stream).socket();
    // A well-formed header for 0x30, or 48, bytes of application data, then 48 bytes of noise. The
    // record is complete, so the server does not wait for more but fails to authenticate it.
    std::string forged("\x17\x03\x03\x00\x30", 5);
    const auto noise = randomBytes(0x30, 6);
    forged.append(noise.begin(), noise.end());
    co_await net::async_write(socket, net::buffer(forged), net::use_awaitable);
    std::array<char, 256> bytes;
    // Reads the raw socket, past the client's TLS layer, so that the record type stays visible.
    // The loop ends when the server's stream is gone and the connection closes.
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(bytes), kTuple);
      afterForgery.append(bytes.data(), n);
      if (ec) break;
    }
  };

  run(server(), client());
  // The category shows that OpenSSL rejected the record, as opposed to the connection ending or
  // the socket failing.
  EXPECT_EQ(readEnd.category(), net::error::get_ssl_category()) << readEnd.message();
  ASSERT_FALSE(afterForgery.empty());
  EXPECT_EQ(afterForgery[0], '\x15');  // an alert record
}

TEST_F(LeanTlsStreamTest, ClientNotSpeakingTlsFailsTheHandshake) {
  struct Case {
    const char* name;
    std::string bytes;
    bool sslError;  // OpenSSL refuses the bytes, rather than the stream ending
  };
  const Case cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"random bytes", std::string(256, '\x5a'), true},
      {"nothing, then the end", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error_code handshake;

    auto server = [&]() -> net::awaitable<void> {
      LeanTlsStream stream = co_await acceptTls();
      std::tie(handshake) = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    };
    auto client = [&]() -> net::awaitable<void> {
      tcp::socket socket(io_);
      co_await socket.async_connect(acceptor_.local_endpoint(), net::use_awaitable);
      if (!c.bytes.empty()) {
        co_await net::async_write(socket, net::buffer(c.bytes), net::use_awaitable);
      }
      // Closes only the sending direction: the server sees the end of the stream after these
      // bytes, while the client can still receive its answer.
      socket.shutdown(tcp::socket::shutdown_send);
      // Whatever the server answers (an alert), until it closes.
      std::vector<char> sink(4096);
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), kTuple);
        if (ec) break;
      }
    };

    run(server(), client());
    io_.restart();
    ASSERT_TRUE(handshake);
    if (c.sslError) {
      EXPECT_EQ(handshake.category(), net::error::get_ssl_category()) << handshake.message();
    } else {
      // With no bytes at all there is nothing for OpenSSL to refuse; the missing close_notify
      // makes the end count as truncation.
      EXPECT_EQ(handshake, ssl::error::stream_truncated) << handshake.message();
    }
  }
}

TEST_F(LeanTlsStreamTest, DestroyingTheStreamEndsItsPendingOperations) {
  error_code readEnd;
  bool readFinished = false;

  auto server = [&]() -> net::awaitable<void> {
    {
      // The inner block ends the stream's life while its read is still pending.
      LeanTlsStream stream = co_await acceptTls();
      co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
      // The handler holds a share of the buffer, so the memory outlives the block until the read
      // has ended.
      auto buffer = std::make_shared<std::array<char, 64>>();
      stream.async_read_some(net::buffer(*buffer), [&, buffer](error_code ec, std::size_t) {
        readEnd = ec;
        readFinished = true;
      });
    }
    co_return;
  };
  auto client = [&]() -> net::awaitable<void> {
    ClientStream stream = co_await connectTls();
    char byte;
    // The client sends nothing and keeps its socket open until the server's side goes away, so the
    // server's read can end neither by data nor by a hang-up.
    auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), kTuple);
    EXPECT_TRUE(ec);
  };

  run(server(), client());
  // Checked apart from the error, because a handler that was dropped without being called would
  // leave readEnd looking like success.
  EXPECT_TRUE(readFinished);
  EXPECT_EQ(readEnd, net::error::operation_aborted) << readEnd.message();
}

}  // namespace
}  // namespace relay
