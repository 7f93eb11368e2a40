// What an idle TLS connection costs a server with the relay's lean TLS stream
// (tools/relay/lean_tls_stream.hpp) against Beast's ssl_stream, in one run.
//
// BM_IdleTlsConnectionMemory: a server process of its own for each stream
// accepts 2,000 connections from a client process, completes the TLS
// handshake (and with "websocket" 1 the WebSocket upgrade), and leaves a read
// pending on each, as the relay does on a receiver that sends nothing. The
// growth of the server's VmRSS over its level after one such connection,
// divided by 2,000, is "lean_bytes_per_conn" and "asio_bytes_per_conn";
// "asio_over_lean" is their ratio and "lean_over_goal" the lean figure's share
// of the 16 KiB a relay receiver may cost. Kernel socket buffers are not in
// VmRSS. "load_1min" is the machine's load average at the end.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/support/process_stats.hpp"
#include "tests/support/test_certificates.hpp"
#include "tools/relay/lean_tls_stream.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

constexpr std::size_t kConnections = 2000;
constexpr std::size_t kDialsAtOnce = 32;
constexpr double kReceiverGoalBytes = 16 * 1024;

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

const testsupport::TestCertificates& certificates() {
  static testsupport::TestCertificates made;
  return made;
}

// The client process: dials `count` connections to `port` once told to, a
// few at a time, and holds them until it is killed.
[[noreturn]] void runClients(int commands, bool webSocket) {
  unsigned short port = 0;
  if (::read(commands, &port, sizeof port) != sizeof port) ::_exit(1);
  net::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  using Client = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  std::vector<std::unique_ptr<Client>> held;
  std::size_t next = 0, target = 0;
  auto dial = [&]() -> net::awaitable<void> {
    while (next < target) {
      ++next;
      auto client = std::make_unique<Client>(io, context);
      co_await beast::get_lowest_layer(*client).async_connect(
          {net::ip::make_address("127.0.0.1"), port}, net::use_awaitable);
      co_await client->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
      if (webSocket) co_await client->async_handshake("127.0.0.1", "/ws", net::use_awaitable);
      held.push_back(std::move(client));
    }
  };
  // One connection first, then the rest when the server has its baseline.
  for (std::size_t round : {std::size_t{1}, kConnections}) {
    char go = 0;
    if (round > 1 && ::read(commands, &go, 1) != 1) ::_exit(1);
    target += round;
    for (std::size_t i = 0; i < kDialsAtOnce; ++i) {
      net::co_spawn(io, dial(), [](std::exception_ptr failure) {
        if (failure) ::_exit(2);
      });
    }
    io.run();
    io.restart();
  }
  for (;;) ::pause();
}

// One accepted connection on the server, with a read pending on it.
template <class Stream, bool kWebSocket>
struct Connection {
  using Layer = std::conditional_t<kWebSocket, websocket::stream<Stream>, Stream>;
  Layer layer;
  beast::flat_buffer message;
  std::array<char, 64> bytes{};

  Connection(tcp::socket socket, ssl::context& context) : layer(std::move(socket), context) {}

  Stream& tls() {
    if constexpr (kWebSocket) {
      return layer.next_layer();
    } else {
      return layer;
    }
  }
};

// The server, in a process of its own: its VmRSS growth per idle connection.
template <class Stream, bool kWebSocket>
double serve(pid_t clients, int commands) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain_file(certificates().localhost().certFile);
  context.use_private_key_file(certificates().localhost().keyFile, ssl::context::pem);
  const unsigned short port = acceptor.local_endpoint().port();
  if (::write(commands, &port, sizeof port) != sizeof port) return -1;

  using Conn = Connection<Stream, kWebSocket>;
  std::vector<std::shared_ptr<Conn>> idle;
  std::size_t failed = 0;
  auto accept = [&]() -> net::awaitable<void> {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
      net::co_spawn(
          io,
          [&, socket = std::move(socket)]() mutable -> net::awaitable<void> {
            auto conn = std::make_shared<Conn>(std::move(socket), context);
            co_await conn->tls().async_handshake(ssl::stream_base::server, net::use_awaitable);
            if constexpr (kWebSocket) {
              co_await conn->layer.async_accept(net::use_awaitable);
              conn->layer.async_read(conn->message, [conn](beast::error_code, std::size_t) {});
            } else {
              conn->layer.async_read_some(net::buffer(conn->bytes),
                                          [conn](beast::error_code, std::size_t) {});
            }
            idle.push_back(conn);
          },
          [&](std::exception_ptr failure) {
            if (failure) ++failed;
          });
    }
  };
  net::co_spawn(io, accept(), net::detached);
  auto runUntil = [&](std::size_t count) {
    while (idle.size() + failed < count) io.run_one();
  };
  runUntil(1);
  const auto before = benchsupport::readProcessMemory(::getpid());
  const char go = 1;
  if (::write(commands, &go, 1) != 1) return -1;
  runUntil(1 + kConnections);
  const auto after = benchsupport::readProcessMemory(::getpid());
  ::kill(clients, SIGKILL);
  ::waitpid(clients, nullptr, 0);
  if (failed > 0 || !before || !after) return -1;
  return static_cast<double>(after->rssBytes - before->rssBytes) /
         static_cast<double>(kConnections);
}

// Runs serve<Stream> in a fresh process, with its clients in another, so that
// neither the other stream's freed memory nor the clients' is counted.
template <class Stream, bool kWebSocket>
double bytesPerConnection() {
  int result[2];
  if (::pipe(result) != 0) return -1;
  const pid_t server = ::fork();
  if (server == 0) {
    int commands[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, commands) != 0) ::_exit(1);
    const pid_t clients = ::fork();
    if (clients == 0) runClients(commands[1], kWebSocket);
    const double bytes = serve<Stream, kWebSocket>(clients, commands[0]);
    if (::write(result[1], &bytes, sizeof bytes) != sizeof bytes) ::_exit(1);
    ::_exit(0);
  }
  ::close(result[1]);
  double bytes = -1;
  if (::read(result[0], &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
  ::close(result[0]);
  ::waitpid(server, nullptr, 0);
  return bytes;
}

template <bool kWebSocket>
void measure(benchmark::State& state) {
  raiseOpenFileLimit();
  (void)certificates();
  double lean = 0, asio = 0;
  for (auto _ : state) {
    lean = bytesPerConnection<relay::LeanTlsStream, kWebSocket>();
    asio = bytesPerConnection<beast::ssl_stream<beast::tcp_stream>, kWebSocket>();
  }
  if (lean <= 0 || asio <= 0) return state.SkipWithError("a server or its clients failed");
  state.counters["connections"] = static_cast<double>(kConnections);
  state.counters["lean_bytes_per_conn"] = lean;
  state.counters["asio_bytes_per_conn"] = asio;
  state.counters["asio_over_lean"] = asio / lean;
  state.counters["lean_over_goal"] = lean / kReceiverGoalBytes;
  state.counters["load_1min"] = benchsupport::loadAverage();
}

void BM_IdleTlsConnectionMemory(benchmark::State& state) {
  if (state.range(0) != 0) {
    measure<true>(state);
  } else {
    measure<false>(state);
  }
}
BENCHMARK(BM_IdleTlsConnectionMemory)
    ->ArgName("websocket")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
