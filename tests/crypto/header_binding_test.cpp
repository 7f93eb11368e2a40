// A photo frame whose header someone changed on its way, opened as the
// desktop opens frames: the nonce read from the (changed) header, the photo
// opened where it lies, and under kV2 the header bytes before it as the
// associated data.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/base64.hpp"
#include "tests/crypto/hex.hpp"

namespace {

using crypto::Sealing;
using testsupport::counting;
using testsupport::kAuthFailed;

const base::Bytes kSecret = counting(32);
const base::Bytes kPhoto = counting(5000);

photoframe::Header phoneHeader(const base::Bytes& nonce) {
  return {.DeviceName = "Anna's phone",
          .Filename = "IMG_0001.jpg",
          .Timestamp = "2026-03-01T10:00:00+01:00",
          .Nonce = wire::base64Encode(nonce),
          .OriginalSize = static_cast<std::int64_t>(kPhoto.size())};
}

// The frame a phone sends: header, then the photo sealed right after it.
base::Bytes sealedFrame(Sealing sealing, const photoframe::Header& header,
                        const base::Bytes& nonce) {
  base::Bytes frame = photoframe::EncodeHeader(header);
  const std::size_t at = frame.size();
  frame.insert(frame.end(), kPhoto.begin(), kPhoto.end());
  frame.resize(frame.size() + crypto::kTagSize);
  const std::span<std::uint8_t> body = std::span(frame).subspan(at);
  EXPECT_TRUE(
      crypto::EncryptInPlace(kSecret, nonce, body, {sealing, base::ByteView(frame).first(at)}));
  return frame;
}

// The frame's header replaced by `headerJson`, its ciphertext kept.
base::Bytes withHeader(const base::Bytes& frame, const std::string& headerJson) {
  const std::size_t oldEnd = photoframe::kHeaderLengthSize + *photoframe::HeaderLength(frame);
  const auto n = static_cast<std::uint32_t>(headerJson.size());
  base::Bytes out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                  std::uint8_t(n)};
  out.insert(out.end(), headerJson.begin(), headerJson.end());
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(oldEnd), frame.end());
  return out;
}

// Opens the frame as the desktop does; gives the photo or the error.
base::Result<base::Bytes> open(base::Bytes frame, Sealing sealing) {
  auto decoded = photoframe::Decode(frame);
  if (!decoded) return std::unexpected(decoded.error());
  auto nonce = wire::base64Decode(decoded->Header.Nonce);
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t at = frame.size() - decoded->Ciphertext.size();
  auto size = crypto::DecryptInPlace(kSecret, *nonce, std::span(frame).subspan(at),
                                     {sealing, base::ByteView(frame).first(at)});
  if (!size) return std::unexpected(size.error());
  return base::Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(at + *size));
}

std::string headerJson(const photoframe::Header& header) {
  const base::Bytes encoded = photoframe::EncodeHeader(header);
  return std::string(base::asText(encoded).substr(photoframe::kHeaderLengthSize));
}

TEST(HeaderBinding, AChangedHeaderOpensOnlyWhereTheHeaderIsNotAuthenticated) {
  const base::Bytes nonce = testsupport::fromHex("0102030405060708090a0b0c");
  const photoframe::Header sent = phoneHeader(nonce);
  // Each change as someone on the frame's way makes it; the first row is
  // the frame as sent.
  struct Case {
    std::string name;
    std::function<std::string()> header;
    bool opensUnderV1;  // the header is not authenticated: only the nonce counts
    bool opensUnderV2;
  };
  const auto changed = [&](std::function<void(photoframe::Header&)> change) {
    return [&sent, change] {
      photoframe::Header header = sent;
      change(header);
      return headerJson(header);
    };
  };
  const Case cases[] = {
      {"unchanged", changed([](auto&) {}), true, true},
      {"deviceName", changed([](auto& h) { h.DeviceName = "Attacker"; }), true, false},
      {"filename", changed([](auto& h) { h.Filename = "invoice.pdf"; }), true, false},
      {"timestamp", changed([](auto& h) { h.Timestamp = "2020-01-01T00:00:00Z"; }), true, false},
      {"originalSize", changed([](auto& h) { h.OriginalSize = 1; }), true, false},
      {"compressed", changed([](auto& h) { h.Compressed = true; }), true, false},
      // The same nonce bytes, spelled with a JSON escape: every reader of
      // the header sees the same nonce, yet the header's bytes differ.
      {"nonce respelled",
       [&] {
         std::string json = headerJson(sent);
         const std::size_t at = json.find(sent.Nonce);
         return json.replace(at, 1,
                             "\\u00" + base::hexLower(base::asBytes(sent.Nonce.substr(0, 1))));
       },
       true, false},
      {"nonce", changed([](auto& h) { h.Nonce = wire::base64Encode(base::Bytes(12, 7)); }), false,
       false},
      {"member added", [&] { return headerJson(sent).insert(1, R"("x":1,)"); }, true, false},
      {"white space added", [&] { return headerJson(sent) + " "; }, true, false},
  };
  for (const Sealing sealing : {Sealing::kV1, Sealing::kV2}) {
    const base::Bytes frame = sealedFrame(sealing, sent, nonce);
    for (const Case& c : cases) {
      const std::string json = c.header();
      const std::string what = std::string(crypto::sealingName(sealing)) + ", " + c.name;
      if (c.name != "unchanged") {
        ASSERT_NE(json, headerJson(sent)) << what;
      }
      auto photo = open(withHeader(frame, json), sealing);
      const bool opens = sealing == Sealing::kV1 ? c.opensUnderV1 : c.opensUnderV2;
      if (opens) {
        ASSERT_TRUE(photo) << what << ": " << photo.error().message;
        EXPECT_EQ(*photo, kPhoto) << what;
      } else {
        ASSERT_FALSE(photo) << what;
        EXPECT_EQ(photo.error().message, kAuthFailed) << what;
        EXPECT_EQ(photo.error().kind, base::ErrorKind::kAuthentication) << what;
      }
    }
  }
}

// A device's sealing is the only one its frames are opened under: neither
// sealing's key opens the other's photos, header or no header.
TEST(HeaderBinding, EachSealingOpensOnlyItsOwnFrames) {
  const base::Bytes nonce(12, 0x3c);
  const photoframe::Header header = phoneHeader(nonce);
  for (const Sealing sealedAs : {Sealing::kV1, Sealing::kV2}) {
    for (const Sealing openedAs : {Sealing::kV1, Sealing::kV2}) {
      auto photo = open(sealedFrame(sealedAs, header, nonce), openedAs);
      const std::string what = std::string(crypto::sealingName(sealedAs)) + " opened as " +
                               std::string(crypto::sealingName(openedAs));
      EXPECT_EQ(photo.has_value(), sealedAs == openedAs) << what;
    }
  }
  // Decrypt, which copies, agrees with the in-place opening.
  const base::Bytes head = photoframe::EncodeHeader(header);
  auto sealed = crypto::Encrypt(kSecret, nonce, kPhoto, {Sealing::kV2, head});
  ASSERT_TRUE(sealed);
  auto opened = crypto::Decrypt(kSecret, nonce, *sealed, {Sealing::kV2, head});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, kPhoto);
  EXPECT_FALSE(crypto::Decrypt(kSecret, nonce, *sealed));
  EXPECT_FALSE(crypto::Decrypt(kSecret, nonce, *sealed, {Sealing::kV2, {}}));
}

TEST(HeaderBinding, SealingsAreKnownByTheirExactNames) {
  struct Case {
    std::string_view name;
    Sealing sealing;
  };
  const Case cases[] = {
      {"glimmerdock-photo-v2", Sealing::kV2},
      {"glimmerdock-photo-v1", Sealing::kV1},
      {"", Sealing::kV1},
      {"Glimmerdock-Photo-V2", Sealing::kV1},
      {"glimmerdock-photo-v3", Sealing::kV1},
      {"glimmerdock-photo-v2 ", Sealing::kV1},
  };
  for (const Case& c : cases) EXPECT_EQ(crypto::sealingNamed(c.name), c.sealing) << c.name;
  EXPECT_EQ(crypto::sealingName(Sealing::kV1), "glimmerdock-photo-v1");
  EXPECT_EQ(crypto::sealingName(Sealing::kV2), "glimmerdock-photo-v2");
}

}  // namespace
