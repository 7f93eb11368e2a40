#pragma once

// Pairing by link. The computer shows a QR code of a link to the phone app,
// whose fragment carries a one-time pairing key and the relay's path, never
// the secret the two sides will share. Through the pairing room, whose name
// is derived from that key, the two sides then agree the secret:
//   1. phone:    {"type":"pairing_hello","publicKey":P,"phoneName":N}
//   2. computer: {"type":"pairing_key","publicKey":D,"computerName":C,
//                 "receiverId":R,"mac":M}
//   3. phone:    {"type":"pairing_finish","mac":M}
// then "pairing_ack" (sealing v2) from the computer, or "pairing_failed"
// from whichever side found a message changed. Keys are ECDH P-256 points
// in standard Base64; each MAC is HMAC-SHA256 under the one-time key over
// linkTranscript() with the sender's role. The device's secret is
// HKDF-SHA256 of the shared point, salted with the one-time key.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/pairing/session.hpp"

namespace pairing {

inline constexpr std::size_t kOneTimeKeySize = 32;

// The phone app the relay serves: https://HOST[:PORT]/ for a wss:// relay
// address, http://HOST[:PORT]/ for ws://; empty for anything else.
std::string AppURL(std::string_view relayURL);

// AppURL, then "#k=" and the one-time key in unpadded Base64url, then "&p="
// and the relay address's path (with its query), percent-encoded where a
// fragment's parameter needs it. The phone puts the relay back together from
// the link's own origin and that path. Empty when AppURL is.
std::string LinkURL(std::string_view relayURL, base::ByteView oneTimeKey);

// The pairing room for a one-time key: 16 bytes of HKDF-SHA256 (no salt,
// info "glimmerdock-pairing-room") in lower-case hex. The relay sees the
// room; the key cannot be had back from it.
base::Result<std::string> RoomForKey(base::ByteView oneTimeKey);

enum class LinkRole { kComputer, kPhone };

// What both MACs cover; the role tells them apart, so that neither side's
// MAC can be sent back as the other's.
struct LinkTranscript {
  std::string Room;
  base::Bytes PhoneKey;
  base::Bytes ComputerKey;
  std::string PhoneName;     // as the phone sent it
  std::string ComputerName;  // as the computer sent it
  std::string ReceiverID;
};

// "glimmerdock-pairing-link-v1", the role ("computer" or "phone"), the room,
// the phone's key, the computer's key, the phone's name, the computer's name,
// the receiver ID and the sealing's name ("glimmerdock-photo-v2"), each as a
// 4-byte big-endian length and its bytes.
base::Bytes linkTranscript(LinkRole role, const LinkTranscript& transcript);
base::Result<base::Bytes> linkMac(base::ByteView oneTimeKey, LinkRole role,
                                  const LinkTranscript& transcript);
// HKDF-SHA256 of the shared point, the one-time key as salt, info
// "glimmerdock-device-secret": the device's 32-byte secret.
base::Result<base::Bytes> linkDeviceSecret(base::ByteView sharedPoint, base::ByteView oneTimeKey);

// The phone's messages that a computer reads.
struct LinkMessage {
  enum class Kind { kHello, kFinish, kFailed } Kind;
  base::Bytes PublicKey;  // kHello
  std::string PhoneName;  // kHello
  base::Bytes Mac;        // kFinish
};
// The message of `text`, or none when it is not one of the three (or its
// members do not read).
std::optional<LinkMessage> readLinkMessage(std::string_view text);

// {"type":"pairing_failed","reason":REASON}
std::string encodeLinkFailed(std::string_view reason);
// The reason a computer gives, and the page's event code, when a MAC does
// not match or a message comes out of turn.
inline constexpr std::string_view kLinkCheckFailed = "link_check_failed";

// The computer's side of one exchange, fed the phone's messages in order.
// Every message after the first hello ends it: either with the device to
// store, or failed.
class ComputerExchange {
 public:
  explicit ComputerExchange(const Session& session);

  // Message 1 in, message 2 out.
  base::Result<std::string> Answer(const LinkMessage& hello);

  // What the phone proved by message 3: the device to store.
  struct Agreed {
    std::string PhoneName;
    base::Bytes Secret;
  };
  // Message 3; fails with kLinkCheckFailed when its MAC is not the phone's
  // or no hello came first.
  base::Result<Agreed> Finish(const LinkMessage& finish);

 private:
  base::Bytes oneTimeKey_;
  LinkTranscript transcript_;
  std::optional<base::Bytes> secret_;
};

}  // namespace pairing
