#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.hpp"

namespace base {

// Creates `path` and its missing parents with `mode` (before the umask); a
// folder that exists already is fine. A part of the path that is not a folder
// fails as "mkdir /that/part: Not a directory".
Status makeFolders(const std::string& path, mode_t mode);

}  // namespace base
