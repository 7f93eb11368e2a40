// A photo frame whose header someone on its way changed, sent ahead of the
// phone's own copy: refused for a phone that seals with its header
// authenticated; saved under the changed names for a phone that does not
// (the limitation that the README states).
#include <algorithm>
#include <fstream>

#include "internal/photoframe/photoframe.hpp"
#include "internal/base/bytes.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "tests/headless/headless_fixture.hpp"
#include "tests/relay/test_client.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class ChangedHeader : public Headless {
 protected:
  ChangedHeader() : Headless({Start::Stage::kRegistered}) {}

  // Pairs the simulated phone offering `sealing` (empty: none).
  void pairOffering(const std::string& sealing) {
    auto info = callOk("StartPairing", R"(["Desk"])");
    auto png = wire::base64Decode(std::string(info.at("qrCodePngBase64").as_string()));
    ASSERT_TRUE(png);
    std::ofstream(home_ / "qr.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    auto paired =
        testsupport::runToEnd({PHONE_BINARY, "pair", "--qr-png", (home_ / "qr.png").string(),
                               "--name", "Anna", "--state", phone_.string(), "--sealing", sealing});
    ASSERT_EQ(paired.status, 0) << paired.err;
    ASSERT_TRUE(waitEvent("pairing:paired"));
  }

  // A frame exactly as the phone sends it, which the desktop has not seen:
  // the phone keeps it while the desktop is away.
  base::Bytes phoneFrameNotYetDelivered() {
    app_->closeStdin();
    EXPECT_EQ(app_->wait(), 0) << app_->stderrText();
    const fs::path frames = home_ / "frames";
    fs::create_directories(frames);
    auto offline = phoneSend(
        phone_, {"--generate", "2000", "--keep-frames", frames.string(), "--timeout", "5"});
    EXPECT_EQ(offline.out, "error receiver_offline IMG_0001.jpg\n") << offline.err;
    startApp();
    auto status = waitEvent("relay:status");
    EXPECT_TRUE(status && status->payload == boost::json::value(true));
    takeEvents();
    const std::string bytes = testsupport::readFile(frames / "0001.frame");
    return base::Bytes(bytes.begin(), bytes.end());
  }
};

// The same frame with other names and time in its header: the photo and its
// nonce untouched.
std::string changedCopy(const base::Bytes& frame) {
  auto decoded = photoframe::Decode(frame);
  EXPECT_TRUE(decoded);
  photoframe::Header header = decoded->Header;
  header.DeviceName = "Attacker";
  header.Filename = "invoice.pdf";
  header.Timestamp = "2020-01-01T00:00:00Z";
  return std::string(base::asText(photoframe::Encode(header, decoded->Ciphertext)));
}

TEST_F(ChangedHeader, IsRefusedWhenThePhoneSealsWithItsHeader) {
  pairOffering("glimmerdock-photo-v2");
  const base::Bytes frame = phoneFrameNotYetDelivered();

  relaytest::TestClient onTheWay(relay_->url());
  onTheWay.sendText(R"({"type":"register_sender","receiverId":")" + receiverID_ + R"("})");
  onTheWay.sendBinary(changedCopy(frame));
  // Treated like any frame no paired device opens: an entry that names no
  // device, and nothing saved.
  auto refused = waitEvent("log:appended");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload.at("status").as_string(), "error");
  EXPECT_EQ(refused->payload.as_object().if_contains("deviceId"), nullptr);
  EXPECT_TRUE(picturesIn(destination_).empty());

  // The phone's own copy is then saved under its own names.
  const fs::path real = home_ / "real.frame";
  testsupport::writeFile(real, std::string(base::asText(frame)));
  auto sent = phoneSend(phone_, {"--resend", real.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");
  const auto pictures = picturesIn(destination_);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].starts_with("Anna_")) << pictures[0];
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("filename").as_string(), "IMG_0001.jpg");
  EXPECT_EQ(log[0].at("status").as_string(), "received");
  EXPECT_EQ(log[0].at("deviceName").as_string(), "Anna");
  EXPECT_EQ(log[1].at("status").as_string(), "error");
}

// A phone that named no sealing at pairing keeps the first sealing, whose
// header nobody authenticates: the changed copy wins, and the real one is
// then taken for a copy of a photo already saved.
TEST_F(ChangedHeader, WinsWhenThePhoneSealsThePhotoAlone) {
  pairOffering("");
  const base::Bytes frame = phoneFrameNotYetDelivered();

  relaytest::TestClient onTheWay(relay_->url());
  onTheWay.sendText(R"({"type":"register_sender","receiverId":")" + receiverID_ + R"("})");
  onTheWay.sendBinary(changedCopy(frame));
  auto decoded = photoframe::Decode(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(onTheWay.nextText(), relaytest::photoAck(decoded->Header.Nonce, "received"));

  const fs::path real = home_ / "real.frame";
  testsupport::writeFile(real, std::string(base::asText(frame)));
  auto sent = phoneSend(phone_, {"--resend", real.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "ack received IMG_0001.jpg\n");
  const auto pictures = picturesIn(destination_);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].starts_with("Attacker_")) << pictures[0];
  const auto log = callOk("ListTransferLog").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("filename").as_string(), "invoice.pdf");
}

}  // namespace
}  // namespace headlesstest
