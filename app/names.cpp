#include "app/names.hpp"

#include "internal/base/text.hpp"
#include "internal/wire/json_writer.hpp"

namespace app {

std::string sanitizeFilenamePart(std::string_view text) {
  if (text.empty()) return "device";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto c = base::nextCodePoint(text, i);
    // NUL cannot stand in a file name at all; slash, backslash, colon and
    // space would be read as folder separators or trip up other systems the
    // folder is synced to. Controls and bidirectional marks can hide or
    // reorder what a file browser shows ("photo<U+202E>gpj.exe" reads as
    // "photoexe.jpg"), and a byte that is no UTF-8 shows as garbage.
    if (!c || *c == '/' || *c == '\\' || *c == ':' || *c == ' ' || base::isControlOrBidi(*c)) {
      out += '-';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  // A name that begins with a dot would be a hidden file.
  if (out.front() == '.') out.front() = '-';
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out;
  wire::appendQuoted(out, text, wire::QuoteStyle::kErrorText);
  return out;
}

}  // namespace app
