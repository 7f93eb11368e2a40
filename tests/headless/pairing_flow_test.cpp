/*
 * Pairs a simulated phone with the running app and checks what both sides keep. A test asks the
 * app for a QR code through StartPairing, hands the reply to pairWith, which runs the phone
 * program to its end, and then compares events, replies and the two state files. The phone's file
 * phone_ and the picture folder live as long as the fixture, so a test that pairs repeatedly has
 * to clear devices and events between rounds. The remaining tests cover the name a phone gives,
 * rooms that have ended and a relay address that cannot be used.
 */
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class Pairing : public Headless {
 protected:
  // Tests begin at the registered stage, before a phone is paired, because pairing is what they
  // exercise.
  Pairing() : Headless({Start::Stage::kRegistered}) {}

  // Runs the phone's pairing against the QR code of `info` to its end.
  testsupport::RunResult pairWith(const boost::json::value& info, const std::string& name,
                                  const std::vector<std::string>& extra = {}) {
    auto png = wire::base64Decode(std::string(info.at("qrCodePngBase64").as_string()));
    EXPECT_TRUE(png);
    // The stream is a temporary, destroyed at the end of this statement, so the PNG is flushed and
    // closed before the phone reads it.
    std::ofstream(home_ / "qr.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    std::vector<std::string> argv{PHONE_BINARY, "pair", "--qr-png", (home_ / "qr.png").string(),
                                  "--name",     name,   "--state",  phone_.string(),
                                  "--timeout",  "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::runToEnd(argv);
  }

  // The "sealing" of the one device in the state file; nothing when absent.
  std::optional<std::string> storedSealing() {
    auto file = wire::parseJson(stateFile());
    EXPECT_TRUE(file);
    if (!file) return std::nullopt;
    const auto& devices = file->at("devices").as_array();
    // Exactly one device is a precondition. With none or several the check fails here, and the
    // empty result merely ends the helper early.
    EXPECT_EQ(devices.size(), 1u);
    if (devices.size() != 1) return std::nullopt;
    // if_contains gives null for a missing member where at() would throw. An empty string in the
    // file would still differ from an absent member, which is what the cases compare.
    const auto* sealing = devices[0].as_object().if_contains("sealing");
    if (!sealing) return std::nullopt;
    return std::string(sealing->as_string());
  }
};

// What the phone offers at pairing, what the desktop keeps and names back,
// and how the phone then seals: photos from either kind of phone arrive.
TEST_F(Pairing, TheSealingAPhoneOffersIsStoredEchoedAndUsed) {
  struct Case {
    std::string offered;                // what pairing_confirm names; empty: nothing
    std::optional<std::string> stored;  // in the state file; nothing: no member at all
  };
  const Case cases[] = {
      {"glimmerdock-photo-v2", "glimmerdock-photo-v2"},
      {"", std::nullopt},
      {"glimmerdock-photo-v9", std::nullopt},  // one this desktop does not know
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    // Devices of the previous round go first, because storedSealing expects a single one. The list
    // is held in a variable since as_array() refers into it; a temporary could be gone before the
    // loop runs.
    const auto listed = callOk("ListDevices");
    for (const auto& device : listed.as_array()) {
      callOk("RemoveDevice", "[\"" + std::string(device.at("id").as_string()) + "\"]");
    }
    // Events of earlier rounds are taken away, so that an old pairing:paired cannot satisfy the
    // wait below.
    takeEvents();
    auto result =
        pairWith(callOk("StartPairing", R"(["Desk"])"), "Phone", {"--sealing", c.offered});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(waitEvent("pairing:paired"));
    EXPECT_EQ(storedSealing(), c.stored);
    // The phone seals with the header only once the desktop named that back.
    auto phoneState = wire::parseJson(testsupport::readFile(phone_));
    ASSERT_TRUE(phoneState);
    const auto* phoneSealing = phoneState->as_object().if_contains("sealing");
    // Both sides must agree: for the unknown v9 offer the desktop stores nothing, and the phone's
    // file must have no sealing either.
    EXPECT_EQ(phoneSealing ? std::optional<std::string>(phoneSealing->as_string()) : std::nullopt,
              c.stored);

    // Pictures pile up over the rounds, so the check is on growth: if the folder starts empty, the
    // counts run 0 to 2, 2 to 4 and 4 to 6.
    const auto before = picturesIn(destination_).size();
    auto sent = phoneSend(phone_, {"--generate", "3000", "--count", "2"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    std::vector<std::string> acks;
    std::istringstream lines(sent.out);
    for (std::string line; std::getline(lines, line);) acks.push_back(line);
    // Sorted, so that the order in which the two acknowledgements were printed does not matter.
    std::sort(acks.begin(), acks.end());
    EXPECT_EQ(acks,
              (std::vector<std::string>{"ack received IMG_0001.jpg", "ack received IMG_0002.jpg"}));
    EXPECT_EQ(picturesIn(destination_).size(), before + 2);
  }
}

TEST_F(Pairing, APhoneThatScansTheCodeBecomesAPairedDevice) {
  auto info = callOk("StartPairing", R"(["Test Desk"])");
  // The spaces and the tab around the name must be gone from the event, the device list and the
  // state file, while the inner space and the apostrophe stay.
  auto result = pairWith(info, "  Anna's phone \t");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(waitEvent("pairing:peer_joined"));
  auto paired = waitEvent("pairing:paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->payload.at("name").as_string(), "Anna's phone");
  EXPECT_EQ(paired->payload.as_object().size(), 3u);  // id, name, pairedAt: never the secret

  const auto devices = callOk("ListDevices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  // Comparing whole values ties the list to the event: same members, same contents.
  EXPECT_EQ(devices[0], paired->payload);
  EXPECT_EQ(devices[0].as_object().if_contains("sharedSecret"), nullptr);
  EXPECT_NE(stateFile().find("\"name\": \"Anna's phone\""), std::string::npos);
  // The phone keeps the same secret that the desktop stored.
  const std::string phoneState = testsupport::readFile(phone_);
  // The searched text is 17 characters long, so adding 17 lands on the first character of the
  // secret. A 32-byte secret takes 44 characters in base64, padding included, hence the length
  // below.
  const std::size_t at = phoneState.find("\"sharedSecret\": \"") + 17;
  EXPECT_NE(stateFile().find(phoneState.substr(at, 44)), std::string::npos);
}

TEST_F(Pairing, ABlankPhoneNameIsStoredAsIPhone) {
  // Nothing but spaces counts as no name, and the default takes its place.
  auto result = pairWith(callOk("StartPairing", R"(["Desk"])"), "   ");
  ASSERT_EQ(result.status, 0) << result.err;
  auto paired = waitEvent("pairing:paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->payload.at("name").as_string(), "iPhone");
}

TEST_F(Pairing, ANewPairingOrACancelEndsTheOldRoom) {
  auto first = callOk("StartPairing", R"(["Desk"])");
  // Starting again replaces the first room; both replies are kept so that each QR code can be
  // tried after its room has ended.
  auto second = callOk("StartPairing", R"(["Desk"])");
  auto stale = pairWith(first, "Old");
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("room_not_found"), std::string::npos) << stale.err;

  EXPECT_EQ(callOk("CancelPairing"), boost::json::value(nullptr));
  auto cancelled = pairWith(second, "New");
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.err.find("room_not_found"), std::string::npos) << cancelled.err;
  EXPECT_EQ(boost::json::serialize(callOk("ListDevices")), "[]");
  // Neither failed attempt may show up as a pairing event, just as neither left a device in the
  // list.
  for (const Event& event : takeEvents()) {
    EXPECT_FALSE(event.name.starts_with("pairing:")) << event.name;
  }
  // Cancelling with no pairing open is no error and gives the same null reply.
  EXPECT_EQ(callOk("CancelPairing"), boost::json::value(nullptr));
}

TEST_F(Pairing, ARelayAddressThatIsNoWebSocketUrlFailsTheStart) {
  // The settings call itself succeeds with an http address; the error appears when a pairing needs
  // the relay.
  callOk("SetSettings", R"([{"destinationFolder":")" + destination_.string() +
                            R"(","confirmMode":"auto","relayAddress":"http://relay.example/ws"}])");
  auto reply = call("StartPairing", R"(["Desk"])");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, "malformed ws or wss URL");
}

}  // namespace
}  // namespace headlesstest
