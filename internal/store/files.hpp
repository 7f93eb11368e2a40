#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/wire/error.hpp"

// File-system steps of the store. Every error is the platform's own, with
// the operation and the path: "open /x/config.json.tmp: Permission denied".
namespace store::files {

// Joins the parts with "/" and cleans the result: no doubled or trailing
// separators, "." and ".." resolved lexically.
std::string join(std::initializer_list<std::string_view> parts);

// The whole file, or no value when it does not exist.
wire::Result<std::optional<std::string>> readIfExists(const std::string& path);

// Replaces the file at `path` in one step: writes `bytes` to `path` + ".tmp"
// (created with `mode`, truncated if present), flushes it to disk, renames it
// over `path` and flushes the folder, so that after a power cut the file
// holds either the old or the new content in full.
wire::Status replaceDurably(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace store::files
