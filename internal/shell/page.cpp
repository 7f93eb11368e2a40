/*
 * Answers requests for the app's page out of a map of files, where the path serves only as a
 * lookup key. servePage checks the method, cuts the path down to a key and takes the content type
 * from its ending. The index page passes through withBridgeScript on its way out, so the script
 * runs ahead of whatever the page's head loads; other files leave unchanged.
 */
#include "internal/shell/page.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string contentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::string name = lower(path);
  // Each suffix includes its dot, so "data.json" cannot match ".js" and the order of the table
  // does not matter.
  for (const auto& [suffix, type] : types) {
    if (name.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

std::string withBridgeScript(std::string_view html, std::string_view script) {
  // A closing tag inside the script would end the element early.
  std::string safe(script);
  // "</script>" becomes "<\/script>", which means the same inside a JavaScript string. The search
  // resumes 3 characters on, just past the replacement.
  for (auto at = safe.find("</"); at != std::string::npos; at = safe.find("</", at + 3)) {
    safe.replace(at, 2, "<\\/");
  }
  std::string element = "<script>" + safe + "</script>";

  // Lowercasing byte by byte keeps the length, so offsets found here also fit html.
  std::string folded = lower(html);
  // Stays 0 when no head tag is found, which puts the script before the whole document.
  std::size_t insertAt = 0;
  for (auto at = folded.find("<head"); at != std::string::npos; at = folded.find("<head", at + 1)) {
    // The character after "<head" tells the tag from "<header>", where it is 'e' and the search
    // goes on.
    char next = at + 5 < folded.size() ? folded[at + 5] : '\0';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) {
      auto close = folded.find('>', at);
      if (close != std::string::npos) insertAt = close + 1;
      break;
    }
  }
  std::string out(html.substr(0, insertAt));
  out += element;
  out += html.substr(insertAt);
  return out;
}

PageResponse servePage(const PageFiles& page, std::string_view bridgeScript,
                       std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "405 method not allowed\n"};
  }
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) {
    path = path.substr(0, query);
  }
  if (path.empty() || path == "/" || path == "/index.html") {
    auto index = page.find("index.html");
    if (index == page.end()) return {404, "text/plain; charset=utf-8", "404 page not found\n"};
    return {200, contentType("index.html"), withBridgeScript(index->second, bridgeScript)};
  }
  // Keys carry no leading slash: "/app.js?v=2" is looked up as "app.js".
  if (path.front() == '/') path.remove_prefix(1);
  auto file = page.find(path);
  if (file == page.end()) return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  return {200, contentType(path), std::string(file->second)};
}

}  // namespace shell
