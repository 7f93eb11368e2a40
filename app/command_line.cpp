/*
 * Answers a lone help or version option and refuses any other argument, returning the exit status
 * to end with, or nothing when the program should go on.
 */
#include "app/command_line.hpp"

#include <cstdio>
#include <string>

namespace app {

std::string_view version() { return GLIMMERDOCK_VERSION; }

std::optional<int> answerCommandLine(std::string_view program, std::string_view usage,
                                     std::span<char* const> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  // Options count only when alone: "--version --help" falls through to the refusal, which names
  // just the first argument.
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (args.size() == 1 && first == "--version") {
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(),
                static_cast<int>(version().size()), version().data());
    return 0;
  }
  const std::string unknown(first.starts_with("-") ? "unknown option" : "unexpected argument");
  std::fprintf(stderr, "%.*s: %s \"%s\"\n\n", static_cast<int>(program.size()), program.data(),
               unknown.c_str(), args[0]);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}

}  // namespace app
