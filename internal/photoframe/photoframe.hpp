#pragma once

// A photo frame is one binary relay message: a 4-byte big-endian header
// length N, N bytes of JSON header, then the encrypted photo to the end.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace photoframe {

// What the phone says about a photo. All of it is carried as the phone wrote
// it, but for DeviceName and Filename, which are cut to base::kMaxNameBytes at
// a character boundary as they are read: Timestamp is never interpreted and
// Compressed is never acted on.
struct Header {
  std::string DeviceName{};
  std::string Filename{};
  std::string Timestamp{};
  std::string Nonce{};  // standard Base64 of the 12-byte nonce
  std::int64_t OriginalSize = 0;
  bool Compressed = false;

  friend bool operator==(const Header&, const Header&) = default;
};

// The longest header Decode reads. A phone's header, with its names at
// their longest, takes well under a kilobyte.
inline constexpr std::size_t kMaxHeaderBytes = 4096;

struct Decoded {
  photoframe::Header Header;
  // The tail of the decoded message, not a copy: the message must outlive it.
  base::ByteView Ciphertext;
};

// Splits a received message into its header and ciphertext. Fails with
// "photoframe: message too short to contain a header length",
// "photoframe: header length exceeds message size",
// "photoframe: header longer than N bytes" when the header's length is above
// `headerMax`, or the JSON reader's error when the header is not one JSON
// object of the right types.
base::Result<Decoded> Decode(base::ByteView message, std::size_t headerMax = kMaxHeaderBytes);

// The frame's first bytes: the header's length, big-endian.
inline constexpr std::size_t kHeaderLengthSize = 4;

// The header's length, from the first bytes of a frame, or nothing while
// fewer than kHeaderLengthSize of them have arrived.
std::optional<std::uint32_t> HeaderLength(base::ByteView start);

// Reads only the header, from the first bytes of a frame, which may end
// anywhere after the header: a reader that passes frames on reads the
// header before the photo has arrived. Fails as Decode does, and with
// "photoframe: header longer than N bytes" without reading it when the
// header's length is above `headerMax`.
base::Result<Header> DecodeHeader(base::ByteView start,
                                  std::size_t headerMax = std::numeric_limits<std::size_t>::max());

// Builds a frame as a phone does, the header as compact JSON.
base::Bytes Encode(const Header& header, base::ByteView ciphertext);

// The frame's first part, the header's length and its JSON, which the
// ciphertext then follows: a sender that seals the photo where it lies,
// right after this part, builds the frame without copying the photo.
base::Bytes EncodeHeader(const Header& header);

}  // namespace photoframe
