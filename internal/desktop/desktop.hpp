#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

// The desktop's own programs for a saved file: the user's default viewer,
// and the file manager with the file selected. One backend per platform
// (gio_desktop.cpp, macos_desktop.cpp) behind these calls; nothing goes
// through a shell, and a path is always one argument or one URI.
namespace desktop {

// How long the file manager may take to answer over D-Bus.
inline constexpr std::chrono::seconds kCallTimeout{5};

// Opens the file at the absolute `path` with the user's default application
// and returns once it is launched: GIO's default application for the file's
// type, or `xdg-open PATH` when GIO knows none or cannot launch it (on
// macOS, `open PATH`). An error names the operation and the path.
base::Status OpenFile(const std::string& path);

// Shows the file at the absolute `path` selected in the file manager: the
// ShowItems call of org.freedesktop.FileManager1 on the session bus with the
// file's URI, or `xdg-open FOLDER` of its folder when there is no session
// bus or nobody serves that name on it (on macOS, `open -R PATH`).
base::Status ShowInFolder(const std::string& path);

// The file:// URI of the absolute `path`: every byte but the unreserved
// ones (A-Z a-z 0-9 - . _ ~) and "/" percent-encoded.
std::string fileUri(std::string_view path);

// The folder that holds the absolute `path` ("/" for a file at the top).
std::string folderOf(std::string_view path);

}  // namespace desktop
