#include "internal/base/log.hpp"

#include <unistd.h>

#include <string>

#include "internal/base/time.hpp"

namespace base {

void logLine(std::string_view message) {
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += message;
  line += '\n';
  // One write call per line keeps lines whole when several threads log.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace base
