#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "internal/store/store.hpp"

// The state file's JSON form: the persisted record written as indented JSON
// and read leniently (keys in any letter case, unknown keys ignored).
namespace store::statejson {

// One log entry exactly as it stands inside the file's "log" array.
std::string logEntry(const LogEntry& entry);

// The whole file. `logJson` caches logEntry() of each entry of `data.Log`
// in order; when its size does not match the log it is rebuilt first.
std::string encode(const Data& data, std::deque<std::string>& logJson);

base::Status decode(std::string_view text, Data& out);

}  // namespace store::statejson
