#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wire {

// An error is a value: a message that reads well when logged after
// "what failed: ". Nothing in the project throws across a module boundary.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A platform error in the usual form: "open /path: Permission denied".
Error systemError(std::string_view operation, std::string_view path, int errnum);

// The text of errno value `errnum`, as strerror gives it.
std::string errnoText(int errnum);

}  // namespace wire
