/*
 * Starts a NATS server and a set of relay processes that share it, and holds the caller back until
 * the nodes can serve. The constructor launches the nodes first and only then polls each one's
 * /healthz, over TLS or plain HTTP according to its URL. A test suite gets the number of nodes
 * from the environment.
 */
#include "tests/relay/relay_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/relay/test_client.hpp"

namespace relaytest {
namespace {

// Connection: close makes the server end the exchange, which is what ends the read loop in
// tlsHealthAnswer.
constexpr std::string_view kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// GET /healthz over TLS on loopback, trusting any certificate: all that is
// asked is whether the node is ready. Empty when the exchange fails.
std::string tlsHealthAnswer(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds for each send or receive, so a node that accepts but stays silent cannot hang the
  // poll.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A new client context does not verify the peer by default, so a self-signed certificate passes.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
      SSL_write(ssl, kHealthRequest.data(), static_cast<int>(kHealthRequest.size())) > 0) {
    char chunk[1024];
    for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  return answer;
}

std::string healthAnswer(const RelayProcess& node) {
  if (node.url().starts_with("wss://")) return tlsHealthAnswer(node.port());
  return httpGet(node.port(), "/healthz");
}

// A node serves only once it has reached NATS; until then /healthz says 503.
bool waitUntilHealthy(const RelayProcess& node) {
  // 600 pauses of 20 ms make 12 seconds, plus the time the requests take.
  for (int i = 0; i < 600; ++i) {
    if (healthAnswer(node).starts_with("HTTP/1.1 200")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::size_t clusterSizeFromEnvironment() {
  const char* value = std::getenv("GLIMMERDOCK_RELAY_CLUSTER");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const long size = std::strtol(value, &end, 10);
  // strtol stops at the first character it cannot use: "3x" leaves end at the x and is refused.
  if (*end != '\0' || size < 1) {
    throw std::runtime_error(std::string("GLIMMERDOCK_RELAY_CLUSTER is no node count: ") + value);
  }
  return static_cast<std::size_t>(size);
}

LocalRelayCluster::LocalRelayCluster(std::size_t size, const std::vector<std::string>& args) {
  nats_.start();
  for (std::size_t i = 0; i < size; ++i) {
    std::vector<std::string> nodeArgs = args;
    nodeArgs.insert(nodeArgs.end(), {"--nats", nats_.url(), "--node-id", "node-" + std::to_string(i)});
    nodes_.push_back(std::make_unique<RelayProcess>(nodeArgs));
  }
  for (std::size_t i = 0; i < size; ++i) {
    // A throw here destroys the members already built, so the nodes started so far are stopped
    // before NATS.
    if (!waitUntilHealthy(*nodes_[i])) {
      throw std::runtime_error("relay node-" + std::to_string(i) + " never became healthy");
    }
  }
}

std::vector<int> LocalRelayCluster::stop() {
  std::vector<int> statuses;
  for (auto& node : nodes_) statuses.push_back(node->stop());
  return statuses;
}

}  // namespace relaytest
