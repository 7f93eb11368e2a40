/*
 * Builds JSON text in one string and quotes text for JSON or for error messages. The writer keeps
 * a stack with one flag per open container, telling whether it has content yet, and a flag for a
 * key still waiting for its value. Keys and values alike pass through beforeValue(), which places
 * commas and line breaks from that state. Callers must pair each begin with its end and follow
 * each key with one value.
 */
#include "internal/wire/json_writer.hpp"

#include "internal/base/text.hpp"

namespace wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four hexadecimal digits, so the code must not exceed 0xFFFF.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 15];
  out += kHex[(code >> 8) & 15];
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

void appendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// The letter that names the escape of ASCII character `c` in `style` (as
// 'n' in \n), or 0 when it has none there.
char escapeName(unsigned char c, QuoteStyle style) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\a':
      return style == QuoteStyle::kErrorText ? 'a' : 0;
    case '\b':
      return style == QuoteStyle::kErrorText ? 'b' : 0;
    case '\f':
      return style == QuoteStyle::kErrorText ? 'f' : 0;
    case '\v':
      return style == QuoteStyle::kErrorText ? 'v' : 0;
    default:
      return 0;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text, QuoteStyle style) {
  const bool json = style == QuoteStyle::kJson;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      const auto code = base::nextCodePoint(text, i);
      if (!code) {
        // One for each byte that is no UTF-8.
        if (json) {
          out += "\\ufffd";
        } else {
          appendByteEscape(out, c);
        }
      } else if (*code == 0x2028 || *code == 0x2029) {
        appendUnicodeEscape(out, *code);
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    if (const char name = escapeName(c, style)) {
      out += '\\';
      out += name;
    } else if (json && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
      appendUnicodeEscape(out, c);
    } else if (!json && (c < 0x20 || c == 0x7F)) {
      appendByteEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendJsonString(std::string& out, std::string_view text) {
  appendQuoted(out, text, QuoteStyle::kJson);
}

void JsonWriter::newline() {
  out_ += '\n';
  // Two spaces for each container still open.
  out_.append(nonEmpty_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  // The key has already placed the comma and the indent, so its value follows on the same line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  // The comma is written ahead of the second and later items, so none trails the last one.
  if (nonEmpty_.back()) out_ += ',';
  nonEmpty_.back() = true;
  if (style_ == Style::kIndented) newline();
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  nonEmpty_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool hadContent = nonEmpty_.back();
  // Popped before the line break, so the closing bracket lines up with the line that opened the
  // container. An empty one stays on one line, as [] or {}.
  nonEmpty_.pop_back();
  if (hadContent && style_ == Style::kIndented) newline();
  out_ += bracket;
}

JsonWriter& JsonWriter::beginObject() {
  open('{');
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  open('[');
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += style_ == Style::kIndented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text goes in unchecked and must be one complete JSON value. Its inner lines are not indented
// again, so the caller must have indented them for this depth.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace wire
