/*
 * Checks the pairing session that a phone joins by scanning a QR code. NewSession draws a room and
 * a secret, encodePayload writes them as JSON along with the relay, receiver and device name, and
 * QRPNG draws that text as an image. The tests follow this path and then go back along it,
 * decoding the PNG, reading the code and comparing the text with the payload. Failures of the
 * random source, of malformed JSON and of oversized content are covered too.
 */
#include "internal/pairing/session.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "internal/pairing/qr_image.hpp"
#include "internal/wire/base64.hpp"
#include "tools/phone/qr_reader.hpp"

namespace {

const std::string kReceiverID(64, 'a');

pairing::Session newSession(const std::string& deviceName) {
  auto session = pairing::NewSession("wss://relay.example/ws", kReceiverID, deviceName);
  EXPECT_TRUE(session) << session.error().message;
  return *session;
}

TEST(NewSession, MakesAFreshRoomAndSecretEachTime) {
  const pairing::Session a = newSession("Desk");
  const pairing::Session b = newSession("Desk");
  EXPECT_NE(a.Payload.PairingRoom, b.Payload.PairingRoom);
  EXPECT_NE(a.SharedSecret, b.SharedSecret);
  for (const auto* s : {&a, &b}) {
    EXPECT_EQ(s->Payload.PairingRoom.size(), 32u);
    EXPECT_EQ(s->Payload.PairingRoom.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s->SharedSecret.size(), 32u);
    // 32 bytes are ten groups of three plus two bytes, so Base64 gives 11 groups of four, 44
    // letters, the last one a single "=".
    EXPECT_EQ(s->Payload.SharedSecret.size(), 44u);
    EXPECT_TRUE(s->Payload.SharedSecret.ends_with("=") && !s->Payload.SharedSecret.ends_with("=="));
    EXPECT_EQ(wire::base64Decode(s->Payload.SharedSecret).value(), s->SharedSecret);
    EXPECT_EQ(s->Payload.RelayURL, "wss://relay.example/ws");
    EXPECT_EQ(s->Payload.ReceiverID, kReceiverID);
  }
}

TEST(NewSession, FailsWhenTheRandomSourceFails) {
  base::RandomFailureForTesting broken;
  // The failure has to reach the caller in place of a session, since a room or secret made without
  // randomness could be guessed.
  EXPECT_FALSE(pairing::NewSession("wss://r/ws", kReceiverID, "Desk"));
}

TEST(Payload, IsCompactOrderedAndEscaped) {
  const struct {
    std::string deviceName, expectedTail;
  } cases[] = {
      {"Desk", R"("deviceName":"Desk"})"},
      {"", R"("deviceName":""})"},
      {"Tom & <Jerry>", R"("deviceName":"Tom \u0026 \u003cJerry\u003e"})"},
  };
  for (const auto& c : cases) {
    // Filled by position in the order the JSON is written: relay, receiver, room, secret, device
    // name. Comparing the whole text pins that order and the absence of spaces, and an empty name
    // is still written out.
    const pairing::Payload payload{"wss://r/ws", "rid", "room", "c2VjcmV0", c.deviceName};
    EXPECT_EQ(pairing::encodePayload(payload),
              R"({"relayUrl":"wss://r/ws","receiverId":"rid","pairingRoom":"room",)"
              R"("sharedSecret":"c2VjcmV0",)" +
                  c.expectedTail);
  }
}

TEST(Payload, ReadsBackAsWrittenWithKeysInAnyCase) {
  const pairing::Payload payload{"wss://r/ws", kReceiverID, std::string(32, '0'), "c2VjcmV0",
                                 "Tom & <Jerry>"};
  EXPECT_EQ(pairing::readPayload(pairing::encodePayload(payload)), payload);
  const struct {
    std::string text;
    // Unknown keys are skipped, while a null or an absent key leaves its field empty, so "{}"
    // reads as an empty payload. A number where text belongs fails the whole read.
    std::optional<pairing::Payload> expected;  // none: the read fails
  } cases[] = {
      {R"({"RELAYURL":"u","receiverid":"id","pairingRoom":"r","extra":1,"deviceName":null})",
       pairing::Payload{"u", "id", "r", "", ""}},
      {"{}", pairing::Payload{}},
      {R"({"pairingRoom":5})", std::nullopt},
      {"[]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = pairing::readPayload(c.text);
    // Comparing has_value first makes both sides present inside the if below, so neither is
    // dereferenced empty.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(QRPNG, ScansBackToThePayloadText) {
  // The second name mixes letters outside ASCII, an emoji and characters that the JSON escapes,
  // and the scan must give back exactly the same bytes.
  for (const std::string name : {"Desk", "Ünïcødé 📷 & <b>", ""}) {
    const pairing::Session session = newSession(name);
    auto png = session.QRPNG(320);
    ASSERT_TRUE(png) << png.error().message;
    auto image = phone::decodePng(*png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 320);
    EXPECT_EQ(phone::readQrText(*image), pairing::encodePayload(session.Payload)) << name;
  }
}

TEST(QRPNG, DrawsBlackAndWhiteWithAQuietZone) {
  auto png = pairing::qrCodePng("hello", 320);
  ASSERT_TRUE(png);
  auto image = phone::decodePng(*png);
  ASSERT_TRUE(image);
  // "hello" fits version 1: 21 modules + 8 of quiet zone = 29, so the first
  // 4*320/29 (about 44) pixel rows and columns are white.
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 320; ++x) ASSERT_EQ(image->pixels[y * 320 + x], 255) << x << "," << y;
  }
  // The finder pattern's corner module is dark.
  EXPECT_EQ(image->pixels[45 * 320 + 45], 0);
  // Only the two extremes may occur, so no grey edges appear although 320 is not a multiple of 29.
  for (unsigned char p : image->pixels) ASSERT_TRUE(p == 0 || p == 255);
}

TEST(QRPNG, SmallSizeGivesOnePixelPerModule) {
  auto png = pairing::qrCodePng("hello", 10);
  ASSERT_TRUE(png);
  auto image = phone::decodePng(*png);
  ASSERT_TRUE(image);
  // The 10 pixels asked for are fewer than the 29 modules, so the image grows to 29 instead of
  // losing modules.
  ASSERT_EQ(image->width, 29);
  ASSERT_EQ(image->height, 29);
  // Readers need more than one pixel per module; blow it up tenfold to read it.
  phone::GrayImage large{290, 290, std::vector<unsigned char>(290 * 290)};
  for (int y = 0; y < 290; ++y) {
    // Whole-number division repeats each pixel in a 10 by 10 block: x = 47, y = 5 takes column 4
    // of row 0.
    for (int x = 0; x < 290; ++x) large.pixels[y * 290 + x] = image->pixels[(y / 10) * 29 + x / 10];
  }
  EXPECT_EQ(phone::readQrText(large), "hello");
}

TEST(QRPNG, TooLongContentFails) {
  // A QR code holds at most 2953 bytes, so this name alone is too much. The session itself is
  // still made, and the error comes only when the code is drawn.
  const pairing::Session session = newSession(std::string(3000, 'x'));
  auto png = session.QRPNG(320);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message, "content too long to encode");
}

}  // namespace
