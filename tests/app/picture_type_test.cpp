// The ending of a saved picture follows its bytes: real small images made
// by the Debian tools (ImageMagick, cwebp, heif-enc, ffmpeg), saved through
// the same path as a received photo.
#include "app/picture_type.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/photo_file.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

// How a test image is made from the PNG "source.png" in the folder: the
// command, and bytes of the result to overwrite (offset, text), if any.
struct Case {
  std::string name;
  std::vector<std::string> command;  // "{in}" and "{out}" stand for the paths
  std::string expected;
  std::vector<std::pair<std::size_t, std::string>> patches = {};
};

const std::vector<Case> kCases = {
    {"jpeg", {"convert", "{in}", "{out}.jpg"}, "jpg"},
    {"png", {"convert", "{in}", "{out}.png"}, "png"},
    {"gif", {"convert", "{in}", "{out}.gif"}, "gif"},
    {"webp", {"cwebp", "-quiet", "{in}", "-o", "{out}"}, "webp"},
    // heif-enc writes major brand "heic" with "mif1 heic miaf" beside it.
    {"heic", {"heif-enc", "-q", "50", "{in}", "-o", "{out}.heic"}, "heic"},
    // The same file under a generic major brand: its compatible "heic" names it.
    {"heic under mif1",
     {"heif-enc", "-q", "50", "{in}", "-o", "{out}.heic"},
     "heic",
     {{8, "mif1"}}},
    // A HEIF whose brands name no HEIC or AVIF image.
    {"other heif",
     {"heif-enc", "-q", "50", "{in}", "-o", "{out}.heic"},
     "heif",
     {{8, "mif1"}, {20, "mif1"}}},
    {"heix", {"heif-enc", "-q", "50", "{in}", "-o", "{out}.heic"}, "heic", {{8, "heix"}}},
    {"avif",
     {"ffmpeg", "-loglevel", "error", "-i", "{in}", "-c:v", "libaom-av1", "-still-picture", "1",
      "{out}.avif"},
     "avif"},
    // An MP4 is an ISO media file too, but no HEIF: unrecognised.
    {"mp4",
     {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=64x48:d=0.1", "{out}.mp4"},
     "jpg"},
    // Text is no picture at all.
    {"text", {"cp", "/etc/os-release", "{out}"}, "jpg"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PictureEndings : public ::testing::TestWithParam<Case> {
 protected:
  // The test image's bytes.
  std::string make(const Case& c) {
    const fs::path source = dir_ / "source.png";
    auto made =
        testsupport::runToEnd({"convert", "-size", "64x48", "gradient:red-blue", source.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> argv;
    std::string output = (dir_ / "image").string();
    for (std::string arg : c.command) {
      if (arg == "{in}") arg = source.string();
      if (arg.starts_with("{out}")) {
        output += arg.substr(5);
        arg = output;
      }
      argv.push_back(arg);
    }
    auto ran = testsupport::runToEnd(argv);
    EXPECT_EQ(ran.status, 0) << argv[0] << ": " << ran.err;
    std::string bytes = readFile(output);
    for (const auto& [at, text] : c.patches) bytes.replace(at, text.size(), text);
    return bytes;
  }

  TempDir dir_;
};

TEST_P(PictureEndings, TheSavedNameEndsAsTheBytesSay) {
  const Case& c = GetParam();
  const std::string bytes = make(c);
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(app::pictureExtension(base::asBytes(bytes)), c.expected);

  // Saved as a received photo is: the name keeps its form, the ending follows.
  const fs::path folder = dir_ / "saved";
  fs::create_directory(folder);
  auto name = app::writeNewPhotoFile(folder.string(), "Sam's Pixel", base::asBytes(bytes));
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_TRUE(
      std::regex_match(*name, std::regex(R"(Sam's-Pixel_\d{8}_\d{6}_[0-9a-f]{8}\.)" + c.expected)))
      << *name;
  EXPECT_EQ(readFile(folder / *name), bytes);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureEndings, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// Headers cut short, and signatures that only begin right.
TEST(PictureExtension, ShortAndNearMissHeadsAreJpg) {
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"", "jpg"},
      {std::string("\x89PNG\r\n\x1a", 7), "jpg"},
      {"GIF87", "jpg"},
      {"GIF87a", "gif"},
      {"RIFF\x10\0\0\0WAVE", "jpg"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "webp"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "jpg"},  // no room for the minor version
      {std::string("\0\0\0\x10"
                   "ftypheic\0\0\0\0",
                   16),
       "heic"},
      {std::string("\0\0\0\x10"
                   "ftypmif1\0\0\0\0",
                   16),
       "heif"},
      // A compatible brand past the box's declared end does not count.
      {std::string("\0\0\0\x10"
                   "ftypmif1\0\0\0\0avif",
                   20),
       "heif"},
      {std::string("\0\0\0\x14"
                   "ftypmif1\0\0\0\0avif",
                   20),
       "avif"},
      // Listed, but not beside a HEIF brand: an MP4's.
      {std::string("\0\0\0\x14"
                   "ftypisom\0\0\0\0heic",
                   20),
       "jpg"},
  };
  for (const auto& [head, expected] : heads) {
    EXPECT_EQ(app::pictureExtension(base::asBytes(head)), expected) << testing::PrintToString(head);
  }
}

}  // namespace
