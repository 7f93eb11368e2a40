#pragma once

// Images for the preview tests and benchmarks, made with the Debian tools
// (ImageMagick, cwebp, heif-enc) or written byte by byte where a tool will
// not make them (an EXIF orientation, a header that lies, a bomb).

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// Runs `command` (a shell line) in `folder` and returns the bytes of the
// file `output` it made there; "" when the command failed.
std::string makeWithTool(const std::filesystem::path& folder, const std::string& command,
                         const std::string& output);

// `jpeg` with an EXIF block whose orientation tag is `orientation`.
std::string withExifOrientation(const std::string& jpeg, int orientation);

// A PNG of `width` × `height` one-bit grey pixels, all black: its rows
// compress to almost nothing, so a huge image is a small file.
std::string blackPng(std::uint32_t width, std::uint32_t height);

// A PNG whose header declares `width` × `height` pixels and whose data stops
// after the header.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height);

// A GIF of `frames` one-pixel frames.
std::string gifOfFrames(int frames);

// `jpeg` with its frame header (SOF) declaring `width` × `height`.
std::string jpegDeclaring(std::string jpeg, std::uint16_t width, std::uint16_t height);

}  // namespace testsupport
