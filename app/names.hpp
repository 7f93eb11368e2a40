#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"

namespace app {

// n secure random bytes as 2n lower-case hexadecimal digits; an error of
// kind kRandom when the random source fails.
using base::randomHex;

// What stands for the random digits of a picture's name or a history entry's
// ID when the random source fails: the photo is still saved and recorded.
inline constexpr std::string_view kNoRandomHex = "00000000";

// A device name made fit for a file name: empty gives "device". Slash,
// backslash, colon, space, control characters (C0 with NUL and tab, DEL, C1),
// bidirectional controls and bytes that are no UTF-8 each become one "-", so a
// removed character of several bytes shrinks to one. A leading "." becomes
// "-" too, so the file is never hidden. All else stays, dots inside and
// letters beyond ASCII included.
std::string sanitizeFilenamePart(std::string_view text);

// `text` double-quoted with Go-style escapes (the %q of an error text):
// quote and backslash escaped, control and invalid bytes as \n, \x00, ...
// It is the JSON writer's quoting in its error-text style.
std::string quoteText(std::string_view text);

}  // namespace app
