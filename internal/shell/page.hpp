#pragma once

#include <string>
#include <string_view>

#include "internal/shell/shell.hpp"

namespace shell {

// One answer of the page server.
struct PageResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// Answers a request for `path` (as it appears in the URL, "/" or
// "/assets/app.js") with `method`: index.html with the bridge script first in
// its head for "/" and "/index.html", any other file as it is, 404 for paths
// not in the tree and 405 for anything but reading.
PageResponse servePage(const PageFiles& page, std::string_view bridgeScript,
                       std::string_view method, std::string_view path);

// index.html with `script` inserted as the first element of its head.
std::string withBridgeScript(std::string_view html, std::string_view script);

}  // namespace shell
