// Relays behind HAProxy, run with the example configuration in
// tools/relay/haproxy.cfg: each client keeps its own address through the
// PROXY header, and the health check takes a stopped relay out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"

extern char** environ;

namespace relaytest {
namespace {

using testsupport::TestCertificates;

using namespace std::chrono_literals;

const std::filesystem::path kExample = std::filesystem::path(GLIMMERDOCK_SOURCE_DIR) /
                                       "tools/relay/haproxy.cfg";

// Polls `done` until it holds; HAProxy and the relays decide when, the test
// only waits. False when it never does.
bool pollUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the example has no \"" + from + "\"");
  return text.replace(at, from.size(), to);
}

// The example with this test's ports: its frontend on `port`, its first
// server lines aimed at `relays`, the others left out. `proxyHeaders` false
// takes send-proxy-v2 and check-send-proxy out, as for a relay that is not
// told to trust HAProxy. Checks come every 100 ms instead of every 2 s,
// HAProxy takes at most 1,000 connections, and
// a statistics page on `statsPort` shows what HAProxy thinks of each server.
std::string configFor(std::uint16_t port, const std::vector<std::uint16_t>& relays,
                      bool proxyHeaders, std::uint16_t statsPort) {
  std::string config = replaced(testsupport::readFile(kExample), "bind :443",
                                "bind 127.0.0.1:" + std::to_string(port));
  config = replaced(config, " inter 2s ", " inter 100ms ");
  // Checks come often but may take their time on a loaded machine: without
  // a check timeout HAProxy would give each only the 100 ms interval.
  config = replaced(config, "timeout connect 5s", "timeout connect 5s\n    timeout check 5s");
  // The example's connection count needs descriptors a test may not have.
  config = replaced(config, "maxconn 100000", "maxconn 1000");
  if (!proxyHeaders) config = replaced(config, " send-proxy-v2 check-send-proxy", "");
  std::istringstream lines(config);
  std::string result;
  std::size_t servers = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    server ")) {
      if (servers == relays.size()) continue;
      const std::size_t address = line.rfind(' ') + 1;
      line = line.substr(0, address) + "127.0.0.1:" + std::to_string(relays[servers++]);
    }
    result += line + "\n";
  }
  if (servers != relays.size()) throw std::runtime_error("the example has too few servers");
  return result + "\nfrontend stats\n    mode http\n    bind 127.0.0.1:" +
         std::to_string(statsPort) + "\n    stats enable\n    stats uri /stats\n";
}

// `haproxy -f CONFIG -db` in the foreground, its log in the temporary folder.
class HAProxy {
 public:
  HAProxy(const std::vector<std::uint16_t>& relays, bool proxyHeaders) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = testsupport::freeLoopbackPort();
      statsPort_ = testsupport::freeLoopbackPort();
      testsupport::writeFile(dir_ / "haproxy.cfg",
                             configFor(port_, relays, proxyHeaders, statsPort_));
      start();
    }
    if (pid_ < 0) {
      throw std::runtime_error("haproxy did not start: " +
                               testsupport::readFile(dir_ / "haproxy.log"));
    }
  }
  ~HAProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  HAProxy(const HAProxy&) = delete;
  HAProxy& operator=(const HAProxy&) = delete;

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // One field of each server's line on the statistics page, by server name.
  std::map<std::string, std::string> serverField(const std::string& field) const {
    std::istringstream lines(dechunked(bodyOf(statsPage())));
    std::string header;
    std::getline(lines, header);
    const auto columns = split(header.substr(header.find(' ') + 1));
    std::size_t name = columns.size();
    std::size_t wanted = columns.size();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "svname") name = i;
      if (columns[i] == field) wanted = i;
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(lines, line);) {
      const auto cells = split(line);
      if (cells.empty() || cells[0] != "relays" || cells.size() <= std::max(name, wanted)) continue;
      if (cells[name] == "BACKEND") continue;
      values[cells[name]] = cells[wanted];
    }
    return values;
  }

  // The statistics page as CSV. The sending side stays open: HAProxy takes
  // a client that closes it for one that has gone.
  std::string statsPage() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(statsPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /stats;csv HTTP/1.1\r\nHost: haproxy\r\nConnection: close\r\n\r\n";
    std::string page;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        page.append(chunk, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return page;
  }

  std::string log() const { return testsupport::readFile(dir_ / "haproxy.log"); }

 private:
  // A chunked body's bytes.
  static std::string dechunked(const std::string& body) {
    std::string bytes;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t lineEnd = body.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
      if (size == 0) break;
      bytes += body.substr(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
    }
    return bytes;
  }

  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
    return cells;
  }

  void start() {
    const std::string config = (dir_ / "haproxy.cfg").string();
    const std::string log = (dir_ / "haproxy.log").string();
    std::vector<std::string> args{"haproxy", "-f", config, "-db"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "haproxy", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) throw std::runtime_error("cannot start haproxy (scripts/setup.sh installs it)");
    // Ready once both its ports accept; gone when it could not bind one.
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      if (testsupport::acceptsOnLoopback(port_) && testsupport::acceptsOnLoopback(statsPort_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t statsPort_ = 0;
};

// Until every server has passed its health check: GET /healthz over TLS,
// after a PROXY header when the configuration sends one.
bool allHealthy(const HAProxy& haproxy, std::size_t servers) {
  return pollUntil([&] {
    const auto checks = haproxy.serverField("check_status");
    std::size_t passed = 0;
    for (const auto& [name, status] : checks) passed += status == "L7OK";
    return passed == servers;
  });
}

std::vector<std::string> relayArgs(const TestCertificates& certificates,
                                   std::vector<std::string> extra) {
  std::vector<std::string> args{"--cert", certificates.localhost().certFile, "--key",
                                certificates.localhost().keyFile};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(RelayBehindHAProxy, EachClientIsCountedByItsOwnAddressOnlyWithProxyHeaders) {
  const TestCertificates certificates;
  {
    // The example as it is: one connection per client address, and a second
    // client is not the first.
    RelayProcess first(relayArgs(certificates, {"--trust-proxy", "--max-connections-per-address", "1"}));
    RelayProcess second(relayArgs(certificates, {"--trust-proxy", "--max-connections-per-address", "1"}));
    HAProxy haproxy({first.port(), second.port()}, true);
    ASSERT_TRUE(allHealthy(haproxy, 2)) << haproxy.statsPage() << haproxy.log();

    TestClient a(haproxy.url(), certificates.caFile(), {}, "127.0.0.2");
    TestClient b(haproxy.url(), certificates.caFile(), {}, "127.0.0.3");
    a.sync();
    b.sync();
    // The same client again lands on the same node, which counts it.
    EXPECT_THROW(TestClient(haproxy.url(), certificates.caFile(), {}, "127.0.0.2"),
                 std::runtime_error);
    a.close();
    b.close();
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
  }
  {
    // Without PROXY headers the relay sees only HAProxy: two clients are one.
    RelayProcess relay(relayArgs(certificates, {"--max-connections-per-address", "1"}));
    HAProxy haproxy({relay.port()}, false);
    ASSERT_TRUE(allHealthy(haproxy, 1)) << haproxy.log();

    // HAProxy's own health checks come from that address too and may hold
    // its one connection for a moment: the first client tries again.
    std::optional<TestClient> a;
    for (int attempt = 0; attempt < 50 && !a; ++attempt) {
      try {
        a.emplace(haproxy.url(), certificates.caFile(),
                  std::vector<std::pair<std::string, std::string>>{}, "127.0.0.2");
        a->sync();
      } catch (const std::runtime_error&) {
        a.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(a) << haproxy.log();
    EXPECT_THROW(TestClient(haproxy.url(), certificates.caFile(), {}, "127.0.0.3"),
                 std::runtime_error);
    a->close();
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST(RelayBehindHAProxy, TheHealthCheckTakesAStoppedRelayOut) {
  const TestCertificates certificates;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  relays.push_back(std::make_unique<RelayProcess>(relayArgs(certificates, {"--trust-proxy"})));
  relays.push_back(std::make_unique<RelayProcess>(relayArgs(certificates, {"--trust-proxy"})));
  HAProxy haproxy({relays[0]->port(), relays[1]->port()}, true);
  ASSERT_TRUE(allHealthy(haproxy, 2)) << haproxy.statsPage() << haproxy.log();

  // The node this client's connections land on.
  std::string landed;
  {
    TestClient client(haproxy.url(), certificates.caFile(), {}, "127.0.0.4");
    client.sync();
    ASSERT_TRUE(pollUntil([&] {
      for (const auto& [name, sessions] : haproxy.serverField("scur")) {
        if (sessions == "1") landed = name;
      }
      return !landed.empty();
    }));
    client.close();
  }
  const std::size_t stopped = landed == "relay1" ? 0 : 1;
  const std::string other = stopped == 0 ? "relay2" : "relay1";
  EXPECT_EQ(relays[stopped]->stop(), 0);
  relays[stopped].reset();

  ASSERT_TRUE(pollUntil([&] { return haproxy.serverField("status")[landed] == "DOWN"; }))
      << haproxy.log();
  EXPECT_EQ(haproxy.serverField("status")[other], "UP");
  // The same client now lands on the other node.
  TestClient client(haproxy.url(), certificates.caFile(), {}, "127.0.0.4");
  client.sync();
  EXPECT_TRUE(pollUntil([&] { return haproxy.serverField("scur")[other] == "1"; }));
  client.close();
  EXPECT_EQ(relays[1 - stopped]->stop(), 0);
}

}  // namespace
}  // namespace relaytest
