#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "tools/relay/cluster_routes.hpp"
#include "tools/relay/hub.hpp"
#include "tools/relay/proxy_header_reader.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/http_session.hpp"

namespace relay {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A failing accept (out of file descriptors, say) is retried after a pause
// rather than in a tight loop.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Descriptors kept free beside the connections' own: the listener, the event
// loop's, the signals', standard streams, and a certificate being reloaded.
constexpr std::size_t kSpareDescriptors = 32;

// The most file descriptors the process may hold.
std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

base::Result<net::ssl::context> makeTlsContext(const Options& options) {
  net::ssl::context tls(net::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                      net::ssl::context::no_tlsv1_1,
                  ec);
  if (ec) return base::fail("tls options: " + ec.message());
  tls.use_certificate_chain_file(options.certFile, ec);
  if (ec) return base::fail("certificate " + options.certFile + ": " + ec.message());
  tls.use_private_key_file(options.keyFile, net::ssl::context::pem, ec);
  if (ec) return base::fail("key " + options.keyFile + ": " + ec.message());
  return tls;
}

base::Result<tcp::endpoint> resolveListen(net::io_context& io, const Options& options) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results =
      resolver.resolve(options.host, std::to_string(options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::fail("resolve " + options.host + ": " + ec.message());
  if (results.empty()) return base::fail("resolve " + options.host + ": no address");
  return results.begin()->endpoint();
}

base::Status listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  const std::string where = "listen " + endpoint.address().to_string() + " port " +
                            std::to_string(endpoint.port()) + ": ";
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(where + ec.message());
  return {};
}

std::string peerText(const net::ip::address& address, std::uint16_t port) {
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(port);
}

std::string urlOf(const Options& options, std::uint16_t port) {
  const bool ipv6 = options.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + options.host + "]" : options.host;
  return std::string(options.certFile.empty() ? "ws://" : "wss://") + host + ":" +
         std::to_string(port) + "/ws";
}

std::string appUrlOf(const Options& options, std::uint16_t port) {
  const bool ipv6 = options.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + options.host + "]" : options.host;
  return std::string(options.certFile.empty() ? "http://" : "https://") + host + ":" +
         std::to_string(port) + "/";
}

struct Listener {
  tcp::acceptor& acceptor;
  net::steady_timer retryTimer;
  // Replaced on SIGHUP; connections keep the one they started with.
  std::shared_ptr<net::ssl::context> tls;
  Hub& hub;
  Limits limits;
  const Site& site;
  bool metricsForDirectClients;
  bool trustProxy;
  std::vector<net::ip::address> trustedProxies;  // empty: loopback
  std::size_t descriptors = descriptorLimit();
  ProxyHeaderReads proxyHeaders{};

  bool trusted(const net::ip::address& peer) const {
    if (!trustProxy) return false;
    if (trustedProxies.empty()) return peer.is_loopback();
    return std::find(trustedProxies.begin(), trustedProxies.end(), peer) != trustedProxies.end();
  }

  // Near the descriptor limit, connections still in their HTTP phase give
  // way, the longest idle first, so that the relay goes on accepting.
  void makeRoom() {
    while (hub.connectionCount() + kSpareDescriptors >= descriptors &&
           hub.httpConnections().closeLongestIdle()) {
    }
  }

  // The acceptor is on the routing strand, and so is every socket it gives.
  void acceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      const bool outOfDescriptors = ec == net::error::no_descriptors ||
                                    ec == boost::system::errc::too_many_files_open_in_system;
      if (outOfDescriptors && hub.httpConnections().closeLongestIdle()) {
        acceptNext();
        return;
      }
      if (ec) {
        base::logLine("glimmerdock-relay: accept: " + ec.message());
        retryTimer.expires_after(kAcceptRetryDelay);
        retryTimer.async_wait([this](boost::system::error_code waitError) {
          if (!waitError) acceptNext();
        });
        return;
      }
      // Accept the next one first, so nothing that goes wrong with this
      // connection stops the relay from taking others.
      acceptNext();
      makeRoom();
      boost::system::error_code ec2;
      socket.set_option(tcp::no_delay(true), ec2);
      const auto endpoint = socket.remote_endpoint(ec2);
      if (ec2) return;
      const auto peer = normalAddress(endpoint.address());
      if (!trusted(peer)) {
        startSession(std::move(socket), peer, endpoint.port(), std::nullopt);
        return;
      }
      // A trusted proxy may name its client in a PROXY header before the
      // connection's own bytes; only its headers are believed.
      proxyHeaders.read(std::move(socket), [this, peer, port = endpoint.port()](
                                               tcp::socket proxied, ProxyHeaderOutcome header) {
        if (!header) {
          base::logLine("glimmerdock-relay: connection from " + peerText(peer, port) +
                        " (proxy) ended: " + header.error());
          return;
        }
        startSession(std::move(proxied), peer, port, header->client);
      });
    });
  }

  // `client`: the one a PROXY header named. A trusted proxy without one
  // names its clients in X-Forwarded-For, and they are counted once a
  // request has been read.
  void startSession(tcp::socket socket, const net::ip::address& peer, std::uint16_t port,
                    const std::optional<ProxiedClient>& client) {
    const bool viaProxy = trusted(peer);
    const bool forwarded = viaProxy && !client;
    const auto counted = client ? normalAddress(client->address) : peer;
    if (!forwarded && !hub.admit(counted.to_string())) {
      hub.countDrop(DropReason::kAddressLimit);
      const std::string name =
          client ? peerText(counted, client->port) + " via " + peerText(peer, port)
                 : peerText(peer, port);
      base::logLine("glimmerdock-relay: connection from " + name +
                    " (http) ended: too many connections from this address");
      return;
    }
    // A PROXY header's client went through a proxy: /metrics is not theirs.
    const HttpPolicy policy = client ? HttpPolicy{false, false, false}
                                     : HttpPolicy{metricsForDirectClients, viaProxy,
                                                  peer.is_loopback()};
    const auto begin = [&](auto session) {
      if (client) session->setProxiedClient(client->address, client->port);
      session->start();
    };
    if (tls) {
      begin(std::make_shared<TlsHttpSession>(std::move(socket), tls, hub, limits, site, policy,
                                             !forwarded));
    } else {
      begin(std::make_shared<PlainHttpSession>(std::move(socket), hub, limits, site, policy,
                                               !forwarded));
    }
  }
};

std::size_t threadCount(const Options& options) {
  if (options.threads > 0) return options.threads;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Runs `io` until it is stopped; a handler that throws (an allocation that
// failed, say) loses its own connection at worst, and the relay serves on.
void serve(net::io_context& io, const std::atomic<bool>& stopping) {
  for (;;) {
    try {
      io.run();
      if (stopping) return;
    } catch (const std::exception& e) {
      base::logLine(std::string("glimmerdock-relay: ") + e.what());
    }
  }
}

}  // namespace

int run(const Options& options, SiteFiles siteFiles) {
  const std::size_t threads = threadCount(options);
  net::io_context io(static_cast<int>(threads));
  // Everything but the TLS of connections runs here, one handler at a time:
  // the listener and every socket it accepts, the hub and the sessions, the
  // cluster's messages, timers and signals. Each TLS connection's handshake
  // and records run on a strand of its own (lean_tls_stream.hpp), so on any
  // of the threads at once.
  const auto routing = net::make_strand(io);

  std::shared_ptr<net::ssl::context> tls;
  if (!options.certFile.empty()) {
    auto context = makeTlsContext(options);
    if (!context) {
      base::logLine("glimmerdock-relay: " + context.error().message);
      return 1;
    }
    tls = std::make_shared<net::ssl::context>(std::move(*context));
  }

  auto endpoint = resolveListen(io, options);
  if (!endpoint) {
    base::logLine("glimmerdock-relay: " + endpoint.error().message);
    return 1;
  }
  tcp::acceptor acceptor(routing);
  if (auto status = listen(acceptor, *endpoint); !status) {
    base::logLine("glimmerdock-relay: " + status.error().message);
    return 1;
  }

  // Browsers count plain HTTP on loopback as secure, so only there may the
  // app speak ws: to its own relay.
  const bool plainLoopback = !tls && acceptor.local_endpoint().address().is_loopback();
  const Site site{std::move(siteFiles), securityPolicy(plainLoopback)};

  Hub hub(routing, options.memoryBudget, options.maxConnectionsPerAddress);
  // A node of a cluster starts while NATS is down, and reports unhealthy
  // until it connects.
  std::shared_ptr<ClusterRoutes> cluster;
  if (!options.natsUrls.empty()) {
    auto started = ClusterRoutes::start(routing, hub,
                                        ClusterConfig{options.natsUrls, options.nodeId});
    if (!started) {
      base::logLine("glimmerdock-relay: " + started.error().message);
      return 1;
    }
    cluster = *started;
    hub.attachCluster(cluster);
  }
  std::vector<net::ip::address> trustedProxies;
  for (const std::string& proxy : options.trustedProxies) {
    trustedProxies.push_back(normalAddress(net::ip::make_address(proxy)));
  }
  Listener listener{
      acceptor,
      net::steady_timer(routing),
      tls,
      hub,
      Limits{options.maxMessageBytes, options.maxBacklogBytes, options.registerTimeout,
             options.keepAliveIdle, options.keepAliveTimeout},
      site,
      options.metrics,
      options.trustProxy,
      std::move(trustedProxies)};
  listener.acceptNext();

  std::atomic<bool> stopping = false;
  net::signal_set stopSignals(routing, SIGINT, SIGTERM);
  net::signal_set reloadSignal(routing, SIGHUP);
  stopSignals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    stopping = true;
    io.stop();
  });
  // A renewed certificate is read on SIGHUP; connections open on the old
  // one stay, new ones get the new one. One that cannot be read leaves the
  // old in place.
  std::function<void()> awaitReload = [&] {
    reloadSignal.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      if (!options.certFile.empty()) {
        auto context = makeTlsContext(options);
        if (context) {
          listener.tls = std::make_shared<net::ssl::context>(std::move(*context));
          base::logLine("glimmerdock-relay: reloaded certificate " + options.certFile);
        } else {
          base::logLine("glimmerdock-relay: reload failed, keeping the old certificate: " +
                        context.error().message);
        }
      }
      awaitReload();
    });
  };
  awaitReload();

  const std::uint16_t port = acceptor.local_endpoint().port();
  std::cout << urlOf(options, port) << std::endl;
  if (site.files.empty()) {
    base::logLine("glimmerdock-relay: built without the phone web app; serving WebSockets only");
  } else {
    base::logLine("glimmerdock-relay: phone web app at " + appUrlOf(options, port));
  }

  std::vector<std::jthread> workers;
  for (std::size_t i = 1; i < threads; ++i) {
    workers.emplace_back([&] { serve(io, stopping); });
  }
  serve(io, stopping);
  // The workers are joined: from here on only this thread runs, so the hub
  // and the sessions are touched below from outside their strand, and the
  // last run runs all they post, on the routing strand and on connections'
  // strands alike, here.
  workers.clear();
  // Every connection lets go of what it holds while the hub still lives.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  listener.retryTimer.cancel();
  listener.proxyHeaders.cancelAll();
  stopSignals.cancel(ignored);
  reloadSignal.cancel(ignored);
  hub.shutDown();
  // The IDs held here stay in the registry, as when a node dies: other
  // nodes take them at once, finding nobody answering for this node. Its
  // timers stop with it, so that what is left below runs out.
  if (cluster) cluster->stop();
  io.restart();
  io.run();
  return 0;
}

}  // namespace relay
