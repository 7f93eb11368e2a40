/*
 * Holds the computer's half of link pairing: it turns a relay address and a one-time key into the
 * link for the phone, and it runs the key exchange that follows. Incoming text goes through
 * readLinkMessage into a ComputerExchange, which needs Answer before Finish. Answer records both
 * public keys and names in the transcript, and both MACs are computed over that same record, so a
 * difference between what the two sides saw shows up as a failed check in Finish. The device
 * secret stays inside the exchange until that check has passed.
 */
#include "internal/pairing/link.hpp"

#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace pairing {
namespace {

// These labels go byte for byte into the MAC input and the key derivations, so a phone that uses
// other bytes gets a different MAC, room or secret. Separate info strings keep the outputs of the
// two derivations apart.
constexpr std::string_view kTranscriptLabel = "glimmerdock-pairing-link-v1";
constexpr std::string_view kRoomInfo = "glimmerdock-pairing-room";
constexpr std::string_view kSecretInfo = "glimmerdock-device-secret";

struct SplitURL {
  bool secure = false;
  std::string_view authority;
  std::string_view rest;  // path and query, "" when there is none
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<SplitURL> splitRelayURL(std::string_view url) {
  SplitURL split;
  if (startsWithNoCase(url, "wss://")) {
    split.secure = true;
    url.remove_prefix(6);
  } else if (startsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  url = url.substr(0, url.find('#'));
  const std::size_t end = url.find_first_of("/?");
  split.authority = url.substr(0, end);
  if (split.authority.empty()) return std::nullopt;
  split.rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  return split;
}

// A 32-byte key gives 44 Base64 characters, the last of them padding, so 43 remain.
std::string base64url(base::ByteView bytes) {
  std::string text = wire::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Keeps what a URL fragment's parameter may hold as it is; '&', '=', '+',
// '#', '%' and everything outside ASCII become %XX.
std::string encodeParameter(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, because a negative char would make the shift below index outside kHex. Byte 0xC3
    // gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/:@!$'()*,;?").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The length prefix fixes where each field ends: without it the names "ab", "c" and "a", "bc"
// would give the same bytes and so the same MAC. "ab" is written as 0 0 0 2 and then its two
// bytes.
void appendField(base::Bytes& out, base::ByteView field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  const std::uint8_t length[] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), std::begin(length), std::end(length));
  out.insert(out.end(), field.begin(), field.end());
}

std::unexpected<base::Error> checkFailed() {
  return base::fail(base::ErrorKind::kAuthentication, std::string(kLinkCheckFailed));
}

}  // namespace

std::string AppURL(std::string_view relayURL) {
  auto split = splitRelayURL(relayURL);
  if (!split) return {};
  return std::string(split->secure ? "https://" : "http://") + std::string(split->authority) + "/";
}

std::string LinkURL(std::string_view relayURL, base::ByteView oneTimeKey) {
  auto split = splitRelayURL(relayURL);
  if (!split) return {};
  std::string link = AppURL(relayURL) + "#k=" + base64url(oneTimeKey);
  link += "&p=" + encodeParameter(split->rest.empty() ? std::string_view("/") : split->rest);
  return link;
}

base::Result<std::string> RoomForKey(base::ByteView oneTimeKey) {
  auto room = crypto::HkdfSha256(oneTimeKey, {}, base::asBytes(kRoomInfo), 16);
  if (!room) return std::unexpected(room.error());
  return base::hexLower(*room);
}

// The phone has to build the same bytes in the same order, so a field added, dropped or moved here
// changes both MACs.
base::Bytes linkTranscript(LinkRole role, const LinkTranscript& t) {
  base::Bytes out;
  appendField(out, base::asBytes(kTranscriptLabel));
  appendField(out, base::asBytes(role == LinkRole::kComputer ? "computer" : "phone"));
  appendField(out, base::asBytes(t.Room));
  appendField(out, t.PhoneKey);
  appendField(out, t.ComputerKey);
  appendField(out, base::asBytes(t.PhoneName));
  appendField(out, base::asBytes(t.ComputerName));
  appendField(out, base::asBytes(t.ReceiverID));
  appendField(out, base::asBytes(crypto::kSealingV2Name));
  return out;
}

base::Result<base::Bytes> linkMac(base::ByteView oneTimeKey, LinkRole role,
                                  const LinkTranscript& transcript) {
  return crypto::HmacSha256(oneTimeKey, linkTranscript(role, transcript));
}

base::Result<base::Bytes> linkDeviceSecret(base::ByteView sharedPoint, base::ByteView oneTimeKey) {
  return crypto::HkdfSha256(sharedPoint, oneTimeKey, base::asBytes(kSecretInfo),
                            crypto::kSharedSecretSize);
}

std::optional<LinkMessage> readLinkMessage(std::string_view text) {
  auto value = wire::parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::string type;
  std::string publicKey;
  std::string mac;
  LinkMessage message{};
  auto read = wire::readObject(*value, "",
                               {
                                   wire::jsonField("type", type),
                                   wire::jsonField("publicKey", publicKey),
                                   wire::jsonField("phoneName", message.PhoneName),
                                   wire::jsonField("mac", mac),
                               });
  if (!read) return std::nullopt;
  // A key or MAC that does not decode is left empty, and so fails the
  // exchange where a wrong one would, instead of leaving it waiting.
  message.PublicKey = wire::base64Decode(publicKey).value_or(base::Bytes{});
  message.Mac = wire::base64Decode(mac).value_or(base::Bytes{});
  if (type == "pairing_hello") {
    message.Kind = LinkMessage::Kind::kHello;
  } else if (type == "pairing_finish") {
    message.Kind = LinkMessage::Kind::kFinish;
  } else if (type == "pairing_failed") {
    message.Kind = LinkMessage::Kind::kFailed;
  } else {
    return std::nullopt;
  }
  return message;
}

std::string encodeLinkFailed(std::string_view reason) {
  wire::JsonWriter json;
  json.beginObject().key("type").string("pairing_failed").key("reason").string(reason).endObject();
  return json.take();
}

ComputerExchange::ComputerExchange(const Session& session) : oneTimeKey_(session.OneTimeKey) {
  transcript_.Room = session.Payload.PairingRoom;
  transcript_.ComputerName = session.Payload.DeviceName;
  transcript_.ReceiverID = session.Payload.ReceiverID;
}

base::Result<std::string> ComputerExchange::Answer(const LinkMessage& hello) {
  // One attempt per link: a second hello is as wrong as a changed one.
  if (hello.Kind != LinkMessage::Kind::kHello || !transcript_.PhoneKey.empty()) return checkFailed();
  auto pair = crypto::KeyAgreement::Generate();
  if (!pair) return std::unexpected(pair.error());
  auto point = pair->SharedPoint(hello.PublicKey);
  if (!point) return std::unexpected(point.error());
  auto secret = linkDeviceSecret(*point, oneTimeKey_);
  if (!secret) return std::unexpected(secret.error());
  // The transcript has to be complete before the MAC is taken over it. A filled PhoneKey also
  // marks the hello as used, which the check at the top relies on.
  transcript_.PhoneKey = hello.PublicKey;
  transcript_.PhoneName = hello.PhoneName;
  transcript_.ComputerKey = pair->PublicKey();
  auto mac = linkMac(oneTimeKey_, LinkRole::kComputer, transcript_);
  if (!mac) return std::unexpected(mac.error());
  // Set last, so Finish finds a secret only when every step above has succeeded.
  secret_ = std::move(*secret);

  wire::JsonWriter json;
  json.beginObject()
      .key("type")
      .string("pairing_key")
      .key("publicKey")
      .string(wire::base64Encode(transcript_.ComputerKey))
      .key("computerName")
      .string(transcript_.ComputerName)
      .key("receiverId")
      .string(transcript_.ReceiverID)
      .key("mac")
      .string(wire::base64Encode(*mac))
      .endObject();
  return json.take();
}

base::Result<ComputerExchange::Agreed> ComputerExchange::Finish(const LinkMessage& finish) {
  if (finish.Kind != LinkMessage::Kind::kFinish || !secret_) return checkFailed();
  auto expected = linkMac(oneTimeKey_, LinkRole::kPhone, transcript_);
  if (!expected) return std::unexpected(expected.error());
  if (!crypto::SameMac(*expected, finish.Mac)) return checkFailed();
  Agreed agreed{transcript_.PhoneName, std::move(*secret_)};
  // A moved-from optional still counts as holding a value, so it is emptied by hand; a second
  // finish is then refused by the check at the top.
  secret_.reset();
  return agreed;
}

}  // namespace pairing
