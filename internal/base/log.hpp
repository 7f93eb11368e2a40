#pragma once

#include <string_view>

namespace base {

// Writes one log line to standard error: the local date and time, a space and
// the message ("2026/12/16 12:10:29 glimmerdock: notify: ..."). Lines from
// several threads never interleave.
void logLine(std::string_view message);

}  // namespace base
