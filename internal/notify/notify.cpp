#include "internal/notify/notify.hpp"

#include "internal/base/text.hpp"

namespace notify {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// `text` as one line of plain text, whoever wrote it: a device name comes
// straight from a phone. Controls (NUL, CR, LF and tab among them, DEL, C1)
// and the line and paragraph separators become spaces, so a NUL cannot end
// the argument early and nothing breaks the text into lines or carries
// escape codes; bidirectional controls, which are invisible and only reorder
// what follows, are dropped; bytes that are no UTF-8 become U+FFFD, since
// the notification services take only UTF-8.
std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto c = base::nextCodePoint(text, i);
    if (!c) {
      out += kReplacementCharacter;
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029) {
      out += ' ';
    } else if (!base::isControlOrBidi(*c)) {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// plainText with the characters of HTML and Pango markup written as entities
// (the ones GLib's g_markup_escape_text writes), since most notification
// servers read the body as markup: "<img src=x onerror=...>" must show as
// text, not load anything.
std::string markupText(std::string_view text) {
  const std::string plain = plainText(text);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string summaryText(std::string_view title) { return plainText(title); }

std::string bodyText(std::string_view message) { return markupText(message); }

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
  // The message comes first in the script although it is Show's second
  // argument. AppleScript shows both as plain text: no markup to escape.
  std::string script = "display notification " + quoteAppleScript(plainText(message)) +
                       " with title " + quoteAppleScript(plainText(title));
  return {"osascript", "-e", std::move(script)};
}

std::vector<std::string> notifySendCommand(std::string_view title, std::string_view message) {
  // "--" keeps a title or message that begins with "-" from being read as an
  // option. Servers take the title (the summary) as plain text and the
  // message (the body) as markup.
  return {"notify-send", "--app-name=Glimmerdock", "--", summaryText(title), bodyText(message)};
}

base::Status Show(std::string_view title, std::string_view message) {
#ifdef __APPLE__
  return runQuietly(osascriptCommand(title, message), kCommandTimeout);
#else
  // Over D-Bus a notification is one message to a running service rather
  // than a process started and waited for.
  auto shown = showOverDBus(title, message, kCommandTimeout);
  if (!shown) return std::unexpected(shown.error());
  if (*shown) return {};
  return runQuietly(notifySendCommand(title, message), kCommandTimeout);
#endif
}

}  // namespace notify
