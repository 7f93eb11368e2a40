/*
 * Turns the persisted record into indented JSON text and back. encode() writes the outer object
 * itself and splices in log entries rendered one by one beforehand, so a save after an append need
 * not format the whole history again. decode() parses the text into a value tree and then fills
 * the record field by field, so a failure part way leaves the fields read before it already
 * changed.
 */
#include "internal/store/state_json.hpp"

namespace store::statejson {
namespace {

// Log entries sit at the third level: object, "log" array, entry.
constexpr std::string_view kLogEntryIndent = "\n    ";

template <class T>
void writeList(wire::JsonWriter& out, const std::optional<std::vector<T>>& list) {
  // An absent list becomes null, while a present but empty one becomes [], so the two stay
  // distinct in the file.
  if (!list) {
    out.null();
    return;
  }
  out.beginArray();
  for (const T& item : *list) writeJson(out, item);
  out.endArray();
}

}  // namespace

std::string logEntry(const LogEntry& entry) {
  wire::JsonWriter out(wire::JsonWriter::Style::kIndented);
  writeJson(out, entry);
  // Text values never hold a raw line break (it is escaped), so every one
  // in the output starts a line that needs the deeper indent.
  std::string indented;
  for (char c : out.text()) {
    if (c == '\n') {
      indented += kLogEntryIndent;
    } else {
      indented += c;
    }
  }
  return indented;
}

std::string encode(const Data& data, std::deque<std::string>& logJson) {
  const std::size_t logSize = data.Log ? data.Log->size() : 0;
  // The sizes alone are compared. Code that alters an entry in place must also refresh or drop its
  // cached text, or the old text is written.
  if (logJson.size() != logSize) {
    logJson.clear();
    for (std::size_t i = 0; i < logSize; ++i) logJson.push_back(logEntry((*data.Log)[i]));
  }

  wire::JsonWriter out(wire::JsonWriter::Style::kIndented);
  out.beginObject();
  out.key("receiverId").string(data.ReceiverID);
  out.key("devices");
  writeList(out, data.Devices);
  out.key("settings");
  writeJson(out, data.Settings);
  out.key("log");
  if (data.Log) {
    out.beginArray();
    for (const std::string& entry : logJson) out.raw(entry);
    out.endArray();
  } else {
    out.null();
  }
  out.endObject();
  return out.take();
}

base::Status decode(std::string_view text, Data& out) {
  auto value = wire::parseJson(text);
  if (!value) return std::unexpected(value.error());
  const auto readElement = [](const wire::JsonValue& v, const std::string& path, auto& item) {
    return readJson(v, path, item);
  };
  return wire::readObject(*value, "",
                          {wire::jsonField("receiverId", out.ReceiverID),
                           wire::jsonListField("devices", out.Devices, readElement),
                           wire::jsonField("settings", out.Settings),
                           wire::jsonListField("log", out.Log, readElement)});
}

}  // namespace store::statejson
