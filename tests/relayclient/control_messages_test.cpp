#include <gtest/gtest.h>

#include "internal/relayclient/messages.hpp"

namespace {

using relayclient::ControlEnvelope;
using relayclient::encodeControlEnvelope;
using relayclient::encodePhotoAck;
using relayclient::photoAck;
using relayclient::readControlEnvelope;
using relayclient::readPairingConfirm;

TEST(ControlMessages, EnvelopeIsCompactWithEmptyKeysLeftOut) {
  const struct {
    ControlEnvelope envelope;
    std::string json;
  } cases[] = {
      {{"register_receiver", "", "ab12", "", ""},
       R"({"type":"register_receiver","receiverId":"ab12"})"},
      {{"register_pairing", "r00m", "", "", ""}, R"({"type":"register_pairing","room":"r00m"})"},
      {{"pairing_ack", "", "", "", ""}, R"({"type":"pairing_ack"})"},
      {{"", "", "", "", ""}, R"({"type":""})"},
      {{"error", "room", "id", "code", "text"},
       R"({"type":"error","room":"room","receiverId":"id","code":"code","message":"text"})"},
      // HTML-sensitive characters, line separators and broken UTF-8.
      {{"a<b>&c", "", "", "", "\xe2\x80\xa8\xe2\x80\xa9 \xff \"q\"\n"},
       R"({"type":"a\u003cb\u003e\u0026c","message":"\u2028\u2029 \ufffd \"q\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeControlEnvelope(c.envelope), c.json);
}

TEST(ControlMessages, PhotoAckAlwaysCarriesAllThreeKeys) {
  EXPECT_EQ(encodePhotoAck(photoAck{}), R"({"type":"photo_ack","nonce":"","status":""})");
  photoAck ack;
  ack.Nonce = "AAECAwQFBgcICQoL";
  ack.Status = "rejected";
  EXPECT_EQ(encodePhotoAck(ack),
            R"({"type":"photo_ack","nonce":"AAECAwQFBgcICQoL","status":"rejected"})");
}

TEST(ControlMessages, ReadingMatchesKeysInAnyCaseAndKeepsTypeTextAsIs) {
  const struct {
    std::string json;
    ControlEnvelope expected;
  } cases[] = {
      {R"({"TYPE":"peer_joined"})", {"peer_joined", "", "", "", ""}},
      {R"({"type":"Peer_Joined"})", {"Peer_Joined", "", "", "", ""}},
      {R"({"type":"error","code":"room_full","message":"full"})",
       {"error", "", "", "room_full", "full"}},
      {R"({"Type":"x","ROOM":"r","receiverid":"id","Code":"c","MESSAGE":"m"})",
       {"x", "r", "id", "c", "m"}},
      {R"({"type":"error","code":null,"extra":[1,{"a":2}]})", {"error", "", "", "", ""}},
      {R"({"type":"a","type":"b"})", {"b", "", "", "", ""}},
      {" {\"type\":\"peer_left\"}\n", {"peer_left", "", "", "", ""}},
      {"{}", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto envelope = readControlEnvelope(c.json);
    ASSERT_TRUE(envelope) << c.json << ": " << envelope.error().message;
    EXPECT_EQ(*envelope, c.expected) << c.json;
  }
}

TEST(ControlMessages, WrongTypesAndNonObjectsFailTheWholeRead) {
  const char* inputs[] = {
      R"({"type":"error","code":404})",
      R"({"type":7})",
      R"({"type":"peer_joined","room":{}})",
      R"({"type":"peer_joined","message":true})",
      R"(["type","peer_joined"])",
      R"("peer_joined")",
      R"({"type":"peer_joined"} {"type":"peer_left"})",
      R"({"type":"peer_joined")",
      "",
  };
  for (const char* input : inputs) EXPECT_FALSE(readControlEnvelope(input)) << input;
  EXPECT_EQ(readControlEnvelope(R"({"type":"error","code":404})").error().message,
            R"(json: cannot read number into "code" (want string))");
}

TEST(ControlMessages, PairingConfirmationBodyIsReadFromTheSameText) {
  const std::string text = R"({"type":"pairing_confirm","phoneName":"Ana's <phone>"})";
  auto envelope = readControlEnvelope(text);
  auto confirm = readPairingConfirm(text);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(envelope->Type, "pairing_confirm");
  EXPECT_EQ(confirm->PhoneName, "Ana's <phone>");

  EXPECT_EQ(readPairingConfirm(R"({"PHONENAME":"Pixel"})")->PhoneName, "Pixel");
  EXPECT_EQ(readPairingConfirm(R"({"type":"pairing_confirm"})")->PhoneName, "");
  EXPECT_FALSE(readPairingConfirm(R"({"phoneName":42})"));
}

}  // namespace
