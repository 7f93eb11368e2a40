#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The phone web app that the relay serves next to its WebSocket endpoint:
// a fixed table of files compiled into the executable, and the rules for
// answering plain HTTP requests from it.
namespace relay {

// File name relative to the app's root ("index.html", "assets/x.js") to its
// bytes, which live as long as the program.
using SiteFiles = std::map<std::string, std::string_view, std::less<>>;

struct Site {
  SiteFiles files;
  // Content-Security-Policy sent with every answer.
  std::string securityPolicy;
};

struct SiteResponse {
  unsigned status = 200;
  std::string_view contentType;
  std::string_view cacheControl;
  std::string_view body;     // the table's bytes or a fixed text; never owned
  bool allowHeader = false;  // 405 names the methods that are allowed
};

// Content-Security-Policy for the app. Pages may connect to their own relay
// and, since a pairing may name another relay, to any wss: one; ws: only for
// a relay on loopback without TLS, which browsers treat as secure.
std::string securityPolicy(bool plainLoopback);

// Answers `method` for `target` (path and maybe query) from the table only:
// names outside it, whatever their dots or escapes, are 404; methods other
// than GET and HEAD are 405. A HEAD answer carries the GET body, which the
// caller leaves out on the wire.
SiteResponse serveSite(const SiteFiles& files, std::string_view method, std::string_view target);

}  // namespace relay
