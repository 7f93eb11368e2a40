#include "internal/wire/json_reader.hpp"

#include <boost/json/stream_parser.hpp>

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

// Decodes one UTF-8 code point at text[i], advancing i; invalid bytes give
// U+FFFD and advance by one.
char32_t nextRune(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  const auto cont = [&](std::size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

Result<JsonValue> parseJson(std::string_view text) {
  boost::json::stream_parser parser;
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (!ec) parser.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || ec == boost::json::error::exception) {
      return fail("json: unexpected end of JSON input");
    }
    return fail("json: " + ec.message() + " at offset " + std::to_string(used));
  }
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
    char32_t rune = nextRune(key, i);
    if (rune >= 'A' && rune <= 'Z') rune += 'a' - 'A';
    if (rune == 0x212A) rune = 'k';  // KELVIN SIGN
    if (rune == 0x017F) rune = 's';  // LATIN SMALL LETTER LONG S
    char lowered = expected;
    if (lowered >= 'A' && lowered <= 'Z') lowered += 'a' - 'A';
    if (rune != static_cast<unsigned char>(lowered)) return false;
  }
  return i == key.size();
}

Status readObject(const JsonValue& value, const std::string& path,
                  std::initializer_list<JsonField> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(jsonTypeError(value, "object", path));
  for (const auto& member : value.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const JsonField* match = nullptr;
    for (const JsonField& field : fields) {
      if (field.key == key) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const JsonField& field : fields) {
        if (jsonKeyFoldEquals(key, field.key)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr || member.value().is_null()) continue;
    const std::string fieldPath =
        path.empty() ? std::string(match->key) : path + "." + std::string(match->key);
    auto status = match->read(member.value(), fieldPath);
    if (!status) return status;
  }
  return {};
}

Status readJson(const JsonValue& value, const std::string& path, std::string& out) {
  if (!value.is_string()) return fail(jsonTypeError(value, "string", path));
  out.assign(value.get_string().data(), value.get_string().size());
  return {};
}

Status readJson(const JsonValue& value, const std::string& path, std::int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return {};
  }
  if (value.is_uint64()) {
    return fail("json: number " + std::to_string(value.get_uint64()) + " overflows " +
                quoted(path) + " (want 64-bit integer)");
  }
  if (value.is_double()) {
    return fail("json: cannot read non-integer number into " + quoted(path) +
                " (want 64-bit integer)");
  }
  return fail(jsonTypeError(value, "integer", path));
}

Status readJson(const JsonValue& value, const std::string& path, bool& out) {
  if (!value.is_bool()) return fail(jsonTypeError(value, "bool", path));
  out = value.get_bool();
  return {};
}

Status readJson(const JsonValue& value, const std::string& path, Time& out) {
  if (!value.is_string()) return fail(jsonTypeError(value, "time text", path));
  auto time = parseRfc3339(std::string_view(value.get_string().data(), value.get_string().size()));
  if (!time) return fail("json: " + quoted(path) + ": " + time.error().message);
  out = *time;
  return {};
}

Status readJson(const JsonValue& value, const std::string& path, Bytes& out) {
  if (!value.is_string()) return fail(jsonTypeError(value, "base64 text", path));
  auto bytes = base64Decode(std::string_view(value.get_string().data(), value.get_string().size()));
  if (!bytes) return fail("json: " + quoted(path) + ": " + bytes.error().message);
  out = std::move(*bytes);
  return {};
}

}  // namespace wire
