#include "internal/notify/notify.hpp"

namespace notify {

std::string quoteAppleScript(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  escaped += '"';
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  escaped += '"';
  return escaped;
}

std::vector<std::string> osascriptCommand(std::string_view title, std::string_view message) {
  // The message comes first in the script although it is Show's second argument.
  std::string script = "display notification " + quoteAppleScript(message) + " with title " +
                       quoteAppleScript(title);
  return {"osascript", "-e", std::move(script)};
}

std::vector<std::string> notifySendCommand(std::string_view title, std::string_view message) {
  // "--" keeps a title or message that begins with "-" from being read as an option.
  return {"notify-send", "--app-name=Glimmerdock", "--", std::string(title), std::string(message)};
}

wire::Status Show(std::string_view title, std::string_view message) {
#ifdef __APPLE__
  return runQuietly(osascriptCommand(title, message), kCommandTimeout);
#else
  return runQuietly(notifySendCommand(title, message), kCommandTimeout);
#endif
}

}  // namespace notify
