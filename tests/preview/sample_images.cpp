/*
 * Makes pictures for the preview tests, some by running command-line tools and some byte by byte.
 * The hand-made ones are small files that declare or unpack to something far larger, which the
 * tools would be slow or unable to produce. The PNG makers share the chunk and header helpers; the
 * JPEG functions alter a finished picture passed to them.
 */
#include "tests/preview/sample_images.hpp"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace testsupport {
namespace {

void putBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers the type and the data.
void putChunk(std::string& png, const std::string& type, const std::string& data) {
  putBig32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  putBig32(png, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string pngHeader(std::uint32_t width, std::uint32_t height, int depth, int colour) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBig32(ihdr, width);
  putBig32(ihdr, height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour);
  ihdr += std::string(3, '\0');  // deflate, adaptive filters, no interlace
  putChunk(png, "IHDR", ihdr);
  return png;
}

}  // namespace

// Gives an empty text if the command fails. The command is shell text, so steps can be joined with
// &&; the folder stands in single quotes and must not contain one.
std::string makeWithTool(const std::filesystem::path& folder, const std::string& command,
                         const std::string& output) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) return "";
  std::ifstream in(folder / output, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string withExifOrientation(const std::string& jpeg, int orientation) {
  // "Exif\0\0", then a little-endian TIFF header and one IFD with one entry:
  // Orientation (0x0112), SHORT, count 1.
  std::string tiff("II*\0\x08\0\0\0", 8);
  // The lengths are given because the texts contain zero bytes, at which a plain literal would
  // end.
  tiff += std::string("\x01\0", 2);
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);
  tiff += static_cast<char>(orientation);
  tiff += std::string(3, '\0');
  tiff += std::string(4, '\0');  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The length field counts its own two bytes: 32 of payload give 34.
  const std::size_t length = payload.size() + 2;
  std::string app1 = "\xff\xe1";
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xff);
  app1 += payload;
  // The segment goes right after the two-byte start marker.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

std::string blackPng(std::uint32_t width, std::uint32_t height) {
  std::string png = pngHeader(width, height, 1, 0);
  // One filter byte, then eight pixels to a byte, rounded up: a width of 20000 gives 2501 bytes.
  const std::size_t row = 1 + (width + 7) / 8;
  std::vector<Bytef> rows(row * height, 0);
  uLongf size = compressBound(rows.size());
  std::string data(size, '\0');
  compress2(reinterpret_cast<Bytef*>(data.data()), &size, rows.data(), rows.size(), 9);
  // compress2 has replaced the upper bound in size with the length really used.
  data.resize(size);
  putChunk(png, "IDAT", data);
  putChunk(png, "IEND", "");
  return png;
}

std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  return pngHeader(width, height, 8, 2);
}

// Each frame adds 23 bytes, so 50000 frames take about 1.15 MB.
std::string gifOfFrames(int frames) {
  std::string gif("GIF89a\x01\0\x01\0\x80\0\0", 13);  // 1 × 1, a two-colour table
  gif += std::string("\0\0\0\xff\xff\xff", 6);
  for (int i = 0; i < frames; ++i) {
    gif += std::string("\x21\xf9\x04\x00\x01\x00\x00\x00", 8);  // a delay of 10 ms
    gif += std::string("\x2c\0\0\0\0\x01\0\x01\0\0", 10);       // the frame: 1 × 1
    gif += std::string("\x02\x02\x44\x01\0", 5);                // its pixel, LZW-coded
  }
  gif += ';';
  return gif;
}

std::string jpegDeclaring(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Looks for the first baseline or progressive frame header and overwrites its size, height
  // before width; 50000 becomes c3 50. The picture data stays as it was, and without such a header
  // the input comes back unchanged.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && (marker == 0xc0 || marker == 0xc2)) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xff);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xff);
      break;
    }
  }
  return jpeg;
}

}  // namespace testsupport
