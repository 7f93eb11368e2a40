#pragma once

#include <string_view>

// Content negotiation by Accept-Encoding (RFC 9110, 12.5.3): which of the
// forms a file has the client takes best.
namespace relay {

enum class Coding { kIdentity, kGzip, kBrotli };

// The coding with the highest q-value among those available (identity
// always is), Brotli before gzip before identity when they tie. A coding
// the header does not name has the q-value of "*" if it names that, else 0;
// identity, unnamed, is acceptable. When the client refuses everything
// available, identity is sent anyway: a page that loads beats a 406.
Coding chooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli);

}  // namespace relay
