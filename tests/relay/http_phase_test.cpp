// A connection's HTTP phase, before any WebSocket upgrade: no request body
// is ever read, request heads and kept-alive connections have deadlines,
// and a crowd of unfinished requests cannot crowd out an honest phone,
// neither by file descriptors nor by memory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP connection from `localAddress` to the relay on loopback.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const std::string& localAddress = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Thousands of connections from one address each need a port of their
    // own only once they connect.
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind to " + localAddress + " failed");
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the relay has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what comes until `deadline`; true when the relay closed the
  // connection before.
  bool readUntil(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

struct Step {
  std::chrono::milliseconds pause;  // before the bytes go
  std::string bytes;
};

struct Outcome {
  std::string answer;        // everything the relay sent
  bool closedEarly = false;  // closed before every step was sent
  bool ended = false;        // closed at all (within a generous watchdog)
};

// Plays `steps` on a fresh connection, reading all the while, then waits for
// the relay to close it.
Outcome play(std::uint16_t port, const std::vector<Step>& steps) {
  RawConnection connection(port);
  Outcome outcome;
  for (const Step& step : steps) {
    if (connection.readUntil(Clock::now() + step.pause) || !connection.send(step.bytes)) {
      outcome.closedEarly = true;
      break;
    }
  }
  outcome.ended = outcome.closedEarly || connection.readUntil(Clock::now() + 60s);
  outcome.answer = connection.received();
  return outcome;
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

const std::string kKeepAliveHealth = "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";
const std::string kClosingHealth =
    "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";

TEST(RelayHttpPhase, RequestsAreAnsweredFromTheirHeadWithinTheirDeadlines) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int answers;         // "HTTP/1.1 " status lines
    std::string status;  // of the first answer, when there is one
    bool closedEarly;    // the relay closed before the client was done
  };
  // A head that never ends, a byte every half second: every pause is short,
  // but the whole head takes twice its deadline.
  std::vector<Step> trickle{{0ms, "GET /healthz HTTP/1.1\r\nHost: relay\r\nX-Slow: "}};
  for (int i = 0; i < 40; ++i) trickle.push_back({500ms, "z"});
  trickle.push_back({500ms, "\r\n\r\n"});
  const std::string allow = "\r\nAllow: GET, HEAD\r\n";
  const Case cases[] = {
      {"body announced by Content-Length, and never sent",
       {{0ms, "POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000000\r\n\r\n"}},
       1,
       "HTTP/1.1 405",
       false},
      {"body announced by Transfer-Encoding",
       {{0ms, "POST /ws HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n"}},
       1,
       "HTTP/1.1 405",
       false},
      {"a GET with a body",
       {{0ms, "GET / HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\n\r\n"}},
       1,
       "HTTP/1.1 405",
       false},
      {"an empty body is none",
       {{0ms,
         "GET /healthz HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"}},
       1,
       "HTTP/1.1 200",
       false},
      {"no request at all", {}, 0, "", false},
      {"a head trickled beyond its deadline", trickle, 0, "", true},
      {"kept alive: the next request soon after",
       {{0ms, kKeepAliveHealth}, {1s, kClosingHealth}},
       2,
       "HTTP/1.1 200",
       false},
      {"kept alive: the next request after the connection idled out",
       {{0ms, kKeepAliveHealth}, {8s, kClosingHealth}},
       1,
       "HTTP/1.1 200",
       true},
  };

  RelayProcess relay;
  // Each case waits for the relay's deadlines; they wait side by side.
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    outcomes.push_back(std::async(std::launch::async, play, relay.port(), c.steps));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Outcome outcome = outcomes[i].get();
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.closedEarly, c.closedEarly);
    EXPECT_EQ(countOf(outcome.answer, "HTTP/1.1 "), c.answers) << outcome.answer;
    if (c.answers > 0) {
      EXPECT_TRUE(outcome.answer.starts_with(c.status)) << outcome.answer;
    }
    if (c.status == "HTTP/1.1 405") {
      EXPECT_NE(outcome.answer.find("\r\nConnection: close\r\n"), std::string::npos)
          << outcome.answer;
      EXPECT_NE(outcome.answer.find(allow), std::string::npos) << outcome.answer;
    }
  }
  const auto closed = [&](const std::string& reason) {
    return metricValue(relay.port(),
                       R"(glimmerdock_relay_http_closed_total{reason=")" + reason + R"("})");
  };
  EXPECT_EQ(closed("body_refused"), 3);
  EXPECT_EQ(closed("head_timeout"), 2);
  EXPECT_EQ(closed("idle"), 1);
  EXPECT_EQ(relay.stop(), 0);
}

// 127.1.x.y: a loopback address per attacking client.
std::string attackerAddress(int index) {
  return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

// An honest phone: the app loads, and a WebSocket registers.
void expectPhoneServed(const RelayProcess& relay, const std::string& appStatus) {
  const std::string app = httpGet(relay.port(), "/");
  EXPECT_TRUE(app.starts_with(appStatus)) << app.substr(0, 200);
  TestClient phone(relay.url());
  phone.sendText(R"({"type":"register_sender","receiverId":")" + std::string(64, 'a') + R"("})");
  phone.sync();
  phone.close();
}

// Polls the relay's metrics until it has closed an HTTP-phase connection to
// make room; the relay decides when, the test only waits for it. On a slow
// machine (a sanitizer build under load) opening the attackers' connections
// can outlast their heads' deadline, and the relay then frees the room by
// that deadline before anyone needs it made: either defence counts.
bool madeRoom(const RelayProcess& relay) {
  for (int i = 0; i < 3000; ++i) {
    for (const char* reason : {"made_room", "head_timeout"}) {
      if (metricValue(relay.port(), R"(glimmerdock_relay_http_closed_total{reason=")" +
                                        std::string(reason) + R"("})") > 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RelayHttpPhase, UnfinishedRequestsFromManyAddressesLeaveRoomForAPhone) {
  constexpr int kAddresses = 200;
  constexpr int kPerAddress = 64;
  constexpr int kAttackers = kAddresses * kPerAddress;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, rlim_t{kAttackers + 200}) << "open-file limit too low";

  testsupport::TempDir dir;
  // Room for the attackers' connections and a few more: the relay has to
  // close some of them to take the phone's.
  const std::string limit = std::to_string(kAttackers + 16);
  RelayProcess relay({}, (dir / "relay.log").string(),
                     {"prlimit", "--nofile=" + limit + ":" + limit, "--"});
  const std::string appStatus = httpGet(relay.port(), "/").substr(0, 12);

  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      auto attacker = std::make_unique<RawConnection>(relay.port(), attackerAddress(a));
      attacker->send("POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000000\r\n");
      attackers.push_back(std::move(attacker));
    }
  }
  expectPhoneServed(relay, appStatus);
  EXPECT_TRUE(madeRoom(relay));
  attackers.clear();
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayHttpPhase, RequestHeadsAreHeldWithinTheBudget) {
  constexpr long long kBudget = 1 << 20;
  constexpr int kAddresses = 20;
  constexpr int kPerAddress = 20;
  RelayProcess relay({"--memory-budget", std::to_string(kBudget)});
  const std::string appStatus = httpGet(relay.port(), "/").substr(0, 12);
  // Heads just under their limit, never finished: 2.8 MiB in all.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: relay\r\nX-Filler: " + std::string(7000, 'f') + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> attackers;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      attackers.push_back(std::make_unique<RawConnection>(relay.port(), attackerAddress(a)));
      attackers.back()->send(head);
    }
  }
  // The relay reads the heads as they come; once it has had to make room,
  // the buffers it holds are at their share of the budget.
  ASSERT_TRUE(madeRoom(relay));
  const long long held = metricValue(relay.port(), "glimmerdock_relay_http_buffer_bytes");
  EXPECT_GT(held, 0);
  EXPECT_LE(held, kBudget / 16);
  EXPECT_LE(metricValue(relay.port(), "glimmerdock_relay_memory_budget_held_bytes"), kBudget);
  expectPhoneServed(relay, appStatus);
  attackers.clear();
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace relaytest
