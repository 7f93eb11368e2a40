#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// What sort of failure an error is, for callers that act differently on
// some: they decide on the kind, never on the message text, which is for
// people and logs.
enum class ErrorKind {
  kFailed,          // none of the below
  kSystem,          // the platform refused a call (an errno value)
  kSyntax,          // bytes from outside that do not read: JSON, frames, URLs, Base64
  kAuthentication,  // a message that does not authenticate: a wrong key or altered bytes
  kCrypto,          // the crypto library itself failed
  kRandom,          // the secure random source failed
};

// An error is a value: a message that reads well when logged after
// "what failed: ", its kind, and for input that does not read, the byte
// offset into it where reading stopped. Nothing in the project throws across
// a module boundary.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;
  std::optional<std::size_t> offset = std::nullopt;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// Input that does not read, stopping at byte `offset`.
inline std::unexpected<Error> failSyntax(std::string message, std::size_t offset) {
  return std::unexpected(Error{std::move(message), ErrorKind::kSyntax, offset});
}

// A platform error in the usual form: "open /path: Permission denied".
Error systemError(std::string_view operation, std::string_view path, int errnum);

// The text of errno value `errnum`, as strerror gives it.
std::string errnoText(int errnum);

}  // namespace base
