/*
 * Parses JSON text into a Boost.JSON tree and copies its values into typed record fields.
 * parseJson() first replaces escapes the parser would refuse, then insists on one complete value.
 * readObject() walks the members of an object, picks the field for each and calls its read
 * function, which for plain types ends in a readJson() overload here. Those overloads check the
 * kind before they write, so a refused value leaves its own target untouched, though fields read
 * earlier keep their new values. The path is passed down only to name the field in errors.
 */
#include "internal/wire/json_reader.hpp"

#include <boost/json/stream_parser.hpp>

#include "internal/base/text.hpp"
#include "internal/wire/base64.hpp"

namespace wire {
namespace {

const char* kindName(const JsonValue& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The value of the escape \uXXXX (hexadecimal digits in either case) at
// text[at], if one is there.
std::optional<unsigned> unicodeEscapeAt(std::string_view text, std::size_t at) {
  // The length test comes first, so the offset may lie at the end of the text, as it does when a
  // high surrogate is the last thing there and its other half is looked for.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every escaped surrogate that is not half of a pair rewritten as
// \uFFFD, or nothing when there is none. Phones that cut a name in the
// middle of an emoji send such escapes; the JSON grammar allows them but
// Boost.JSON refuses them. The rewrite keeps the length, so error offsets
// stay right, and only escapes inside strings are looked at.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> rewritten;
  if (text.find("\\u") == std::string_view::npos) return rewritten;
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!inString) {
      i = text.find('"', i);
      if (i == std::string_view::npos) break;
      inString = true;
      ++i;
      continue;
    }
    // Inside a string only a quote or a backslash matters: one ends the string, the other starts
    // an escape.
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) break;
    if (text[i] == '"') {
      inString = false;
      ++i;
      continue;
    }
    const auto unit = unicodeEscapeAt(text, i);
    if (!unit) {
      i += 2;  // any other escape, an escaped backslash among them
      continue;
    }
    if (isHighSurrogate(*unit)) {
      const auto next = unicodeEscapeAt(text, i + 6);
      if (next && isLowSurrogate(*next)) {
        i += 12;
        continue;
      }
    } else if (!isLowSurrogate(*unit)) {
      i += 6;
      continue;
    }
    // A high surrogate without its low half, or a low one on its own.
    if (!rewritten) rewritten.emplace(text);
    rewritten->replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return rewritten;
}

}  // namespace

base::Result<JsonValue> parseJson(std::string_view text) {
  // The common case, with no lone surrogate, parses the caller's text as it is.
  const std::optional<std::string> rewritten = replaceLoneSurrogates(text);
  // The view now points into the rewritten copy, which has to outlive the parsing below.
  if (rewritten) text = *rewritten;
  boost::json::stream_parser parser;
  boost::json::error_code ec;
  // write_some() stops after the first complete value and returns the bytes it took. If some are
  // left, the text holds more than one value, and the error points at the first byte not taken.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  // Tells the parser that no more input follows. Cut-off text such as {"a":1 fails here, and a
  // bare number such as 12, which might have had more digits, is completed.
  if (!ec) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || ec == boost::json::error::exception) {
      return base::failSyntax("json: unexpected end of JSON input", text.size());
    }
    return base::failSyntax("json: " + ec.message() + " at offset " + std::to_string(used), used);
  }
  // release() needs a finished document, which the successful finish() guarantees.
  return parser.release();
}

std::string jsonTypeError(const JsonValue& value, std::string_view want, const std::string& path) {
  return "json: cannot read " + std::string(kindName(value)) + " into " + quoted(path) + " (want " +
         std::string(want) + ")";
}

bool jsonKeyFoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char expected : name) {
    if (i >= key.size()) return false;
    // A byte that is no UTF-8 matches nothing, as U+FFFD would not.
    char32_t rune = base::nextCodePoint(key, i).value_or(0xFFFD);
    if (rune >= 'A' && rune <= 'Z') rune += 'a' - 'A';
    if (rune == 0x212A) rune = 'k';  // KELVIN SIGN
    if (rune == 0x017F) rune = 's';  // LATIN SMALL LETTER LONG S
    // The field name is lowered as well, since names are camel case: "RECEIVERID" and "receiverid"
    // both match "receiverId".
    char lowered = expected;
    if (lowered >= 'A' && lowered <= 'Z') lowered += 'a' - 'A';
    if (rune != static_cast<unsigned char>(lowered)) return false;
  }
  // A key with characters left over is longer than the name and does not match.
  return i == key.size();
}

base::Status readObject(const JsonValue& value, const std::string& path,
                        std::initializer_list<JsonField> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return base::fail(jsonTypeError(value, "object", path));
  for (const auto& member : value.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const JsonField* match = nullptr;
    for (const JsonField& field : fields) {
      if (field.key == key) {
        match = &field;
        break;
      }
    }
    // Folding is tried only after every field has failed the exact comparison. Otherwise, with
    // fields "id" and "ID", the key "ID" would go to whichever is listed first.
    if (match == nullptr) {
      for (const JsonField& field : fields) {
        if (jsonKeyFoldEquals(key, field.key)) {
          match = &field;
          break;
        }
      }
    }
    // A skipped null does not undo an earlier spelling of the key: {"name":"x","Name":null} leaves
    // "x" in the field.
    if (match == nullptr || member.value().is_null()) continue;
    // Uses the field's own spelling, not the input's. At the top level the path is empty and the
    // key stands alone, without a leading dot.
    const std::string fieldPath =
        path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
    auto status = match->read(member.value(), fieldPath);
    if (!status) return status;
  }
  return {};
}

base::Status readJson(const JsonValue& value, const std::string& path, std::string& out) {
  if (!value.is_string()) return base::fail(jsonTypeError(value, "string", path));
  out.assign(value.get_string().data(), value.get_string().size());
  return {};
}

base::Status readJson(const JsonValue& value, const std::string& path, std::int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return {};
  }
  // The parser yields an unsigned value only for integers above the signed range, from
  // 9223372036854775808 up, so reaching this branch already means overflow.
  if (value.is_uint64()) {
    return base::fail("json: number " + std::to_string(value.get_uint64()) + " overflows " +
                      quoted(path) + " (want 64-bit integer)");
  }
  // A number written with a fraction or an exponent is parsed as a double, so 5.0 is refused
  // although its value is whole.
  if (value.is_double()) {
    return base::fail("json: cannot read non-integer number into " + quoted(path) +
                      " (want 64-bit integer)");
  }
  return base::fail(jsonTypeError(value, "integer", path));
}

base::Status readJson(const JsonValue& value, const std::string& path, bool& out) {
  if (!value.is_bool()) return base::fail(jsonTypeError(value, "bool", path));
  out = value.get_bool();
  return {};
}

base::Status readJson(const JsonValue& value, const std::string& path, base::Time& out) {
  if (!value.is_string()) return base::fail(jsonTypeError(value, "time text", path));
  auto time =
      base::parseRfc3339(std::string_view(value.get_string().data(), value.get_string().size()));
  if (!time) return base::fail("json: " + quoted(path) + ": " + time.error().message);
  out = *time;
  return {};
}

base::Status readJson(const JsonValue& value, const std::string& path, base::Bytes& out) {
  if (!value.is_string()) return base::fail(jsonTypeError(value, "base64 text", path));
  auto bytes = base64Decode(std::string_view(value.get_string().data(), value.get_string().size()));
  if (!bytes) return base::fail("json: " + quoted(path) + ": " + bytes.error().message);
  // Assigned only after the whole text has decoded, so bad Base64 never leaves half a value
  // behind.
  out = std::move(*bytes);
  return {};
}

}  // namespace wire
