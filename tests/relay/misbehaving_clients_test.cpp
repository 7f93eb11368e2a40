#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;

const std::string kReceiverId(64, 'b');
const std::string kRegisterReceiver =
    R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})";
const std::string kRegisterSender =
    R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})";
const std::string kRegisterPairing = R"({"type":"register_pairing","room":"r1"})";

class RelayMisbehavingClients : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--max-message-bytes", std::to_string(4 << 20)};
  }

  // The relay still routes a photo and its acknowledgement.
  void expectRoundTrip() {
    auto desktop = receiver("round-trip");
    auto phone = sender("round-trip");
    const std::string frame = photoFrameWithNonce("round-trip-nonce");
    phone->sendBinary(frame);
    const auto received = desktop->next();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->data, frame);
    desktop->sendText(photoAck("round-trip-nonce"));
    EXPECT_EQ(phone->nextText(), photoAck("round-trip-nonce"));
  }
};

TEST_F(RelayMisbehavingClients, AreClosedWhileTheRelayServesOn) {
  struct Message {
    bool binary;
    std::string bytes;
  };
  struct Case {
    std::string name;
    std::string registration;  // sent first when not empty
    Message offence;
    websocket::close_code code;
  };
  const auto text = [](std::string t) { return Message{false, std::move(t)}; };
  const auto binary = [](std::string b) { return Message{true, std::move(b)}; };
  const auto policy = websocket::close_code::policy_error;
  const auto tooBig = websocket::close_code::too_big;
  const Case cases[] = {
      {"text that is no JSON", "", text("hello relay"), policy},
      {"two JSON values", "", text(R"({"type":"x"} {})"), policy},
      {"a JSON array", "", text("[1,2,3]"), policy},
      {"a number for a text", "", text(R"({"type":"register_receiver","receiverId":42})"), policy},
      {"receiver without ID", "", text(R"({"type":"register_receiver"})"), policy},
      {"sender without ID", "", text(R"({"type":"register_sender","receiverId":""})"), policy},
      {"room without name", "", text(R"({"type":"register_pairing","room":null})"), policy},
      {"binary before registering", "", binary(photoFrameWithNonce("n")), policy},
      {"binary from a receiver", kRegisterReceiver, binary("\x00\x01\x02"), policy},
      {"binary from a pairing desktop", kRegisterPairing, binary("x"), policy},
      {"garbage from a receiver", kRegisterReceiver, text("garbage"), policy},
      {"text that is not UTF-8", "", text("\xff\xfe"), websocket::close_code::bad_payload},
      {"garbage from a sender", kRegisterSender, text("{\"type\":"), policy},
      {"registering twice", kRegisterReceiver, text(kRegisterSender), policy},
      {"control text above 1 MiB", "", text(std::string(2 << 20, ' ')), tooBig},
      {"binary above 1 MiB before registering", "", binary(std::string(2 << 20, 'x')), tooBig},
      {"text above 1 MiB from a sender", kRegisterSender, text(std::string(2 << 20, ' ')), tooBig},
      {"frame above --max-message-bytes", kRegisterSender, binary(std::string(5 << 20, 'x')),
       tooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    if (!c.registration.empty()) client->sendText(c.registration);
    client->write(c.offence.binary, c.offence.bytes);
    const auto code = client->waitForEnd().code;
    if (c.code == tooBig) {
      // The relay drops the connection while the rest of the oversized
      // message is still arriving; the reset may overtake its close frame.
      EXPECT_TRUE(code == tooBig || code == websocket::close_code::none) << code;
    } else {
      EXPECT_EQ(code, c.code);
    }
  }
  expectRoundTrip();
}

TEST_F(RelayMisbehavingClients, FrameJustUnderTheLimitStillPasses) {
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  const std::string frame = photoFrameWithNonce("big", (4 << 20) - 200);
  ASSERT_LE(frame.size(), std::size_t{4} << 20);
  phone->sendBinary(frame);
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
}

TEST_F(RelayMisbehavingClients, BytesThatAreNoWebSocketAreAnsweredOrDropped) {
  const std::string notAnUpgrade = rawExchange(
      relay_->port(), "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(notAnUpgrade.starts_with("HTTP/1.1 4")) << notAnUpgrade;

  for (const std::string& junk :
       {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9),
        std::string("NOT HTTP AT ALL\r\n\r\n"), std::string(), std::string(100'000, '\0')}) {
    rawExchange(relay_->port(), junk);  // answered or not, the relay closes it
  }

  // A client that vanishes in the middle of a message.
  {
    auto desktop = receiver(kReceiverId);
    auto phone = sender(kReceiverId);
    phone->drop();
    desktop->drop();
  }
  expectRoundTrip();
}

class RelaySlowSender : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override { return {"--max-backlog-bytes", "65536"}; }
};

// Acknowledgements cannot wait for their reader: the receiver must not stall
// for a phone. So a phone that stops reading is cut off once its backlog is
// full, and the receiver and other phones carry on.
TEST_F(RelaySlowSender, IsCutOffWhenItsBacklogFillsAndOthersCarryOn) {
  constexpr std::size_t kAcks = 20000;
  auto desktop = receiver(kReceiverId);
  auto stalled = sender(kReceiverId);

  // As long as a control message may be, 70 MB in all: more than the
  // kernels buffer on the way.
  const std::string ack = photoAck(std::string(3500, 'n'));
  for (std::size_t i = 0; i < kAcks; ++i) desktop->sendText(ack);
  desktop->sync();

  std::size_t delivered = 0;
  const auto reason = stalled->waitForEnd(&delivered);
  EXPECT_LT(delivered, kAcks);
  EXPECT_EQ(reason.code, websocket::close_code::none);

  // On a cluster the acknowledgements, which no sender remembers, go to
  // every node and on to each sender there, still arriving after the
  // desktop's sync: a phone registered meanwhile would get them too. It
  // comes once they have all crossed.
  if (clustered()) {
    const std::string crossed =
        R"(glimmerdock_relay_cluster_control_messages_total{direction="in"})";
    long long last = -1;
    for (long long now = metric(crossed); now != last; now = metric(crossed)) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  auto phone = sender(kReceiverId);
  phone->sendBinary(photoFrameWithNonce("after"));
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  desktop->sendText(photoAck("after"));
  EXPECT_EQ(phone->nextText(), photoAck("after"));
}

}  // namespace
}  // namespace relaytest
