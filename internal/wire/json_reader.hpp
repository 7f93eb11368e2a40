#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace wire {

using JsonValue = boost::json::value;

// Parses exactly one JSON value with nothing but white space around it.
// Errors say what went wrong and at which byte: "json: syntax error at offset 7".
base::Result<JsonValue> parseJson(std::string_view text);

// "json: cannot read string into \"size\" (want integer)".
std::string jsonTypeError(const JsonValue& value, std::string_view want, const std::string& path);

// One field of a record: its JSON key and how to read a non-null value into it.
// `path` names the field for error messages ("settings.confirmMode").
struct JsonField {
  std::string_view key;
  std::function<base::Status(const JsonValue& value, const std::string& path)> read;
};

// Reads a JSON object into record fields. Keys match a field by exact name
// first, then case-insensitively (Unicode simple folding); unknown keys are
// ignored; a null value, or a missing key, leaves the field as it is; when a
// key repeats, the last one wins. A value of the wrong type fails the read.
// A null `value` reads as an empty object.
base::Status readObject(const JsonValue& value, const std::string& path,
                        std::initializer_list<JsonField> fields);

// True when `key` equals the ASCII field name `name` under Unicode simple
// case folding (so the Kelvin sign matches "k" and the long s matches "s").
bool jsonKeyFoldEquals(std::string_view key, std::string_view name);

base::Status readJson(const JsonValue& value, const std::string& path, std::string& out);
base::Status readJson(const JsonValue& value, const std::string& path, std::int64_t& out);
base::Status readJson(const JsonValue& value, const std::string& path, bool& out);
// RFC 3339 text.
base::Status readJson(const JsonValue& value, const std::string& path, base::Time& out);
// Standard Base64 text.
base::Status readJson(const JsonValue& value, const std::string& path, base::Bytes& out);

// A field read with the readJson overload for its type.
template <class T>
JsonField jsonField(std::string_view key, T& out) {
  return {key,
          [&out](const JsonValue& v, const std::string& path) { return readJson(v, path, out); }};
}

// A list field: null leaves it absent, otherwise each element is read with
// `readElement(value, path, T&)`.
template <class T, class ReadElement>
JsonField jsonListField(std::string_view key, std::optional<std::vector<T>>& out,
                        ReadElement readElement) {
  return {key, [&out, readElement](const JsonValue& v, const std::string& path) -> base::Status {
            if (!v.is_array()) return base::fail(jsonTypeError(v, "array", path));
            std::vector<T> items;
            items.reserve(v.get_array().size());
            std::size_t index = 0;
            for (const JsonValue& element : v.get_array()) {
              T item{};
              const std::string elementPath = path + "[" + std::to_string(index++) + "]";
              if (!element.is_null()) {
                auto status = readElement(element, elementPath, item);
                if (!status) return status;
              }
              items.push_back(std::move(item));
            }
            out = std::move(items);
            return {};
          }};
}

}  // namespace wire
