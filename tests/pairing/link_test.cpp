/*
 * Checks pairing by link from both ends. The first tests pin what both sides must compute alike:
 * the link, the room derived from its key, and the byte layout of the transcript that the MACs
 * cover. The exchange tests then play the phone: they send a hello, read the computer's answer,
 * rebuild the transcript from it and send a finish with a MAC. The order matters, because the
 * transcript needs the computer's public key, which arrives only in the answer. The last tests
 * cover reading the phone's messages and the link of a whole session.
 */
#include "internal/pairing/link.hpp"

#include <gtest/gtest.h>

#include "internal/wire/json_reader.hpp"
#include "tools/phone/qr_reader.hpp"

namespace {

const base::Bytes kKey(32, 0xfb);  // Base64url "-_v7...", so both odd letters show
// Three 0xfb bytes give the four letters "-_v7". 32 bytes are ten such groups plus two bytes,
// which give "-_s" without padding, 43 letters in all.
const std::string kKeyText = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";

TEST(AppURL, IsTheRelaysHostOverHttp) {
  const struct {
    const char* relay;
    const char* app;
    // The relay's path and query go into "p" with "&" and "=" escaped, so that they cannot be
    // taken for separators: "/a&b=c#frag" becomes "/a%26b%3Dc", its fragment dropped. A missing
    // path becomes "/".
    const char* link;  // after the key
  } cases[] = {
      {"wss://relay.glimmerdock.app/ws", "https://relay.glimmerdock.app/", "&p=/ws"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080/", "&p=/ws"},
      {"wss://[::1]:8443/relay/ws?x=1", "https://[::1]:8443/", "&p=/relay/ws?x%3D1"},
      {"WSS://relay.example", "https://relay.example/", "&p=/"},
      {"wss://relay.example/a&b=c#frag", "https://relay.example/", "&p=/a%26b%3Dc"},
      {"https://relay.example/ws", "", ""},
      {"wss:///ws", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing::AppURL(c.relay), c.app) << c.relay;
    const std::string link = pairing::LinkURL(c.relay, kKey);
    // An address that is not ws or wss, or has no host, gives an empty app URL, and the link must
    // then be empty too and not a bare fragment with the key in it.
    if (*c.app == '\0') {
      EXPECT_EQ(link, "") << c.relay;
    } else {
      EXPECT_EQ(link, std::string(c.app) + "#k=" + kKeyText + c.link) << c.relay;
    }
  }
}

TEST(RoomForKey, IsHexOfTheKeyAndNeverTheKey) {
  auto room = pairing::RoomForKey(kKey);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), 32u);
  EXPECT_EQ(room->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both sides work out the room on their own, so the same key must always give the same room,
  // while a key of 0xfa bytes must give another.
  EXPECT_EQ(pairing::RoomForKey(kKey).value(), *room);
  EXPECT_NE(pairing::RoomForKey(base::Bytes(32, 0xfa)).value(), *room);
  // The key in hex would be "fbfb..." throughout, so this catches a room that merely spells out
  // part of the key.
  EXPECT_EQ(room->find("fbfb"), std::string::npos);
}

TEST(LinkTranscript, IsEveryFieldWithItsLength) {
  // Filled by position: room, phone's public key, computer's public key, phone's name, computer's
  // name, receiver ID.
  pairing::LinkTranscript t{"r", {1, 2}, {3}, "P", "", "id"};
  const base::Bytes out = pairing::linkTranscript(pairing::LinkRole::kPhone, t);
  std::string expected;
  const auto field = [&](std::string_view bytes) {
    // The length goes first as four bytes, highest byte first, so "phone" is 0 0 0 5 and then its
    // letters. An empty field still adds four zero bytes, and bytes cannot move between
    // neighbouring fields unnoticed. One length byte is enough here, as the longest field has 27
    // bytes.
    expected += std::string{'\0', '\0', '\0', static_cast<char>(bytes.size())};
    expected += bytes;
  };
  field("glimmerdock-pairing-link-v1");
  field("phone");
  field("r");
  field(std::string{'\1', '\2'});
  field(std::string{'\3'});
  field("P");
  field("");
  field("id");
  field("glimmerdock-photo-v2");
  EXPECT_EQ(base::asText(out), expected);
  // The role is part of the bytes, so the two sides' MACs differ even with the same key and the
  // same fields.
  EXPECT_NE(pairing::linkTranscript(pairing::LinkRole::kComputer, t), out);
}

// "Desk" is the computer's name that the transcripts below must repeat exactly, or their MACs
// would not match.
pairing::Session newSession() {
  auto session = pairing::NewSession("wss://relay.example/ws", std::string(64, 'c'), "Desk");
  EXPECT_TRUE(session);
  return *session;
}

struct KeyMessage {
  base::Bytes PublicKey, Mac;
  std::string ComputerName, ReceiverID, Type;
};

// Reads the computer's answer as a phone would. A failed read is recorded as a test failure.
KeyMessage readKeyMessage(const std::string& text) {
  KeyMessage m;
  auto value = wire::parseJson(text);
  EXPECT_TRUE(value);
  EXPECT_TRUE(wire::readObject(*value, "",
                               {wire::jsonField("type", m.Type), wire::jsonField("publicKey", m.PublicKey),
                                wire::jsonField("computerName", m.ComputerName),
                                wire::jsonField("receiverId", m.ReceiverID), wire::jsonField("mac", m.Mac)}));
  return m;
}

// The MAC stays empty, since a hello carries only the public key and the name.
pairing::LinkMessage hello(const crypto::KeyAgreement& phone, std::string name) {
  return {pairing::LinkMessage::Kind::kHello, phone.PublicKey(), std::move(name), {}};
}

pairing::LinkMessage finish(base::Bytes mac) {
  return {pairing::LinkMessage::Kind::kFinish, {}, {}, std::move(mac)};
}

// The phone's side written here with the same primitives: both sides end
// with one secret, and each MAC is the one the other expects.
TEST(ComputerExchange, AgreesTheSecretThePhoneDerives) {
  const pairing::Session session = newSession();
  pairing::ComputerExchange exchange(session);
  auto phone = crypto::KeyAgreement::Generate().value();
  auto answer = exchange.Answer(hello(phone, "Anna's phone"));
  ASSERT_TRUE(answer) << answer.error().message;
  const KeyMessage key = readKeyMessage(*answer);
  EXPECT_EQ(key.Type, "pairing_key");
  EXPECT_EQ(key.ComputerName, "Desk");
  EXPECT_EQ(key.ReceiverID, session.Payload.ReceiverID);

  // Built from what the phone knows: its own key and name, and the key the computer just sent. Any
  // field that differs from the computer's view changes the MAC.
  const pairing::LinkTranscript t{session.Payload.PairingRoom, phone.PublicKey(), key.PublicKey,
                                  "Anna's phone", "Desk", session.Payload.ReceiverID};
  EXPECT_EQ(key.Mac, pairing::linkMac(session.OneTimeKey, pairing::LinkRole::kComputer, t).value());
  auto point = phone.SharedPoint(key.PublicKey).value();
  // The secret depends on the agreed point and also on the one-time key from the link, so neither
  // is enough alone.
  auto secret = pairing::linkDeviceSecret(point, session.OneTimeKey).value();

  auto agreed = exchange.Finish(finish(pairing::linkMac(session.OneTimeKey, pairing::LinkRole::kPhone, t).value()));
  ASSERT_TRUE(agreed) << agreed.error().message;
  EXPECT_EQ(agreed->PhoneName, "Anna's phone");
  EXPECT_EQ(agreed->Secret, secret);
  EXPECT_EQ(agreed->Secret.size(), 32u);
  // Pairing by link yields a new secret, not the one that the session puts into its QR payload.
  EXPECT_NE(agreed->Secret, session.SharedSecret);
  // The exchange is over: the same MAC again gets nothing.
  EXPECT_FALSE(exchange.Finish(finish(pairing::linkMac(session.OneTimeKey, pairing::LinkRole::kPhone, t).value())));
}

TEST(ComputerExchange, RefusesWhatDoesNotComeFromTheKeysHolder) {
  const pairing::Session session = newSession();
  auto phone = crypto::KeyAgreement::Generate().value();
  // Builds a MAC over the correct transcript, so a case goes wrong only in the key or the role it
  // passes in.
  const auto macFor = [&](pairing::LinkRole role, const std::string& answer, base::ByteView key) {
    const KeyMessage m = readKeyMessage(answer);
    const pairing::LinkTranscript t{session.Payload.PairingRoom, phone.PublicKey(), m.PublicKey,
                                    "Phone", "Desk", session.Payload.ReceiverID};
    return pairing::linkMac(key, role, t).value();
  };
  const struct {
    const char* name;
    // Takes the answer because the transcript needs the computer's public key, which differs from
    // one exchange to the next.
    std::function<base::Bytes(const std::string& answer)> mac;
  } cases[] = {
      {"another key", [&](const std::string& a) { return macFor(pairing::LinkRole::kPhone, a, base::Bytes(32, 1)); }},
      {"the computer's own MAC sent back", [&](const std::string& a) { return readKeyMessage(a).Mac; }},
      {"the computer's role", [&](const std::string& a) { return macFor(pairing::LinkRole::kComputer, a, session.OneTimeKey); }},
      {"none", [](const std::string&) { return base::Bytes{}; }},
  };
  for (const auto& c : cases) {
    // Each case needs a new exchange, as one takes a single hello.
    pairing::ComputerExchange exchange(session);
    auto answer = exchange.Answer(hello(phone, "Phone"));
    ASSERT_TRUE(answer);
    auto agreed = exchange.Finish(finish(c.mac(*answer)));
    ASSERT_FALSE(agreed) << c.name;
    // The same message for each case, so the phone's side does not learn which check it failed.
    EXPECT_EQ(agreed.error().message, pairing::kLinkCheckFailed) << c.name;
  }
}

TEST(ComputerExchange, TakesOneHelloAndNoFinishBeforeIt) {
  const pairing::Session session = newSession();
  auto phone = crypto::KeyAgreement::Generate().value();
  {
    pairing::ComputerExchange exchange(session);
    EXPECT_FALSE(exchange.Finish(finish(base::Bytes(32, 0))));
  }
  {
    pairing::ComputerExchange exchange(session);
    ASSERT_TRUE(exchange.Answer(hello(phone, "Phone")));
    EXPECT_FALSE(exchange.Answer(hello(phone, "Phone")));
  }
  {
    pairing::ComputerExchange exchange(session);
    // 65 bytes starting with 4 have the length and the first byte of an uncompressed P-256 point,
    // so the refusal is about the coordinates and not the size.
    auto answer = exchange.Answer({pairing::LinkMessage::Kind::kHello, base::Bytes(65, 4), "Phone", {}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "crypto: not a P-256 public key");
  }
}

TEST(ReadLinkMessage, ReadsThePhonesThreeMessages) {
  auto hello = pairing::readLinkMessage(R"({"type":"pairing_hello","publicKey":"BAE=","phoneName":"P"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Kind, pairing::LinkMessage::Kind::kHello);
  // "BAE=" is Base64 for the two bytes 4 and 1. Reading does not check that they form a key;
  // Answer does that.
  EXPECT_EQ(hello->PublicKey, (base::Bytes{4, 1}));
  EXPECT_EQ(hello->PhoneName, "P");
  auto finish = pairing::readLinkMessage(R"({"type":"pairing_finish","mac":"not base64!"})");
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->Kind, pairing::LinkMessage::Kind::kFinish);
  // Bad Base64 does not fail the read but leaves the MAC empty, and Finish refuses an empty MAC,
  // as the "none" case above shows.
  EXPECT_TRUE(finish->Mac.empty());
  EXPECT_EQ(pairing::readLinkMessage(R"({"type":"pairing_failed"})")->Kind, pairing::LinkMessage::Kind::kFailed);
  // An unknown type, a value that is no object, cut-off JSON and a number where text belongs all
  // fail the read.
  for (const char* other : {R"({"type":"pairing_confirm"})", "[]", "{", R"({"type":"pairing_hello","phoneName":7})"}) {
    EXPECT_FALSE(pairing::readLinkMessage(other)) << other;
  }
}

TEST(Session, LinkCarriesTheOneTimeKeyOfItsRoomAndNotTheSecret) {
  const pairing::Session session = newSession();
  EXPECT_EQ(session.OneTimeKey.size(), 32u);
  EXPECT_EQ(session.Payload.PairingRoom, pairing::RoomForKey(session.OneTimeKey).value());
  EXPECT_EQ(session.AppURL(), "https://relay.example/");
  const std::string link = session.LinkURL();
  EXPECT_EQ(link, pairing::LinkURL("wss://relay.example/ws", session.OneTimeKey));
  EXPECT_EQ(link.find(session.Payload.SharedSecret.substr(0, 20)), std::string::npos);
  // The link holds the key and leaves the room to be derived from it.
  EXPECT_EQ(link.find(session.Payload.PairingRoom), std::string::npos);

  auto png = session.LinkQRPNG(320);
  ASSERT_TRUE(png) << png.error().message;
  auto image = phone::decodePng(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(phone::readQrText(*image), link);
}

}  // namespace
