#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace pairing {

// Encodes `text` as a QR code (level M, smallest version, automatic mask, a
// quiet zone of 4 modules) drawn as a size x size two-colour palette PNG:
// pixel (x, y) takes the module at (x*m/size, y*m/size), m being the width in
// modules with the quiet zone; a size below m gives one pixel per module.
base::Result<std::string> qrCodePng(std::string_view text, int size);

}  // namespace pairing
