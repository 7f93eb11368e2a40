#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/headless/headless_fixture.hpp"
#include "tests/relay/test_client.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class RelayState : public Headless {
 protected:
  RelayState() : Headless({Start::Stage::kNothing}) {}

 public:

  // A relay serving wss with a certificate that nothing on this machine
  // trusts: it signs itself.
  std::string selfSignedRelay() {
    const fs::path cert = home_ / "relay.crt";
    const fs::path key = home_ / "relay.key";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=relay.example -addext subjectAltName=DNS:localhost -keyout " +
        key.string() + " -out " + cert.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    tlsRelay_ = std::make_unique<Relay>("127.0.0.1:0",
                                        std::vector<std::string>{"--cert", cert.string(), "--key",
                                                                 key.string()});
    const std::string address = tlsRelay_->listenAddress();
    return "wss://localhost:" + address.substr(address.find(':') + 1) + "/ws";
  }

  // A port nothing listens on: the test relay's, once it has stopped.
  std::string refusingPort() {
    const std::string url = relay_->url();
    relay_->stop();
    return url;
  }

  // Another connection holds this computer's receiver ID at the relay, and
  // shows it is alive every second, so the relay keeps it there.
  std::string takenReceiverID() {
    holder_ = std::make_unique<relaytest::TestClient>(relay_->url());
    holder_->sendText(R"({"type":"register_receiver","receiverId":")" + receiverID_ + R"("})");
    holder_->sync();
    holding_ = true;
    keepAlive_ = std::thread([this] {
      while (holding_) {
        holder_->sync();
        std::this_thread::sleep_for(1s);
      }
    });
    return relay_->url();
  }

 protected:
  void letGo() {
    holding_ = false;
    if (keepAlive_.joinable()) keepAlive_.join();
    holder_.reset();
    tlsRelay_.reset();
  }
  void TearDown() override {
    letGo();
    Headless::TearDown();
  }

  std::unique_ptr<Relay> tlsRelay_;
  std::unique_ptr<relaytest::TestClient> holder_;
  std::atomic<bool> holding_ = false;
  std::thread keepAlive_;
};

// Each case gives the relay address the app starts with, after whatever the
// case needs around it, and the reason the app must report for it.
struct RelayStateCase {
  std::string name;
  std::function<std::string(RelayState&)> prepare;
  std::string errorStart;
};

const RelayStateCase kCases[] = {
    {"unknown host", [](RelayState&) { return std::string("ws://relay.invalid/ws"); },
     "host not found"},
    {"refused port", [](RelayState& t) { return t.refusingPort(); }, "connection refused"},
    {"certificate from an unknown authority", [](RelayState& t) { return t.selfSignedRelay(); },
     "certificate not trusted: CN=relay.example ("},
    {"receiver ID held elsewhere", [](RelayState& t) { return t.takenReceiverID(); },
     "this computer's ID is already held by another connection"},
};

// The app says which relay it tries, why it cannot use it, and when it
// tries again, both as an event and when asked.
TEST_F(RelayState, EachFailureIsReportedInWords) {
  for (const RelayStateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    const std::string url = c.prepare(*this);
    writeInitialState(url);
    startApp();

    std::optional<Event> state;
    while ((state = waitEvent("relay:state", 20s)) &&
           state->payload.as_object().at("error").as_string().empty()) {
    }
    ASSERT_TRUE(state);
    const auto& reported = state->payload.as_object();
    EXPECT_EQ(reported.at("connected"), boost::json::value(false));
    EXPECT_EQ(reported.at("relayAddress").as_string(), url);
    const std::string error(reported.at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.errorStart)) << error;
    EXPECT_GE(reported.at("retryInSeconds").as_int64(), 1);

    const auto asked = callOk("GetRelayState").as_object();
    EXPECT_EQ(asked.at("relayAddress"), reported.at("relayAddress"));
    EXPECT_EQ(asked.at("connected"), boost::json::value(false));
    EXPECT_FALSE(asked.at("error").as_string().empty());

    app_->closeStdin();
    EXPECT_EQ(app_->wait(), 0) << app_->stderrText();
    takeEvents();
    app_.reset();
    letGo();
    relay_ = std::make_unique<Relay>();
  }
}

TEST_F(RelayState, ConnectedStateNamesTheRelayWithNoError) {
  writeInitialState(relay_->url());
  startApp();
  std::optional<Event> state;
  while ((state = waitEvent("relay:state")) &&
         state->payload.as_object().at("connected") != boost::json::value(true)) {
  }
  ASSERT_TRUE(state);
  const boost::json::value expected = {{"connected", true},
                                       {"relayAddress", relay_->url()},
                                       {"error", ""},
                                       {"retryInSeconds", 0}};
  EXPECT_EQ(state->payload, expected);
  EXPECT_EQ(callOk("GetRelayState"), expected);
}

}  // namespace
}  // namespace headlesstest
