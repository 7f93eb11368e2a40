#pragma once

#include <string_view>

#include "internal/shell/shell.hpp"

namespace app {

// The page's build output (frontend/dist), compiled into the executable.
shell::PageFiles embeddedPage();

// The script that gives the page its way to the back end; the window puts it
// first in index.html's head.
std::string_view embeddedBridgeScript();

}  // namespace app
