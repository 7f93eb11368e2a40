// What a relay on the internet must hold against clients that do not play
// along: receiver IDs that live connections keep, silent connections that
// go, limits per address (behind a proxy too), the memory budget, health and
// metrics, certificate reloads and one log line per connection.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/relay/partial_sender.hpp"
#include "tests/relay/relay_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"

namespace relaytest {
namespace {

using testsupport::TestCertificates;

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

const std::string kReceiverId = "0123456789abcdef" + std::string(48, 'e');
const std::string kRegisterReceiver =
    R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})";
const std::string kReceiverTaken = R"({"type":"error","code":"receiver_taken"})";
const std::string kOffline = R"({"type":"error","code":"receiver_offline","message":"probe"})";

// A receiver that answers pings (and so counts as alive) for as long as it
// waits for its next message in a thread of its own.
class LiveReceiver {
 public:
  explicit LiveReceiver(std::unique_ptr<TestClient> client) : client_(std::move(client)) {
    pump_ = std::thread([this] { received_ = client_->next(); });
  }
  // The message that ended the wait.
  std::optional<Received> take() {
    pump_.join();
    return received_;
  }
  ~LiveReceiver() {
    if (pump_.joinable()) pump_.join();
  }

 private:
  std::unique_ptr<TestClient> client_;
  std::thread pump_;
  std::optional<Received> received_;
};

using RelayReceiverIds = RelayFixture;

TEST_F(RelayReceiverIds, ALiveHolderKeepsItsIdAndTheNewcomerIsTurnedAway) {
  LiveReceiver holder(receiver(kReceiverId));

  auto newcomer = connect();
  newcomer->sendText(kRegisterReceiver);
  EXPECT_EQ(newcomer->nextText(), kReceiverTaken);
  EXPECT_EQ(newcomer->waitForEnd().code, websocket::close_code::policy_error);

  // Frames still reach the holder.
  auto phone = sender(kReceiverId);
  const std::string frame = photoFrameWithNonce("still-mine");
  phone->sendBinary(frame);
  const auto received = holder.take();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
}

TEST_F(RelayReceiverIds, ADeadHolderIsReplacedAfterItsChanceToAnswer) {
  // Never pumped: it answers no ping, as a desktop whose network went.
  auto dead = receiver(kReceiverId);
  auto newcomer = receiver(kReceiverId);  // returns once registered
  auto phone = sender(kReceiverId);
  const std::string frame = photoFrameWithNonce("to-the-newcomer");
  phone->sendBinary(frame);
  const auto received = newcomer->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  EXPECT_EQ(dead->waitForEnd().reason, "replaced by a newer registration");
}

class RelayKeepAlive : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--keepalive-idle", "0.3", "--keepalive-timeout", "0.3"};
  }
};

TEST_F(RelayKeepAlive, DropsASilentReceiverAndItsPhonesHearItIsOffline) {
  auto silent = receiver(kReceiverId);
  ASSERT_TRUE(waitForMetric(relay_->port(), "glimmerdock_relay_receivers", 1));
  // Nothing drives the silent client now, so it never answers.
  ASSERT_TRUE(waitForMetric(relay_->port(), "glimmerdock_relay_receivers", 0));
  EXPECT_EQ(metricValue(relay_->port(),
                        R"(glimmerdock_relay_connections_dropped_total{reason="keepalive"})"),
            1);

  auto phone = sender(kReceiverId);
  phone->sendBinary(photoFrameWithNonce("probe"));
  EXPECT_EQ(phone->nextText(), kOffline);
  EXPECT_EQ(silent->waitForEnd().code, websocket::close_code::none);
}

TEST_F(RelayKeepAlive, KeepsAClientThatAnswers) {
  LiveReceiver desktop(receiver(kReceiverId));
  auto phone = sender(kReceiverId);
  // Several quiet periods go by while both answer pings.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    phone->sync();
  }
  phone->sendBinary(photoFrameWithNonce("after-the-quiet"));
  const auto received = desktop.take();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, photoFrameWithNonce("after-the-quiet"));
}

class RelayRegistrationDeadline : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override { return {"--register-timeout", "0.2"}; }
};

TEST_F(RelayRegistrationDeadline, DropsAConnectionThatNeverRegisters) {
  auto idle = connect();
  EXPECT_EQ(idle->waitForEnd().code, websocket::close_code::none);
  EXPECT_EQ(
      metricValue(relay_->port(),
                  R"(glimmerdock_relay_connections_dropped_total{reason="register_timeout"})"),
      1);
}

TEST(RelayAddressLimit, CountsClientsByPeerOrByTheProxysWord) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // X-Forwarded-For of each connection, in order, and whether it stays.
    std::vector<std::pair<std::string, bool>> connections;
  };
  const Case cases[] = {
      {"direct: the header is ignored",
       {"--max-connections-per-address", "2"},
       {{"1.2.3.4", true}, {"5.6.7.8", true}, {"9.9.9.9", false}}},
      {"behind a trusted proxy",
       {"--max-connections-per-address", "2", "--trust-proxy"},
       {{"1.2.3.4", true},
        {"10.0.0.1, 1.2.3.4", true},
        {"1.2.3.4", false},
        {"1.2.3.4, 5.6.7.8", true},
        {"5.6.7.8", true}}},
      {"a proxy that is not trusted",
       {"--max-connections-per-address", "2", "--trust-proxy", "192.0.2.1"},
       {{"1.2.3.4", true}, {"5.6.7.8", true}, {"9.9.9.9", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(c.args);
    std::vector<std::unique_ptr<TestClient>> open;
    for (const auto& [forwarded, stays] : c.connections) {
      const std::vector<std::pair<std::string, std::string>> headers{
          {"X-Forwarded-For", forwarded}};
      if (stays) {
        open.push_back(std::make_unique<TestClient>(relay.url(), "", headers));
        open.back()->sync();
      } else {
        EXPECT_THROW(TestClient(relay.url(), "", headers), std::runtime_error) << forwarded;
      }
    }
    open.clear();
    EXPECT_EQ(relay.stop(), 0);
  }
}

class RelayMemoryBudget : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--memory-budget", std::to_string(4 << 20), "--max-message-bytes",
            std::to_string(64 << 20)};
  }
};

TEST_F(RelayMemoryBudget, RefusesWhatWouldPassItAndServesOn) {
  // Unfinished texts from many addresses (each within its share) fill the
  // budget; those that do not fit are refused.
  std::vector<std::unique_ptr<PartialSender>> greedy;
  for (int i = 0; i < 80; ++i) {
    const std::string room =
        std::string(30, 'c') + static_cast<char>('a' + i / 10) + static_cast<char>('0' + i % 10);
    try {
      greedy.push_back(std::make_unique<PartialSender>(
          relay_->port(), R"({"type":"register_pairing","room":")" + room + R"("})", 60 << 10,
          false, "127.0.2." + std::to_string(1 + i / 2)));
    } catch (const std::exception&) {
      // With the budget full, even an upgrade request finds no room.
      break;
    }
    greedy.back()->write(std::string((60 << 10) - 1, ' '));
  }
  std::this_thread::sleep_for(500ms);
  const long long refused = metricValue(
      relay_->port(), R"(glimmerdock_relay_connections_dropped_total{reason="memory_budget"})");
  EXPECT_GE(refused, 1);
  greedy.clear();

  // A frame passes through in pieces, so one far above the budget arrives.
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  const std::string big = photoFrameWithNonce("big-frame", 24 << 20);
  std::thread sending([&] { phone->sendBinary(big); });
  const auto received = desktop->next();
  sending.join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->data == big);
  desktop->sendText(photoAck("big-frame"));
  EXPECT_EQ(phone->nextText(), photoAck("big-frame"));

  // And a frame for nobody costs its header: the answer comes, the rest is
  // thrown away as it arrives.
  auto lost = sender("nobody-here");
  lost->sendBinary(photoFrameWithNonce("probe", 32 << 20));
  EXPECT_EQ(lost->nextText(), kOffline);
  EXPECT_EQ(metric("glimmerdock_relay_memory_budget_held_bytes"), 0);
  EXPECT_EQ(metricValue(relay_->port(),
                        R"(glimmerdock_relay_connections_dropped_total{reason="memory_budget"})"),
            refused);
}

TEST_F(RelayFixture, AnswersHealthAndMetricsOnLoopback) {
  if (clustered()) {
    GTEST_SKIP() << "counts the connections and frames of one relay process";
  }
  const std::string health = httpGet(relay_->port(), "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_EQ(bodyOf(health), "ok");

  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  auto lost = sender("nobody-here");
  lost->sendBinary(photoFrameWithNonce("probe"));
  EXPECT_EQ(lost->nextText(), kOffline);
  const std::string frame = photoFrameWithNonce("counted", 1000);
  phone->sendBinary(frame);
  ASSERT_TRUE(desktop->next());

  const std::string metrics = httpGet(relay_->port(), "/metrics");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200")) << metrics;
  for (const std::string& line :
       {std::string(R"(glimmerdock_relay_connections{role="receiver"} 1)"),
        std::string(R"(glimmerdock_relay_connections{role="sender"} 2)"),
        std::string("glimmerdock_relay_receivers 1"),
        std::string("glimmerdock_relay_pairing_rooms 0"),
        std::string("glimmerdock_relay_frames_relayed_total 1"),
        "glimmerdock_relay_bytes_relayed_total " + std::to_string(frame.size()),
        std::string("glimmerdock_relay_receiver_offline_total 1"),
        std::string(R"(glimmerdock_relay_connections_dropped_total{reason="keepalive"} 0)"),
        std::string("glimmerdock_relay_memory_budget_held_bytes 0"),
        std::string("# TYPE glimmerdock_relay_frames_relayed_total counter")}) {
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics;
  }
  // Never to a request that came through a proxy.
  const std::string proxied = httpGet(relay_->port(), "/metrics", "X-Forwarded-For: 1.2.3.4\r\n");
  EXPECT_TRUE(proxied.starts_with("HTTP/1.1 404")) << proxied;
}

TEST(RelayMetrics, AreServedOnlyWhereTheyAreMeantTo) {
  struct Case {
    std::vector<std::string> args;
    bool served;
  };
  const Case cases[] = {
      {{}, true},
      {{"--trust-proxy"}, false},
      {{"--trust-proxy", "--metrics"}, false},  // every request from loopback is proxied
      {{"--trust-proxy", "192.0.2.1", "--metrics"}, true},
  };
  for (const auto& c : cases) {
    RelayProcess relay(c.args);
    const std::string answer = httpGet(relay.port(), "/metrics");
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.served) << answer;
    EXPECT_TRUE(httpGet(relay.port(), "/healthz").starts_with("HTTP/1.1 200"));
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST(RelayLog, WritesOneLinePerConnectionEndWithoutContentsOrWholeIds) {
  testsupport::TempDir dir;
  const std::string logPath = (dir / "relay.log").string();
  {
    RelayProcess relay({}, logPath);
    {
      TestClient desktop(relay.url());
      desktop.sendText(kRegisterReceiver);
      desktop.sync();
      TestClient rude(relay.url());
      rude.sendText("secret-words-of-a-bad-client");
      rude.waitForEnd();
      desktop.close();
    }
    EXPECT_EQ(relay.stop(), 0);
  }
  std::ifstream file(logPath);
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  EXPECT_EQ(log.find(kReceiverId), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-words"), std::string::npos) << log;
  const std::regex receiverLine(
      R"(glimmerdock-relay: connection from 127\.0\.0\.1:\d+ \(receiver 01234567\) ended: )"
      R"(closed by the client\n)");
  EXPECT_TRUE(std::regex_search(log, receiverLine)) << log;
  const std::regex rudeLine(
      R"(glimmerdock-relay: connection from 127\.0\.0\.1:\d+ \(unregistered\) ended: .+\n)");
  EXPECT_TRUE(std::regex_search(log, rudeLine)) << log;
}

// Polls the relay's log until it has a line with `text`; the relay decides
// when, the test only waits for it.
bool waitForLogLine(const std::string& logPath, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (testsupport::readFile(logPath).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Renewal tools write the new file beside the old one and rename it over.
void replaceFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(to + ".new", to);
}

TEST(RelayCertificateReload, SighupServesTheRenewedCertificateAndKeepsConnections) {
  // Each set has an authority of its own: a client that trusts only one set's
  // authority tells which certificate the relay served it.
  TestCertificates first("Glimmerdock first CA");
  TestCertificates renewed("Glimmerdock renewed CA");
  testsupport::TempDir logDir;
  const std::string logPath = (logDir / "relay.log").string();
  RelayProcess relay({"--cert", first.localhost().certFile, "--key", first.localhost().keyFile},
                     logPath);
  const std::string registerSender =
      R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})";

  TestClient desktop(relay.url(), first.caFile());
  desktop.sendText(kRegisterReceiver);
  desktop.sync();
  EXPECT_THROW(TestClient(relay.url(), renewed.caFile()), std::runtime_error);

  replaceFile(renewed.localhost().certFile, first.localhost().certFile);
  replaceFile(renewed.localhost().keyFile, first.localhost().keyFile);
  relay.signal(SIGHUP);
  ASSERT_TRUE(waitForLogLine(logPath, "reloaded certificate")) << testsupport::readFile(logPath);

  // New connections get the renewed certificate.
  EXPECT_THROW(TestClient(relay.url(), first.caFile()), std::runtime_error);
  TestClient phone(relay.url(), renewed.caFile());
  phone.sendText(registerSender);
  phone.sync();

  // The desktop's connection, still on the old certificate, carries on.
  desktop.sync();
  const std::string frame = photoFrameWithNonce("after-renewal", 100'000);
  phone.sendBinary(frame);
  const auto received = desktop.next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  desktop.sendText(photoAck("after-renewal"));
  EXPECT_EQ(phone.nextText(), photoAck("after-renewal"));

  // A renewal that left a broken key behind keeps the certificate in use.
  testsupport::writeFile(first.localhost().keyFile, "not a key\n");
  relay.signal(SIGHUP);
  ASSERT_TRUE(waitForLogLine(logPath, "reload failed")) << testsupport::readFile(logPath);
  TestClient later(relay.url(), renewed.caFile());
  later.sendText(registerSender);
  later.sync();
  later.sendBinary(photoFrameWithNonce("after-a-failed-reload"));
  const auto stillReceived = desktop.next();
  ASSERT_TRUE(stillReceived);
  EXPECT_EQ(stillReceived->data, photoFrameWithNonce("after-a-failed-reload"));

  later.close();
  phone.close();
  desktop.close();
  EXPECT_EQ(relay.stop(), 0);
}

// The relay's resident and peak resident memory, in bytes, from /proc.
struct ProcessMemory {
  long long resident = -1;
  long long peak = -1;
};

ProcessMemory memoryOf(pid_t pid) {
  ProcessMemory memory;
  std::istringstream lines(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    const auto kib = [&line] { return std::stoll(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmRSS:")) memory.resident = kib();
    if (line.starts_with("VmHWM:")) memory.peak = kib();
  }
  return memory;
}

// A photo and its acknowledgement between a phone and a desktop, both
// played by test clients, while the relay is under load.
void expectPhotoRoundTrip(TestClient& phone, TestClient& desktop, const std::string& nonce) {
  const std::string frame = photoFrameWithNonce(nonce, 100 << 10);
  phone.sendBinary(frame);
  const auto received = desktop.next();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->data == frame);
  desktop.sendText(photoAck(nonce));
  EXPECT_EQ(phone.nextText(), photoAck(nonce));
}

TEST(RelayMemoryUnderLoad, StaysUnderTheBudgetAndPhotosStillGetThrough) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory under the sanitizers says nothing about the relay's";
#endif
  constexpr long long kBudget = 64ll << 20;
  constexpr long long kAllowance = 64ll << 20;
  constexpr int kPartialSenders = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Each side (this test and the relay) holds one socket per sender.
  ASSERT_GE(files.rlim_cur, rlim_t{kPartialSenders + 200}) << "open-file limit too low";

  // The relay inherits the raised open-file limit.
  RelayProcess relay({"--memory-budget", std::to_string(kBudget), "--max-connections-per-address",
                      std::to_string(2 * kPartialSenders), "--keepalive-idle", "600"});
  const std::string desktopId = "d" + std::string(63, '1');
  const std::string loadId = "e" + std::string(63, '2');
  const auto registration = [](const std::string& type, const std::string& id) {
    return R"({"type":")" + type + R"(","receiverId":")" + id + R"("})";
  };
  const auto connectAs = [&](const std::string& text) {
    auto client = std::make_unique<TestClient>(relay.url());
    client->sendText(text);
    client->sync();
    return client;
  };
  auto desktop = connectAs(registration("register_receiver", desktopId));
  auto phone = connectAs(registration("register_sender", desktopId));
  // The receiver the load is for: present, so its senders' frames are read
  // on, but never reading, so they wait in the relay.
  auto loadReceiver = connectAs(registration("register_receiver", loadId));

  // (a) Thousands of senders, each with a 1 MiB frame it never finishes,
  // from 64 addresses: one address may hold only its share of the budget.
  const std::string frame = photoFrameWithNonce("load", (1 << 20) - 256);
  const std::string_view payload(frame.data(), frame.size() - 1);
  std::vector<std::unique_ptr<PartialSender>> partial;
  for (int i = 0; i < kPartialSenders; ++i) {
    partial.push_back(std::make_unique<PartialSender>(
        relay.port(), registration("register_sender", loadId), frame.size(), true,
        "127.0.1." + std::to_string(1 + i % 64)));
  }
  feedUntilStill(partial, payload);
  const long long held = metricValue(relay.port(), "glimmerdock_relay_memory_budget_held_bytes");
  EXPECT_GT(held, kBudget / 2) << "the load did not make the relay hold bytes";
  expectPhotoRoundTrip(*phone, *desktop, "under-partial-load");
  const ProcessMemory afterPartial = memoryOf(relay.pid());
  EXPECT_LT(afterPartial.resident, kBudget + kAllowance);
  EXPECT_LT(afterPartial.peak, kBudget + kAllowance);

  // (b) And, with that still held, large frames for a receiver that is not there.
  const std::string huge = photoFrameWithNonce("probe", std::size_t{128} << 20);
  std::vector<std::thread> hugeSenders;
  std::vector<std::string> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    hugeSenders.emplace_back([&, i] {
      TestClient lost(relay.url());
      lost.sendText(registration("register_sender", "f" + std::string(63, '3')));
      lost.write(true, huge);
      answers[i] = lost.nextText();
    });
  }
  for (auto& thread : hugeSenders) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, kOffline);
  expectPhotoRoundTrip(*phone, *desktop, "under-both-loads");
  const ProcessMemory afterHuge = memoryOf(relay.pid());
  EXPECT_LT(afterHuge.resident, kBudget + kAllowance);
  EXPECT_LT(afterHuge.peak, kBudget + kAllowance);
  RecordProperty("relay_peak_rss_bytes", std::to_string(afterHuge.peak));
  std::cout << "relay memory: " << (afterPartial.resident >> 20)
            << " MiB after the partial frames, " << (afterHuge.resident >> 20)
            << " MiB after the large ones, peak " << (afterHuge.peak >> 20) << " MiB; held "
            << (held >> 20) << " MiB\n";

  partial.clear();
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace relaytest
