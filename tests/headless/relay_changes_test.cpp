#include "tests/headless/headless_fixture.hpp"
#include "tests/headless/stalling_proxy.hpp"
#include "tests/relay/test_client.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class RelayChanges : public Headless {
 protected:
  RelayChanges() : Headless({Start::Stage::kRegistered}) {}
};

TEST_F(RelayChanges, ARelayThatRestartsIsRejoinedAndPhotosFlowAgain) {
  pairPhone("Test Phone", phone_);
  const std::string address = relay_->listenAddress();
  relay_->stop();
  auto down = waitEvent("relay:status");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, boost::json::value(false));
  EXPECT_EQ(callOk("GetConnectionStatus"), boost::json::value(false));

  relay_ = std::make_unique<Relay>(address);
  std::optional<Event> status;
  while ((status = waitEvent("relay:status", 20s)) && status->payload != boost::json::value(true)) {
  }
  ASSERT_TRUE(status);
  auto sent = phoneSend(phone_, {"--generate", "2000"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");
}

// A new address takes effect at once: the connection to the old relay
// ends, the new one is dialled, and a pairing under way ends with it. The
// same address again changes nothing.
TEST_F(RelayChanges, ANewAddressTakesEffectAtOnce) {
  Relay second;
  const auto settingsWith = [&](const std::string& relay) {
    return R"([{"destinationFolder":")" + destination_.string() +
           R"(","confirmMode":"auto","relayAddress":")" + relay + R"("}])";
  };
  callOk("SetSettings", settingsWith(relay_->url()));
  EXPECT_FALSE(waitEvent("relay:status", 1500ms)) << "an unchanged address reconnected";

  callOk("StartPairing", R"(["Test Phone"])");
  callOk("SetSettings", settingsWith(second.url()));
  auto down = waitEvent("relay:status");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, boost::json::value(false));
  auto up = waitEvent("relay:status", 10s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, boost::json::value(true));
  const auto portOf = [](const Relay& relay) {
    const std::string address = relay.listenAddress();
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  };
  EXPECT_TRUE(relaytest::waitForMetric(portOf(second), relaytest::kReceiverConnections, 1));
  EXPECT_TRUE(relaytest::waitForMetric(portOf(*relay_), relaytest::kReceiverConnections, 0));

  // Pairing and photos now go through the second relay, while the first
  // still runs.
  pairPhone("Test Phone", phone_);
  EXPECT_NE(testsupport::readFile(phone_).find(second.url()), std::string::npos);
  auto sent = phoneSend(phone_, {"--generate", "2000"});
  ASSERT_EQ(sent.status, 0) << sent.err;
}

// The relay reached through a proxy that can drop its connections silently.
class SilentRelay : public Headless {
 protected:
  SilentRelay() : Headless({Start::Stage::kRegistered}) {}
  std::string appRelayUrl() override {
    const std::string address = relay_->listenAddress();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    proxy_ = std::make_unique<StallingProxy>(port);
    return "ws://127.0.0.1:" + std::to_string(proxy_->port()) + "/ws";
  }

  std::unique_ptr<StallingProxy> proxy_;
};

// With the app's own timings: a ping after 25 s of silence, the end 15 s
// later, then a new connection.
TEST_F(SilentRelay, ASilentlyDroppedConnectionIsNoticedAndReplaced) {
  pairPhone("Test Phone", phone_);
  proxy_->stall();

  auto down = waitEvent("relay:status", 2min);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, boost::json::value(false));
  auto up = waitEvent("relay:status", 1min);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, boost::json::value(true));

  // The relay now routes photos to the new registration.
  auto sent = phoneSend(phone_, {"--generate", "2000"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");
}

}  // namespace
}  // namespace headlesstest
