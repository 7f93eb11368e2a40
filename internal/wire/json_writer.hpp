#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// How appendQuoted escapes a text.
enum class QuoteStyle {
  // A JSON string literal, safe to embed in HTML: controls as \u0000 (\n, \r
  // and \t by name), <, > and & as \u003c, \u003e and \u0026, and bytes that
  // are no UTF-8 as \ufffd.
  kJson,
  // A text quoted in an error message, as Go's %q writes it: controls and
  // DEL as \x00 (\a, \b, \f, \n, \r, \t and \v by name) and bytes that are no
  // UTF-8 as \xff, so that none is lost.
  kErrorText,
};

// Appends `text` double-quoted in `style`. Both escape the quote and the
// backslash, and U+2028 and U+2029 as \u2028 and \u2029; everything else
// that is UTF-8 stays as it is.
void appendQuoted(std::string& out, std::string_view text, QuoteStyle style);

// appendQuoted in the JSON style.
void appendJsonString(std::string& out, std::string_view text);

// Writes JSON in declared order, compact or indented by two spaces per level
// (every member and element on its own line, "[]" and "{}" when empty, no
// newline after the last closing bracket). Callers write keys and values in
// the right order; the writer only tracks commas and indentation.
class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };
  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  Style style_;
  std::string out_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

}  // namespace wire
