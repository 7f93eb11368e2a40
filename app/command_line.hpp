#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace app {

// The version of this build, as the packages name it.
std::string_view version();

// Reads a program's arguments (without its name) before anything starts:
// --help prints `usage` and --version the program's name and version, on
// standard output, each giving exit status 0; anything else is refused on
// standard error with the usage, status 2. Nothing when there are no
// arguments and the program goes on.
std::optional<int> answerCommandLine(std::string_view program, std::string_view usage,
                                     std::span<char* const> args);

}  // namespace app
