#include "tools/relay/site.hpp"

#include <array>
#include <utility>

#include "tools/relay/accept_encoding.hpp"

namespace relay {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Vite puts a hash of the content into every name under assets/, so such a
// file never changes under its name and may be kept for a year; everything
// else (the page, the service worker, the manifest, icons) is looked at again
// on every load.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

std::string_view contentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [suffix, type] : types) {
    if (name.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string securityPolicy(bool plainLoopback) {
  std::string connect = "connect-src 'self' wss:";
  if (plainLoopback) connect += " ws:";
  return "default-src 'self'; " + connect +
         "; img-src 'self' blob:; media-src 'self' blob:; worker-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

namespace {

// Whether an If-None-Match header names `etag`: "*", or the tag in its
// list, compared weakly (a W/ prefix does not matter).
bool namesTag(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    const std::size_t comma = ifNoneMatch.find(',');
    std::string_view tag = ifNoneMatch.substr(0, comma);
    ifNoneMatch =
        comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

SiteResponse serveSite(const SiteFiles& files, const SiteRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return {405, kPlainText, kRevalidate, "405 method not allowed\n", true};
  }
  std::string_view target = request.target;
  if (auto query = target.find_first_of("?#"); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  // Only origin-form targets name a file; the table is the whole site, so a
  // name is served exactly as it is listed or not at all.
  if (!target.starts_with('/')) return {404, kPlainText, kRevalidate, "404 not found\n", false};
  std::string_view name = target.substr(1);
  if (name.empty()) name = "index.html";
  auto found = files.find(name);
  if (found == files.end()) return {404, kPlainText, kRevalidate, "404 not found\n", false};
  const SiteFile& file = found->second;
  const bool hashed = name.starts_with("assets/");

  const bool haveGzip = !file.gzip.bytes.empty();
  const bool haveBrotli = !file.brotli.bytes.empty();
  SiteResponse response{200, contentType(name), hashed ? kImmutable : kRevalidate, {}, false};
  response.varyEncoding = haveGzip || haveBrotli;
  switch (chooseCoding(request.acceptEncoding, haveGzip, haveBrotli)) {
    case Coding::kBrotli:
      response.body = file.brotli.bytes;
      response.etag = file.brotli.etag;
      response.contentEncoding = "br";
      break;
    case Coding::kGzip:
      response.body = file.gzip.bytes;
      response.etag = file.gzip.etag;
      response.contentEncoding = "gzip";
      break;
    case Coding::kIdentity:
      response.body = file.identity.bytes;
      response.etag = file.identity.etag;
      break;
  }
  if (!request.ifNoneMatch.empty() && !response.etag.empty() &&
      namesTag(request.ifNoneMatch, response.etag)) {
    response.status = 304;
    response.body = {};
  }
  return response;
}

}  // namespace relay
