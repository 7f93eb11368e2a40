#pragma once

#include <sys/types.h>

#include <string>

#include "internal/wire/error.hpp"

namespace wire {

// Creates `path` and its missing parents with `mode` (before the umask); a
// folder that exists already is fine. A part of the path that is not a folder
// fails as "mkdir /that/part: Not a directory".
Status makeFolders(const std::string& path, mode_t mode);

}  // namespace wire
