#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The phone web app that the relay serves next to its WebSocket endpoint:
// a fixed table of files compiled into the executable, and the rules for
// answering plain HTTP requests from it.
namespace relay {

// One form of a file's content: its bytes, which live as long as the
// program, and the entity tag (quotes included) that names exactly them.
struct Encoded {
  std::string_view bytes;
  std::string_view etag;
};

// A file of the app as built, with the gzip and Brotli copies made at build
// time; a copy's bytes are empty when compressing did not make it smaller.
struct SiteFile {
  Encoded identity;
  Encoded gzip;
  Encoded brotli;
};

// File name relative to the app's root ("index.html", "assets/x.js") to its
// forms.
using SiteFiles = std::map<std::string, SiteFile, std::less<>>;

struct Site {
  SiteFiles files;
  // Content-Security-Policy sent with every answer.
  std::string securityPolicy;
};

// What a request for the app brings besides its method and target.
struct SiteRequest {
  std::string_view method;
  std::string_view target;          // path and maybe query
  std::string_view acceptEncoding;  // the header as sent, or empty
  std::string_view ifNoneMatch;     // the header as sent, or empty
};

struct SiteResponse {
  SiteResponse() = default;
  // The fields every answer has; the rest stay empty.
  SiteResponse(unsigned status, std::string_view contentType, std::string_view cacheControl,
               std::string_view body, bool allowHeader)
      : status(status),
        contentType(contentType),
        cacheControl(cacheControl),
        body(body),
        allowHeader(allowHeader) {}

  unsigned status = 200;
  std::string_view contentType;
  std::string_view cacheControl;
  std::string_view body;             // the table's bytes or a fixed text; never owned
  bool allowHeader = false;          // 405 names the methods that are allowed
  std::string_view contentEncoding;  // "gzip", "br", or empty for none
  std::string_view etag;             // empty for answers that are not files
  bool varyEncoding = false;         // the file has compressed copies
  std::string_view location;         // for a redirect
};

// The path of the app's share target: Android posts the photos shared to
// the app there, for its service worker to take.
inline constexpr std::string_view kShareTargetPath = "/share";

// Content-Security-Policy for the app. Pages may connect to their own relay
// and, since a pairing may name another relay, to any wss: one; ws: only for
// a relay on loopback without TLS, which browsers treat as secure.
std::string securityPolicy(bool plainLoopback);

// Answers a request from the table only: names outside it, whatever their
// dots or escapes, are 404; methods other than GET and HEAD are 405. A file
// goes out in the smallest form the client accepts, with an entity tag of
// that form, and as 304 when If-None-Match names that tag. A HEAD answer
// carries the GET body, which the caller leaves out on the wire.
SiteResponse serveSite(const SiteFiles& files, const SiteRequest& request);

}  // namespace relay
