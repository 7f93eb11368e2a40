#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

// File-system steps of the store. Every error is the platform's own, with
// the operation and the path: "open /x/config.json: Permission denied".
namespace store::files {

// Joins the parts with "/" and cleans the result: no doubled or trailing
// separators, "." and ".." resolved lexically.
std::string join(std::initializer_list<std::string_view> parts);

// The whole file, or no value when it does not exist.
base::Result<std::optional<std::string>> readIfExists(const std::string& path);

// Replaces the file at `path` in one step: writes `bytes` to a new temporary
// file beside it, `path`.<random>.tmp, created exclusively with `mode` (never
// through a link, never reusing a file someone else has open), flushes it to
// disk, renames it over `path` and flushes the folder, so that after a power
// cut the file holds either the old or the new content in full. A failed
// save removes its temporary file again.
base::Status replaceDurably(const std::string& path, std::string_view bytes, mode_t mode);

// Removes what an interrupted replaceDurably of `path` leaves behind: the
// temporary files beside it, and `path`.tmp, the fixed name that earlier
// versions used. Only regular files go; links and folders of those names stay.
// The caller makes sure nothing is replacing `path` at the same time.
base::Status removeTemporaries(const std::string& path);

}  // namespace store::files
