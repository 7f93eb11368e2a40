#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/error.hpp"

namespace notify {

// How long a notification command may run before it is ended, so that a hung
// notification service never stalls photo handling.
inline constexpr std::chrono::seconds kCommandTimeout{5};

// Shows one desktop notification and returns once the command has ended:
// `osascript` on macOS, `notify-send` elsewhere.
wire::Status Show(std::string_view title, std::string_view message);

// `text` as an AppleScript string literal: backslashes doubled, then double
// quotes escaped, then the whole in double quotes.
std::string quoteAppleScript(std::string_view text);

// The argument lists Show runs, per platform; the first element is the
// program, found on the executable search path. Both make the texts safe to
// show, whoever wrote them: control characters (NUL, CR, LF and tab too)
// become spaces, bidirectional controls are dropped and bytes that are no
// UTF-8 become U+FFFD. notify-send's message is markup to most servers, so
// there & < > " ' are also written as entities; the AppleScript literals
// carry plain text.
std::vector<std::string> osascriptCommand(std::string_view title, std::string_view message);
std::vector<std::string> notifySendCommand(std::string_view title, std::string_view message);

// Runs `argv` with no shell, no input and its output discarded, and waits for
// it. Fails when the program is not on PATH or cannot start, when it ends with
// a non-zero status ("exit status 3"), or when it has not ended after
// `timeout` (it is then killed).
wire::Status runQuietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace notify
