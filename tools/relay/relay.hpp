#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "tools/relay/site.hpp"

// glimmerdock-relay: a WebSocket relay between desktops and phones. Desktops
// register receivers and pairing rooms; phones join pairing rooms and send
// photo frames to receivers. Everything lives in memory.
namespace relay {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string certFile;    // with keyFile: serve wss instead of ws
  std::string keyFile;
  // The largest message a sender may send (a photo frame); every other
  // connection is held to a small limit for control messages.
  std::size_t maxMessageBytes = std::size_t{1} << 30;
  // Outgoing bytes a connection may have waiting before senders into it
  // pause, or, for messages that cannot wait, before it is cut off.
  std::size_t maxBacklogBytes = std::size_t{16} << 20;
  // All bytes held for messages being read or waiting to be written, over
  // every connection together.
  std::size_t memoryBudget = std::size_t{256} << 20;
  std::size_t maxConnectionsPerAddress = 64;
  // A WebSocket connection that has not registered by then is dropped.
  std::chrono::milliseconds registerTimeout{10'000};
  // A connection quiet for keepAliveIdle is pinged, and dropped when nothing
  // comes back within keepAliveTimeout more.
  std::chrono::milliseconds keepAliveIdle{30'000};
  std::chrono::milliseconds keepAliveTimeout{15'000};
  // With trustProxy, the client address of a connection from one of
  // trustedProxies (loopback when the list is empty) is the right-most
  // X-Forwarded-For address.
  bool trustProxy = false;
  std::vector<std::string> trustedProxies;
  bool metrics = false;  // serve /metrics to every client not behind a trusted proxy
  // With natsUrls, the relay is one node of a cluster that shares its
  // receivers, pairing rooms and frames through these NATS servers. The node
  // ID is random at each start unless given.
  std::vector<std::string> natsUrls;
  std::string nodeId;
  // Threads that serve connections: the routing of every message on one
  // strand, the TLS work of each connection on a strand of its own, spread
  // over all of them. 0: one per processor.
  std::size_t threads = 0;
  bool help = false;
  bool version = false;
};

// Reads the command line (without the program name).
base::Result<Options> parseOptions(std::span<const std::string_view> args);

std::string usage();
// "glimmerdock-relay VERSION".
std::string versionLine();

// Listens, prints the URL it serves as the first line of standard output and
// serves until SIGINT or SIGTERM: WebSockets on any path, and the phone web
// app's files over plain HTTP(S). Gives the process's exit status.
int run(const Options& options, SiteFiles siteFiles);

}  // namespace relay
