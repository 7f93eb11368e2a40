// The simulated phone against the real relay, with this process playing the
// desktop: pairing through a QR image, photos out and acknowledgements back.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/crypto/crypto.hpp"
#include "internal/pairing/session.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/relayclient/conn.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/relay_messages.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::runToEnd;
using testsupport::Subprocess;
using testsupport::TempDir;
using Kind = wire::RelayMessageKind;

// Each test gets its own relay process, temporary folder and context from this fixture, so
// registrations and state files do not carry over between tests. The order of the members matters:
// url_ takes its value from relay_, which must therefore be declared first.
class PhoneThroughRelay : public ::testing::Test {
 protected:
  // Gives null after a failed dial. A function that returns a value cannot use ASSERT, so the
  // failure is only recorded here and callers must check the pointer before they use it.
  std::shared_ptr<relayclient::Conn> dial() {
    auto conn = relayclient::Dial(context_, url_);
    EXPECT_TRUE(conn) << conn.error().message;
    return conn ? *conn : nullptr;
  }

  // A failed ASSERT leaves this helper only: the test counts as failed but runs on.
  static void send(relayclient::Conn& conn, const wire::RelayMessage& message) {
    ASSERT_TRUE(conn.SendJSON(message));
  }

  // Registers `desktop` as the receiver and waits until the relay counts it:
  // registration has no answer, but the relay's metrics show it.
  void registerReceiver(relayclient::Conn& desktop) {
    send(desktop, {.Kind = Kind::kRegisterReceiver, .ReceiverID = kReceiverID});
    // Without this wait the phone could send before the relay knows the receiver, and get
    // receiver_offline instead of a delivery.
    ASSERT_TRUE(relaytest::waitForMetric(relay_.port(), relaytest::kReceiverConnections, 1));
  }

  // The next text message, skipping nothing.
  static std::optional<wire::RelayMessage> nextMessage(relayclient::Conn& conn) {
    // The timer cancels the wait after 100 sleeps of 100 ms, about 10 s, so a message that does
    // not come fails the test instead of hanging it. It is declared after the deadline it refers
    // to, so it is destroyed first: the jthread is asked to stop and joined while the deadline
    // still exists.
    relayclient::Context deadline;
    std::jthread timer([&](std::stop_token stop) {
      for (int i = 0; i < 100 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      if (!stop.stop_requested()) deadline.cancel();
    });
    auto frame = conn.Messages()->Next(deadline);
    // A binary frame is used up too and gives nullopt, just like a time-out or a text that does
    // not read.
    if (!frame || frame->Type != relayclient::kTextMessage) return std::nullopt;
    auto message = wire::readRelayMessage(base::asText(frame->Data));
    if (!message) return std::nullopt;
    return *message;
  }

  // Stands in for a pairing, so that the send tests need none. The values go into the JSON
  // unescaped and must hold no quote or backslash. An empty sealing is written as an empty text,
  // not left out.
  void writePhoneState(const base::Bytes& secret, const std::string& sealing = "") {
    // The unnamed stream is closed at the end of this statement, so the file is complete before a
    // phone process opens it.
    std::ofstream(dir_ / "phone.json")
        << R"({"relayUrl":")" << url_ << R"(","receiverId":")" << kReceiverID
        << R"(","sharedSecret":")" << wire::base64Encode(secret)
        << R"(","phoneName":"Test Phone","desktopName":"Desk","sealing":")" << sealing << R"("})";
  }

  static constexpr const char* kReceiverID =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  TempDir dir_;
  relaytest::RelayProcess relay_;
  std::string url_ = relay_.url();
  relayclient::Context context_;
};

TEST_F(PhoneThroughRelay, PairsByReadingTheQrImage) {
  auto session = pairing::NewSession(url_, kReceiverID, "Desk & <Co>");
  ASSERT_TRUE(session);
  auto desktop = dial();
  ASSERT_TRUE(desktop);
  // The room has to be registered before the phone starts, since joining an unknown one ends in
  // room_not_found, as the next test shows.
  send(*desktop, {.Kind = Kind::kRegisterPairing, .Room = session->Payload.PairingRoom});
  auto png = session->QRPNG(320);
  ASSERT_TRUE(png);
  std::ofstream(dir_ / "qr.png", std::ios::binary) << *png;

  Subprocess phone({{PHONE_BINARY, "pair", "--qr-png", (dir_ / "qr.png").string(), "--name",
                     "Anna's phone", "--state", (dir_ / "phone.json").string()},
                    {},
                    true});
  // As nextMessage skips nothing, these two reads also check the order: the relay tells of the
  // peer first, then the phone's confirmation arrives.
  auto joined = nextMessage(*desktop);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Kind, Kind::kPeerJoined);
  auto confirm = nextMessage(*desktop);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->Kind, Kind::kPairingConfirm);
  EXPECT_EQ(confirm->PhoneName, "Anna's phone");
  EXPECT_EQ(confirm->Sealing, crypto::kSealingV2Name);
  // A desktop that does not name the sealing back: the phone seals with v1
  // and keeps no sealing in its state.
  send(*desktop, {.Kind = Kind::kPairingAck});

  // The state file is read only after the phone has ended, when it is sure to be written.
  EXPECT_EQ(phone.wait(), 0) << phone.stderrText();
  EXPECT_EQ(phone.readLine(1s), "paired with Desk & <Co>");
  const std::string state = testsupport::readFile(dir_ / "phone.json");
  EXPECT_NE(state.find(session->Payload.SharedSecret), std::string::npos);
  EXPECT_NE(state.find(kReceiverID), std::string::npos);
  EXPECT_EQ(state.find("sealing"), std::string::npos) << state;
}

TEST_F(PhoneThroughRelay, PairingAnUnknownRoomFailsClearly) {
  // The text a QR image would carry, given directly. No desktop registers this room, so the relay
  // has nothing to join the phone to.
  const std::string payload =
      pairing::encodePayload({url_, kReceiverID, "ffffffffffffffffffffffffffffffff",
                              wire::base64Encode(base::Bytes(32, 7)), "Desk"});
  auto result = runToEnd({PHONE_BINARY, "pair", "--qr-json", payload, "--name", "P", "--state",
                          (dir_ / "phone.json").string(), "--timeout", "5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("room_not_found"), std::string::npos) << result.err;
}

TEST_F(PhoneThroughRelay, PhotosAndAcknowledgementsMakeTheRoundTrip) {
  const base::Bytes secret(32, 0x42);
  writePhoneState(secret, std::string(crypto::kSealingV2Name));
  auto desktop = dial();
  ASSERT_TRUE(desktop);
  registerReceiver(*desktop);

  Subprocess phone({{PHONE_BINARY, "send", "--state", (dir_ / "phone.json").string(), "--generate",
                     "100000", "--count", "3"},
                    {},
                    true});
  // One status for each photo, in order of arrival. The phone must still exit with 0, since a
  // rejected photo has been answered too.
  std::vector<std::string> statuses = {"received", "rejected", "error"};
  for (int i = 0; i < 3; ++i) {
    auto frame = desktop->Messages()->Next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->Type, relayclient::kBinaryMessage);
    auto decoded = photoframe::Decode(frame->Data);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->Header.DeviceName, "Test Phone");
    EXPECT_EQ(decoded->Header.OriginalSize, 100000);
    auto nonce = wire::base64Decode(decoded->Header.Nonce);
    ASSERT_TRUE(nonce);
    // Sealed with the frame's header, length prefix included, authenticated.
    const auto head =
        base::ByteView(frame->Data).first(frame->Data.size() - decoded->Ciphertext.size());
    // Opening it without the header must fail; otherwise the photo would not be bound to its
    // header.
    EXPECT_FALSE(crypto::Decrypt(secret, *nonce, decoded->Ciphertext));
    auto photo = crypto::Decrypt(secret, *nonce, decoded->Ciphertext, {crypto::Sealing::kV2, head});
    ASSERT_TRUE(photo) << photo.error().message;
    EXPECT_EQ(photo->size(), 100000u);
    // ff d8 is how a JPEG starts.
    EXPECT_EQ((*photo)[0], 0xff);
    EXPECT_EQ((*photo)[1], 0xd8);
    // The nonce tells the phone which photo the status belongs to.
    send(*desktop,
         {.Kind = Kind::kPhotoAck, .Nonce = decoded->Header.Nonce, .Status = statuses[i]});
  }
  EXPECT_EQ(phone.wait(), 0) << phone.stderrText();
  std::vector<std::string> lines;
  while (auto line = phone.readLine(100ms)) lines.push_back(*line);
  // Sorting leaves the order of printing open, while the pairs stay fixed: the first frame,
  // answered with received, must have been IMG_0001.jpg.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ack error IMG_0003.jpg", "ack received IMG_0001.jpg",
                                             "ack rejected IMG_0002.jpg"}));
}

TEST_F(PhoneThroughRelay, NoReceiverMeansAClearFailure) {
  writePhoneState(base::Bytes(32, 1));
  // No desktop has registered, so the relay itself answers. The phone reports that on standard
  // output, in the place of an acknowledgement line.
  auto result = runToEnd({PHONE_BINARY, "send", "--state", (dir_ / "phone.json").string(),
                          "--generate", "1000", "--timeout", "5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "error receiver_offline IMG_0001.jpg\n");
}

TEST_F(PhoneThroughRelay, AMissingAcknowledgementTimesOut) {
  writePhoneState(base::Bytes(32, 1));
  auto desktop = dial();
  ASSERT_TRUE(desktop);
  // The receiver must be registered and stay connected without answering; otherwise the phone
  // would fail with receiver_offline before its time-out of 1 s.
  registerReceiver(*desktop);
  auto result = runToEnd({PHONE_BINARY, "send", "--state", (dir_ / "phone.json").string(),
                          "--generate", "1000", "--timeout", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no acknowledgement within the time-out"), std::string::npos)
      << result.err;
}

TEST_F(PhoneThroughRelay, AnUnreachableRelayFailsClearly) {
  writePhoneState(base::Bytes(32, 1));
  // The relay is stopped only after its address has been written to the state, so the phone dials
  // an address where nothing listens any more.
  EXPECT_EQ(relay_.stop(), 0);
  auto result = runToEnd({PHONE_BINARY, "send", "--state", (dir_ / "phone.json").string(),
                          "--generate", "1000", "--timeout", "2"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("glimmerdock-phone: dial ws://"), std::string::npos) << result.err;
}

}  // namespace
