#include "internal/preview/preview.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "tests/preview/sample_images.hpp"

namespace {

namespace fs = std::filesystem;

// The library's temporary folder, where it would spill images to disk, set
// before anything in the process reads TMPDIR: a folder that does not exist,
// inside a fresh, watched one. libvips removes the name of a temporary file
// as soon as it has opened it, so a spill would not show as a file; here it
// cannot open one at all, and the preview fails.
const fs::path kOriginalTemp = fs::temp_directory_path();
struct WatchedTemp {
  fs::path path;
  WatchedTemp() {
    std::string pattern = (kOriginalTemp / "glimmerdock-preview-tmp-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("TMPDIR", (path / "missing").c_str(), 1);
  }
  ~WatchedTemp() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const WatchedTemp kWatchedTemp;

// A folder for the images the tools make, outside the watched one.
class ToolFolder {
 public:
  ToolFolder() {
    std::string pattern = (kOriginalTemp / "glimmerdock-images-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ToolFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

base::Result<preview::Preview> previewOf(const std::string& bytes, int maxSize) {
  return preview::makePreview(base::asBytes(bytes), maxSize);
}

struct FormatCase {
  const char* name;
  const char* command;  // run in the tool folder; makes `file`
  const char* file;
  int maxSize;
  int width;  // of the preview
  int height;
  const char* mimeType;
};

// Landscape pictures of 400 × 200 unless said otherwise.
const FormatCase kFormats[] = {
    {"jpeg_orientation_6", "convert -size 400x200 gradient:red-blue p.jpg", "p.jpg", 100, 50, 100,
     "image/jpeg"},
    {"png", "convert -size 400x200 gradient:red-blue p.png", "p.png", 128, 128, 64, "image/jpeg"},
    {"png_with_alpha", "convert -size 400x200 gradient:red-none PNG32:p.png", "p.png", 128, 128, 64,
     "image/png"},
    {"webp", "convert -size 400x200 gradient:red-blue p.png && cwebp -quiet p.png -o p.webp",
     "p.webp", 64, 64, 32, "image/jpeg"},
    {"gif_first_frame", "convert -size 400x200 xc:red -size 200x400 xc:blue -loop 0 p.gif", "p.gif",
     100, 100, 50, "image/jpeg"},
    {"heic", "convert -size 400x200 gradient:red-blue p.png && heif-enc -o p.heic p.png", "p.heic",
     200, 200, 100, "image/jpeg"},
    {"avif",
     "convert -size 400x200 gradient:red-blue p.png && ffmpeg -loglevel error -y -i p.png "
     "-c:v libaom-av1 -still-picture 1 -frames:v 1 p.avif",
     "p.avif", 200, 200, 100, "image/jpeg"},
    {"smaller_than_asked", "convert -size 40x20 gradient:red-blue p.png", "p.png", 256, 40, 20,
     "image/jpeg"},
    {"beyond_the_largest_size", "convert -size 2000x1000 gradient:red-blue p.png", "p.png", 5000,
     1024, 512, "image/jpeg"},
};

class PreviewFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PreviewFormats, FitsTheSizeUprightInJpegOrPng) {
  const FormatCase& c = GetParam();
  ToolFolder folder;
  std::string bytes = testsupport::makeWithTool(folder.path(), c.command, c.file);
  ASSERT_FALSE(bytes.empty()) << "the tools could not make " << c.file;
  if (std::string(c.name) == "jpeg_orientation_6") {
    bytes = testsupport::withExifOrientation(bytes, 6);  // stored landscape, shown portrait
  }

  auto made = previewOf(bytes, c.maxSize);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->MimeType, c.mimeType);
  EXPECT_NEAR(made->Width, c.width, 1);
  EXPECT_NEAR(made->Height, c.height, 1);
  const std::string_view magic =
      c.mimeType == std::string("image/png") ? "\x89PNG" : "\xff\xd8\xff";
  EXPECT_EQ(base::asText(made->Bytes).substr(0, magic.size()), magic);

  // The preview is upright with no orientation left in it: read again, it
  // keeps its shape.
  auto again = preview::makePreview(made->Bytes, preview::kMaxPreviewSize);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Width, made->Width);
  EXPECT_EQ(again->Height, made->Height);
}

INSTANTIATE_TEST_SUITE_P(Formats, PreviewFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

std::string randomBytes(std::size_t n) {
  std::mt19937 random(19);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

std::string smallJpeg() {
  ToolFolder folder;
  return testsupport::makeWithTool(folder.path(), "convert -size 64x48 gradient:red-blue s.jpg",
                                   "s.jpg");
}

struct HostileCase {
  const char* name;
  std::string bytes;
  int previewWidth;  // 0: an error is expected
};

std::vector<HostileCase> hostileImages() {
  const std::string jpeg = smallJpeg();
  return {
      {"truncated_jpeg", jpeg.substr(0, jpeg.size() / 2), 0},
      {"random_bytes", randomBytes(64 * 1024), 0},
      {"random_bytes_after_a_jpeg_start", jpeg.substr(0, 20) + randomBytes(64 * 1024), 0},
      {"png_declaring_50000_by_50000", testsupport::pngHeaderOnly(50000, 50000), 0},
      {"jpeg_declaring_50000_by_50000", testsupport::jpegDeclaring(jpeg, 50000, 50000), 0},
      {"png_bomb_of_400_megapixels", testsupport::blackPng(20000, 20000), 0},
      // The first frame is all there is to decode, and it is a fine picture.
      {"gif_of_50000_frames", testsupport::gifOfFrames(50000), 1},
      {"empty", "", 0},
  };
}

TEST(PreviewHostileImages, EachGivesAnErrorAndTheProcessLives) {
  for (const HostileCase& c : hostileImages()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty() && std::string(c.name) != "empty");
    const auto start = std::chrono::steady_clock::now();
    auto made = previewOf(c.bytes, 256);
    // How long each took is for reading the log (the bound is the
    // library's deadline); nothing here depends on it.
    std::printf("%s: %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    if (c.previewWidth == 0) {
      EXPECT_FALSE(made) << "a preview of " << made->Width << " × " << made->Height;
      if (!made) {
        EXPECT_FALSE(made.error().message.empty());
      }
    } else {
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ(made->Width, c.previewWidth);
    }
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The peak of the whole process, these images and all (the sanitizers'
  // shadow memory would count too, so only without them).
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "peak resident KiB";
#endif
}

TEST(PreviewHostileImages, SeveralThreadsAtOnce) {
  const auto images = hostileImages();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&images] {
      for (const HostileCase& c : images) (void)previewOf(c.bytes, 128);
    });
  }
  for (auto& thread : threads) thread.join();
  auto fine = previewOf(smallJpeg(), 32);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->Width, 32);
}

TEST(PreviewPrivacy, NothingGoesThroughATemporaryFile) {
  ToolFolder folder;
  std::vector<std::string> images = {
      testsupport::makeWithTool(
          folder.path(), "convert -size 3000x2000 gradient:red-blue -interlace PNG i.png", "i.png"),
      testsupport::makeWithTool(folder.path(), "convert -size 3000x2000 gradient:red-blue l.jpg",
                                "l.jpg"),
      testsupport::blackPng(9000, 9000),
  };
  ASSERT_FALSE(images[0].empty() || images[1].empty()) << "the tools could not make the images";
  // Large pictures, interlaced and not, are made without a temporary file.
  for (const std::string& image : images) {
    for (int size : {1024, 64}) {
      auto made = previewOf(image, size);
      EXPECT_TRUE(made) << made.error().message;
    }
  }
  for (const HostileCase& c : hostileImages()) (void)previewOf(c.bytes, 1024);
  EXPECT_TRUE(fs::is_empty(kWatchedTemp.path)) << kWatchedTemp.path;
}

}  // namespace
