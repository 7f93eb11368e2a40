/*
 * Draws a text as a QR code and returns it as PNG bytes in memory. qrCodePng encodes the text,
 * scales the modules into rows of one bit per pixel and hands the finished rows to
 * writePalettePng, which wraps them in PNG. The two share one convention: a set bit is light, a
 * clear bit dark.
 */
#include "internal/pairing/qr_image.hpp"

#include <png.h>

#include <cstdint>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

namespace pairing {
namespace {

constexpr int kQuietZone = 4;

// Appends libpng's output to a std::string.
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors through longjmp; keep every C++ object with a
// destructor out of the function that calls setjmp.
bool writePalettePng(int side, const std::vector<std::uint8_t>& packedRows, int rowBytes,
                     std::string& out, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    error = "png: cannot create writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 on the first pass; a later libpng error jumps back here with a non-zero
  // value, so this one branch cleans up for the png_ calls below.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "png: encoding failed";
    return false;
  }
  png_set_write_fn(png, &out, appendToString, nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};  // 0 dark, 1 light
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    png_write_row(
        png, const_cast<png_bytep>(packedRows.data() + static_cast<std::size_t>(y) * rowBytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> qrCodePng(std::string_view text, int size) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::vector<qrcodegen::QrSegment> segments;
  // Byte mode handles any UTF-8; the generator's own chooser picks numeric or
  // alphanumeric mode when the whole text allows it.
  const std::string textCopy(text);
  // makeSegments takes a C string and would stop at the first NUL, so a text containing one goes
  // in as bytes with their count.
  if (textCopy.find('\0') == std::string::npos) {
    segments = qrcodegen::QrSegment::makeSegments(textCopy.c_str());
  } else {
    segments.push_back(qrcodegen::QrSegment::makeBytes(bytes));
  }
  std::optional<qrcodegen::QrCode> code;
  // data_too_long is itself a std::exception, so its handler has to stand first to give its own
  // message.
  try {
    code.emplace(qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                                   qrcodegen::QrCode::MIN_VERSION,
                                                   qrcodegen::QrCode::MAX_VERSION, -1,
                                                   /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return base::fail("content too long to encode");
  } catch (const std::exception& e) {
    return base::fail(std::string("qr: ") + e.what());
  }

  const int modules = code->getSize() + 2 * kQuietZone;
  // A version 1 symbol has 21 modules, 29 with the margin; a size of 10, or of zero or less, is
  // then raised to 29 pixels.
  const int side = size < modules ? modules : size;
  const int rowBytes = (side + 7) / 8;
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(rowBytes) * side, 0);
  for (int y = 0; y < side; ++y) {
    // Integer scaling, then the margin taken off: at 29 modules and 290 pixels, y = 45 gives 4 - 4
    // = 0, the symbol's first row. The product is 64-bit so that a large size does not overflow
    // int.
    const int my = static_cast<int>(static_cast<std::int64_t>(y) * modules / side) - kQuietZone;
    for (int x = 0; x < side; ++x) {
      const int mx = static_cast<int>(static_cast<std::int64_t>(x) * modules / side) - kQuietZone;
      // getModule is false (light) outside the symbol, which covers the quiet zone.
      const bool dark = code->getModule(mx, my);
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of the row.
      if (!dark) rows[static_cast<std::size_t>(y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
    }
  }
  std::string png;
  std::string error;
  if (!writePalettePng(side, rows, rowBytes, png, error)) return base::fail(error);
  return png;
}

}  // namespace pairing
