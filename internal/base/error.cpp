#include "internal/base/error.hpp"

#include <cstring>

namespace base {

std::string errnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return text;
}

Error systemError(std::string_view operation, std::string_view path, int errnum) {
  std::string message(operation);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += errnoText(errnum);
  return Error{std::move(message), ErrorKind::kSystem};
}

}  // namespace base
