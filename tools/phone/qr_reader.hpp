#pragma once

#include <optional>
#include <string>
#include <vector>

namespace phone {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 8-bit grey, row by row
};

// Decodes PNG bytes into 8-bit grey; nullopt when they are not a PNG.
std::optional<GrayImage> decodePng(const std::string& png);

// The text of the QR code in the image, read back with zbar.
std::optional<std::string> readQrText(const GrayImage& image);

}  // namespace phone
