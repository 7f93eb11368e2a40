// The relay behind a reverse proxy: the READMEs' nginx example run with a
// real nginx, requests from a trusted proxy that do not name their client,
// and who may read /metrics.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_ports.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace relaytest {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSourceDir = GLIMMERDOCK_SOURCE_DIR;
// 64 characters in all: one c and 63 sevens.
const std::string kReceiverId = "c" + std::string(63, '7');

// The nginx example of a README: the text of its ```nginx fence.
std::string nginxExample(const std::filesystem::path& readme) {
  const std::string text = testsupport::readFile(readme);
  const std::size_t fence = text.find("```nginx\n");
  if (fence == std::string::npos)
    throw std::runtime_error("no nginx example in " + readme.string());
  // Nine characters are skipped: three backquotes, the word nginx and the newline.
  const std::size_t start = fence + 9;
  const std::size_t end = text.find("```", start);
  return text.substr(start, end - start);
}

// The block of `example` that starts with `opening` ("location / {"), up to
// its closing brace, with each line's leading blanks taken off.
std::string blockOf(const std::string& example, const std::string& opening) {
  const std::size_t start = example.find(opening);
  if (start == std::string::npos) throw std::runtime_error("no \"" + opening + "\" block");
  // The opening text holds the first brace, so depth reaches 1 there and returns to 0 only at the
  // brace that matches it. An inner block takes it to 2 and back to 1, which does not end the
  // search.
  int depth = 0;
  std::size_t end = start;
  for (; end < example.size(); ++end) {
    if (example[end] == '{') ++depth;
    if (example[end] == '}' && --depth == 0) break;
  }
  std::string block;
  std::istringstream lines(example.substr(start, end + 1 - start));
  for (std::string line; std::getline(lines, line);) {
    // On a blank line find_first_not_of returns npos, which substr would reject with an exception;
    // the smaller of the two values is the line's size and gives an empty string. Without the
    // leading blanks, two copies that differ only in indentation compare equal.
    block += line.substr(std::min(line.find_first_not_of(' '), line.size())) + "\n";
  }
  return block;
}

// Sends `request` from `from` to `to`:`port` and reads the answer until the
// server closes. Unlike rawExchange, it keeps its sending side open: a proxy
// takes a client that closes it for one that has gone, and answers nothing.
std::string exchange(const std::string& from, const std::string& to, std::uint16_t port,
                     const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  std::string answer;
  // Binding with port 0 fixes only the source address and leaves the port to the system. The steps
  // are chained, so when one fails the later ones are not tried and the answer stays empty, which
  // the callers' status checks then report.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    // Ends when the server closes or the read fails, so a request has to ask for the connection to
    // be closed, as getRequest does.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string getRequest(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + headers + "Connection: close\r\n\r\n";
}

// nginx in the foreground with a configuration of its own in a temporary
// folder: the README's map and location blocks, its proxy_pass aimed at
// `relayPort`, in a server on a free loopback port.
class Nginx {
 public:
  Nginx(const std::string& mapBlock, std::string locationBlock, std::uint16_t relayPort) {
    const std::string upstream = "proxy_pass http://127.0.0.1:8080;";
    // The example's upstream has to be found word for word. Were a changed example accepted, nginx
    // would go on proxying to the port written there instead of the relay under test.
    const std::size_t at = locationBlock.find(upstream);
    if (at == std::string::npos) throw std::runtime_error("the example proxies elsewhere");
    locationBlock.replace(at, upstream.size(),
                          "proxy_pass http://127.0.0.1:" + std::to_string(relayPort) + ";");
    // nginx's workers (another user when started as root) write their
    // temporary files under the prefix.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    const std::string prefix = dir_.path().string();
    // The free port is only known to be free when it is looked up, and another process can take it
    // before nginx binds it. start() then leaves pid_ at -1, and the next of the five attempts
    // picks a new port.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = testsupport::freeLoopbackPort();
      // Written anew for each attempt, since the listen port is part of it. With "daemon off" the
      // spawned process itself stays the master, so its pid is the one to signal and to wait for.
      // The pid file, the log and the temporary folders are placed under the prefix, away from the
      // system's own nginx folders.
      testsupport::writeFile(
          dir_ / "nginx.conf",
          "daemon off;\nworker_processes 1;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
              "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
              "  client_body_temp_path " +
              prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n  fastcgi_temp_path " +
              prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n  scgi_temp_path " +
              prefix + "/scgi;\n" + mapBlock + "  server {\n    listen 127.0.0.1:" +
              std::to_string(port_) + ";\n" + locationBlock + "  }\n}\n");
      start();
    }
    if (pid_ < 0) {
      throw std::runtime_error("nginx did not start: " + testsupport::readFile(dir_ / "error.log"));
    }
  }
  ~Nginx() {
    // This runs before the members are destroyed, so nginx has ended by the time dir_, which holds
    // its files, goes away.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  void start() {
    const std::string prefix = dir_.path().string();
    // The log is named with -e as well as in the configuration, so that errors met before the
    // configuration is read also reach the file that the constructor quotes.
    std::vector<std::string> args{
        "nginx", "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Kept local until nginx accepts connections: pid_ is positive only for a running server that
    // the destructor has to stop.
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start nginx (scripts/setup.sh installs it)");
    }
    // Ready once it accepts; gone when it could not bind the port.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      // WNOHANG gives 0 while nginx runs and its pid once it has ended, which also reaps it. This
      // is asked before the port is tried, because a process that had taken the port would accept
      // connections just as well.
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      if (testsupport::acceptsOnLoopback(port_)) {
        pid_ = pid;
        return;
      }
      // 1000 rounds of 10 ms allow about ten seconds; after that the process is killed and reaped,
      // and the attempt counts as failed.
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// nginx reaches the relay from a single address, so with a limit of one connection per address the
// phone can join beside the desktop only if the relay counts the addresses that nginx passes on.
// The refusal of a second client at the desktop's address shows that the limit is really in force.
TEST(RelayBehindNginx, TheReadmesExampleHidesMetricsAndPassesEachClientsAddress) {
  // Both READMEs show the same configuration, and it is the one run here.
  const std::string example = nginxExample(kSourceDir / "tools/relay/README.md");
  const std::string mainExample = nginxExample(kSourceDir / "README.md");
  const std::string location = blockOf(example, "location / {");
  const std::string map = blockOf(example, "map $http_upgrade $connection_upgrade {");
  EXPECT_EQ(blockOf(mainExample, "location / {"), location);
  EXPECT_EQ(blockOf(mainExample, "map $http_upgrade $connection_upgrade {"), map);

  // One connection per client address: a second from the same client is
  // turned away, one from another client is not.
  RelayProcess relay({"--trust-proxy", "--max-connections-per-address", "1"});
  Nginx nginx(map, location, relay.port());

  // The client is on loopback, from where a direct request to a relay without options gets 200 in
  // the RelayMetricsAccess cases. Through nginx the same request has to end in 404.
  const std::string metrics =
      exchange("127.0.0.1", "127.0.0.1", nginx.port(), getRequest("/metrics"));
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 404")) << metrics;
  const std::string health =
      exchange("127.0.0.1", "127.0.0.1", nginx.port(), getRequest("/healthz"));
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_EQ(bodyOf(health), "ok");

  // Linux treats the whole 127 network as local, so clients on one machine can each connect from
  // an address of their own.
  TestClient desktop(nginx.url(), "", {}, "127.0.0.2");
  desktop.sendText(R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})");
  desktop.sync();
  TestClient phone(nginx.url(), "", {}, "127.0.0.3");
  phone.sendText(R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})");
  phone.sync();
  // Tried while desktop is still connected, since its open connection is what uses up that
  // address's single place.
  EXPECT_THROW(TestClient(nginx.url(), "", {}, "127.0.0.2"), std::runtime_error);

  // Frames and acknowledgements pass through the upgraded connections.
  const std::string frame = photoFrameWithNonce("through-nginx", 200'000);
  phone.sendBinary(frame);
  const auto received = desktop.next();
  ASSERT_TRUE(received);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary frames, as
  // EXPECT_EQ would.
  EXPECT_TRUE(received->data == frame);
  desktop.sendText(photoAck("through-nginx"));
  EXPECT_EQ(phone.nextText(), photoAck("through-nginx"));

  phone.close();
  desktop.close();
  // An explicit stop makes the exit status part of the test; the destructor then finds no process
  // left to stop.
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayTrustedProxy, RequestsThatDoNotNameTheirClientGet400ButHealthChecksPass) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Unlike getRequest, this adds no Connection: close, so the check below that a 400 carries that
  // header shows the relay's own decision to close. It also leaves the Connection header free for
  // the upgrade cases.
  const auto get = [](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + headers + "\r\n";
  };
  // The cases pair each kind of request with and without a usable client address. In the list that
  // ends in "nonsense" the valid first entry does not help: the last one is the entry that counts.
  // /healthz is the exception that answers without any address, for GET and HEAD alike.
  const Case cases[] = {
      {"the app without X-Forwarded-For", get("/", ""), "HTTP/1.1 400"},
      {"an upgrade without X-Forwarded-For", get("/ws", upgrade), "HTTP/1.1 400"},
      {"metrics without X-Forwarded-For", get("/metrics", ""), "HTTP/1.1 400"},
      {"X-Forwarded-For that is no address", get("/", "X-Forwarded-For: unknown\r\n"),
       "HTTP/1.1 400"},
      {"X-Forwarded-For that ends in no address",
       get("/", "X-Forwarded-For: 192.0.2.7, nonsense\r\n"), "HTTP/1.1 400"},
      {"a health check without X-Forwarded-For", get("/healthz", ""), "HTTP/1.1 200"},
      {"a health check by HEAD", "HEAD /healthz HTTP/1.1\r\nHost: relay\r\n\r\n", "HTTP/1.1 200"},
      {"an upgrade for a client", get("/ws", upgrade + "X-Forwarded-For: 192.0.2.7\r\n"),
       "HTTP/1.1 101"},
      {"metrics for a client", get("/metrics", "X-Forwarded-For: 192.0.2.7\r\n"), "HTTP/1.1 404"},
  };
  RelayProcess relay({"--trust-proxy"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = rawExchange(relay.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    if (c.status == "HTTP/1.1 400") {
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(relay.stop(), 0);
}

// An IPv4 address of this machine that is not loopback, or nothing.
std::optional<std::string> outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // In host byte order the network number is the top byte, so shifting right by 24 bits leaves
    // 127 for every loopback address, not just the usual one.
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    // Copied into a string, so the result outlives both the buffer and the list freed below; it
    // also ends the loop at the first match.
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// GET /metrics from `from` to the relay at `to`: the status line.
std::string metricsStatus(const std::string& from, const std::string& to, std::uint16_t port,
                          const std::string& headers) {
  const std::string answer = exchange(from, to, port, getRequest("/metrics", headers));
  // If no line end came, find returns npos and the whole answer is returned. A failed exchange
  // therefore gives an empty string, which matches no expected status.
  return answer.substr(0, answer.find("\r\n"));
}

TEST(RelayMetricsAccess, OnlyDirectLoopbackClientsOrAnyDirectClientWithTheOption) {
  const std::optional<std::string> outside = outsideAddress();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string from;  // "outside": this machine's address that is not loopback
    std::string headers;
    std::string status;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string notFound = "HTTP/1.1 404 Not Found";
  // Without --metrics, a loopback peer is refused as soon as a forwarding header is present, since
  // a proxy on the same machine also connects from loopback. With --metrics the same header from a
  // peer that is not a trusted proxy changes nothing, while a request that comes through the
  // trusted one still gets 404.
  const Case cases[] = {
      {"loopback", {}, "127.0.0.1", "", ok},
      {"another loopback address", {}, "127.0.0.5", "", ok},
      {"loopback, passed on with X-Forwarded-For",
       {},
       "127.0.0.1",
       "X-Forwarded-For: 192.0.2.9\r\n",
       notFound},
      {"loopback, passed on with Forwarded",
       {},
       "127.0.0.1",
       "Forwarded: for=192.0.2.9\r\n",
       notFound},
      {"loopback, passed on with X-Real-IP", {}, "127.0.0.1", "X-Real-IP: 192.0.2.9\r\n", notFound},
      {"not loopback", {}, "outside", "", notFound},
      {"not loopback, with --metrics", {"--metrics"}, "outside", "", ok},
      {"with --metrics, any direct client",
       {"--metrics"},
       "127.0.0.1",
       "X-Forwarded-For: 192.0.2.9\r\n",
       ok},
      {"through a trusted proxy, with --metrics",
       {"--trust-proxy", "127.0.0.2", "--metrics"},
       "127.0.0.2",
       "X-Forwarded-For: 192.0.2.9\r\n",
       notFound},
      {"beside a trusted proxy", {"--trust-proxy", "127.0.0.2"}, "127.0.0.1", "", ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from == "outside" && !outside) continue;  // this machine has no such address
    // Listening on all interfaces lets the cases that are not loopback reach the relay; port 0 has
    // the system choose one, which relay.port() reads back from the printed URL.
    std::vector<std::string> args{"--listen", "0.0.0.0:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RelayProcess relay(args);
    // The machine's outside address serves as both source and target, so the relay sees a peer
    // that is not loopback although the connection never leaves the machine.
    const std::string from = c.from == "outside" ? *outside : c.from;
    const std::string to = c.from == "outside" ? *outside : "127.0.0.1";
    EXPECT_EQ(metricsStatus(from, to, relay.port(), c.headers), c.status);
    EXPECT_EQ(relay.stop(), 0);
  }
}

}  // namespace
}  // namespace relaytest
