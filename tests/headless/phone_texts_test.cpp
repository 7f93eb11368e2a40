// Texts a phone chooses (its name, a photo's file name) reach file names,
// notifications and the state file; whatever they hold, the desktop stays in
// charge of what they become.

#include <boost/json/serialize.hpp>
#include <regex>
#include <set>

#include "internal/crypto/crypto.hpp"
#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"
#include "tests/headless/headless_fixture.hpp"
#include "tests/relay/test_client.hpp"
#include "tools/phone/qr_reader.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string stringAt(const boost::json::value& object, const char* key) {
  return std::string(object.at(key).as_string());
}

class PhoneTexts : public Headless {
 protected:
  PhoneTexts() : Headless({Start::Stage::kRegistered}) {}

  // The simulated phone's state file, read as JSON.
  boost::json::value phoneState() const {
    auto value = wire::parseJson(testsupport::readFile(phone_));
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : boost::json::value();
  }

  // Makes the simulated phone call itself `name` in the headers it sends.
  void renamePhone(const std::string& name) {
    const auto state = phoneState();
    wire::JsonWriter json;
    json.beginObject();
    for (const char* key : {"relayUrl", "receiverId", "sharedSecret", "desktopName"}) {
      json.key(key).string(stringAt(state, key));
    }
    json.key("phoneName").string(name);
    // The sealing agreed at pairing, which the desktop holds the phone to.
    if (const auto* sealing = state.as_object().if_contains("sealing")) {
      json.key("sealing").string(std::string(sealing->as_string()));
    }
    json.endObject();
    testsupport::writeFile(phone_, json.text());
  }
};

TEST_F(PhoneTexts, HostileDeviceNamesGiveVisibleFileNamesAndInertNotifications) {
  // glimmerdock-phone passes --name on as it is: escape codes, line breaks
  // and bidirectional controls travel through pairing into every header.
  const std::string pairedName = "<img src=x onerror=alert(1)>\x1b[0m\u202egpj.exe\r\n";
  pairPhone(pairedName, phone_);
  takeEvents();

  const struct {
    std::optional<std::string> rename;  // none: the name given when pairing
    std::string filePrefix, shown;
  } cases[] = {
      {std::nullopt, "<img-src=x-onerror=alert(1)>-[0m-gpj.exe--",
       "&lt;img src=x onerror=alert(1)&gt; [0mgpj.exe  "},
      {".hidden", "-hidden", ".hidden"},
      {std::string("Bob\0Eve", 7), "Bob-Eve", "Bob Eve"},
      {"\u2066\u2067x\u2069", "--x-", "x"},
      {"a\tb\x7f"
       "c\xc2\x9b"
       "d",
       "a-b-c-d", "a b c d"},
      {"'\"&amp;/..", "'\"&amp;-..", "&#39;&quot;&amp;amp;/.."},
  };
  std::set<std::string> seen;
  std::string expectedNotifications;
  std::size_t calls = 0;
  for (const auto& c : cases) {
    if (c.rename) renamePhone(*c.rename);
    auto sent = phoneSend(phone_, {"--generate", "100"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");

    std::vector<std::string> added;
    for (const std::string& name : picturesIn(destination_)) {
      if (seen.insert(name).second) added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u) << c.filePrefix;
    const std::string& name = added[0];
    EXPECT_TRUE(name.starts_with(c.filePrefix + "_")) << name;
    EXPECT_TRUE(std::regex_match(name.substr(std::min(name.size(), c.filePrefix.size())),
                                 std::regex(R"(_\d{8}_\d{6}_[0-9a-f]{8}\.jpg)")))
        << name;
    EXPECT_EQ(fs::file_size(destination_ / name), 100u);

    // The fake notify-send writes each argument followed by "|", one call a line.
    expectedNotifications +=
        "--app-name=Glimmerdock|--|Glimmerdock|Received photo from " + c.shown + "|\n";
    EXPECT_EQ(notifications(++calls), expectedNotifications) << c.filePrefix;
  }
}

TEST_F(PhoneTexts, APhoneNameCutInsideAnEmojiStillPairs) {
  auto info = callOk("StartPairing", R"(["Test Desk"])");
  auto png = wire::base64Decode(stringAt(info, "qrCodePngBase64"));
  ASSERT_TRUE(png);
  auto image = phone::decodePng(std::string(png->begin(), png->end()));
  ASSERT_TRUE(image);
  auto qrText = phone::readQrText(*image);
  ASSERT_TRUE(qrText);
  auto offer = wire::parseJson(*qrText);
  ASSERT_TRUE(offer) << offer.error().message;

  // The exact bytes a phone sends when it cuts "Bob😀" after the first half
  // of the emoji's surrogate pair.
  relaytest::TestClient phone(stringAt(*offer, "relayUrl"));
  phone.sendText(R"({"type":"join_pairing","room":")" + stringAt(*offer, "pairingRoom") + R"("})");
  phone.sendText(R"({"type":"pairing_confirm","phoneName":"Bob\ud83d"})");
  EXPECT_EQ(phone.nextText(), R"({"type":"pairing_ack"})");

  auto paired = waitEvent("pairing:paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(stringAt(paired->payload, "name"), "Bob" + kReplacement);
  const auto devices = callOk("ListDevices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(stringAt(devices[0], "name"), "Bob" + kReplacement);
  EXPECT_NE(stateFile().find("\"name\": \"Bob" + kReplacement + "\""), std::string::npos);
}

TEST_F(PhoneTexts, AHeaderWithALoneSurrogateIsSavedAndAcknowledged) {
  pairPhone("Test Phone", phone_);
  takeEvents();
  const auto state = phoneState();
  auto secret = wire::base64Decode(stringAt(state, "sharedSecret"));
  ASSERT_TRUE(secret);

  const std::string photo = "\xff\xd8\xff\xe0 a photo \xff\xd9";
  auto nonceBytes = crypto::NewNonce();
  ASSERT_TRUE(nonceBytes);
  const std::string nonce = wire::base64Encode(*nonceBytes);
  // Written by hand: the JSON writers here never produce a lone surrogate.
  const std::string header = R"({"deviceName":"Bob\uD83D","filename":"IMG\ud83d.jpg",)"
                             R"("timestamp":"2026-01-02T03:04:05Z","nonce":")" +
                             nonce + R"(","originalSize":)" + std::to_string(photo.size()) +
                             R"(,"compressed":false})";
  // The phone agreed at pairing to seal with the header authenticated: these
  // very bytes, length first, are the associated data.
  ASSERT_EQ(stringAt(state, "sealing"), crypto::kSealingV2Name);
  const std::string head = relaytest::photoFrame(header, "");
  auto sealed = crypto::Encrypt(*secret, *nonceBytes, base::asBytes(photo),
                                {crypto::Sealing::kV2, base::asBytes(head)});
  ASSERT_TRUE(sealed);

  relaytest::TestClient sender(stringAt(state, "relayUrl"));
  sender.sendText(R"({"type":"register_sender","receiverId":")" + stringAt(state, "receiverId") +
                  R"("})");
  sender.sendBinary(head + std::string(base::asText(*sealed)));
  EXPECT_EQ(sender.nextText(), relaytest::photoAck(nonce, "received"));

  const auto pictures = picturesIn(destination_);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].starts_with("Bob" + kReplacement + "_")) << pictures[0];
  EXPECT_EQ(testsupport::readFile(destination_ / pictures[0]), photo);
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(stringAt(log[0], "filename"), "IMG" + kReplacement + ".jpg");
  EXPECT_EQ(stringAt(log[0], "deviceName"), "Bob" + kReplacement);
  EXPECT_EQ(stringAt(log[0], "status"), "received");
  EXPECT_EQ(notifications(1),
            "--app-name=Glimmerdock|--|Glimmerdock|Received photo from Bob" + kReplacement + "|\n");
}

}  // namespace
}  // namespace headlesstest
