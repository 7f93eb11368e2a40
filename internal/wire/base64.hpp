#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"

namespace wire {

// Standard Base64 (RFC 4648: + and /, padded with =).
std::string base64Encode(base::ByteView bytes);
// Strict: any character outside the alphabet, bad padding or a length that is
// not a multiple of four fails with "illegal base64 data at input byte N".
base::Result<base::Bytes> base64Decode(std::string_view text);

}  // namespace wire
