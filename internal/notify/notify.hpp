#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace notify {

// How long a notification may take, command or D-Bus call, before it is
// given up, so that a hung notification service never holds up its caller
// for long.
inline constexpr std::chrono::seconds kCommandTimeout{5};

// Shows one desktop notification and returns once the attempt has ended:
// `osascript` on macOS; elsewhere the freedesktop notification service over
// the session bus (showOverDBus), or `notify-send` when there is no session
// bus or no notification service on it.
base::Status Show(std::string_view title, std::string_view message);

// Calls Notify of org.freedesktop.Notifications on the session bus, with the
// texts as summaryText and bodyText make them, and waits up to `timeout` for
// the answer. True once shown; false, having sent nothing, when there is no
// session bus or nobody serves notifications on it; an error when the
// service refused the call or did not answer in time.
base::Result<bool> showOverDBus(std::string_view title, std::string_view message,
                                std::chrono::milliseconds timeout);

// The texts as the freedesktop notification service gets them, over D-Bus
// or through notify-send. Both are made safe to show, whoever wrote them:
// control characters (NUL, CR, LF and tab too) become spaces, bidirectional
// controls are dropped and bytes that are no UTF-8 become U+FFFD. The body
// is markup to most servers, so there & < > " ' are also written as
// entities; the summary is plain text.
std::string summaryText(std::string_view title);
std::string bodyText(std::string_view message);

// `text` as an AppleScript string literal: backslashes doubled, then double
// quotes escaped, then the whole in double quotes.
std::string quoteAppleScript(std::string_view text);

// The argument lists Show runs, per platform; the first element is the
// program, found on the executable search path. notify-send gets
// summaryText and bodyText; the AppleScript literals carry the texts
// cleaned as summaryText cleans them, since AppleScript shows plain text.
std::vector<std::string> osascriptCommand(std::string_view title, std::string_view message);
std::vector<std::string> notifySendCommand(std::string_view title, std::string_view message);

// Runs `argv` with no shell, no input and its output discarded, and waits for
// it. Fails when the program is not on PATH or cannot start, when it ends with
// a non-zero status ("exit status 3"), or when it has not ended after
// `timeout` (it is then killed).
base::Status runQuietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace notify
