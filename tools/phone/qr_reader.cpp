/*
 * Finds the text of a QR code in a PNG: decodePng makes the grey pixels that readQrText hands to
 * zbar. Both answer nullopt on failure and keep nothing between calls.
 */
#include "tools/phone/qr_reader.hpp"

#include <png.h>
#include <zbar.h>

namespace phone {

std::optional<GrayImage> decodePng(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Has libpng convert any colour type to one byte per pixel, so a 300 by 200 image needs 60000
  // bytes.
  image.format = PNG_FORMAT_GRAY;
  GrayImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> readQrText(const GrayImage& image) {
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // Everything is switched off before QR is switched on, or another barcode in the picture could
  // come back as the first symbol.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // zbar reads QR text as bytes unless told otherwise; keep them as they are.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::zbar_image_t* zimage = zbar::zbar_image_create();
  zbar::zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(zimage, image.width, image.height);
  // zbar neither copies nor frees these pixels, so the image must outlive zimage.
  zbar::zbar_image_set_data(zimage, image.pixels.data(), image.pixels.size(), nullptr);
  std::optional<std::string> text;
  if (zbar::zbar_scan_image(scanner, zimage) > 0) {
    const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(zimage);
    // Copied by length before zimage, which owns the symbol, is destroyed.
    text.emplace(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
  }
  zbar::zbar_image_destroy(zimage);
  zbar::zbar_image_scanner_destroy(scanner);
  return text;
}

}  // namespace phone
