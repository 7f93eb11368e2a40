// The desktop's shared thumbnail cache for saved photos, as file managers
// read it: names, Thumb:: keys, modes, and a stale thumbnail made again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/preview/preview.hpp"
#include "tests/preview/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The MD5 of `text` in hex, from coreutils' md5sum.
std::string md5sum(const std::string& text, const fs::path& folder) {
  // Only the file's path goes on the command line, so the text itself, percent signs included,
  // needs no shell quoting.
  testsupport::writeFile(folder / "md5-input", text);
  const std::string command = "md5sum '" + (folder / "md5-input").string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  // fgets stores at most 63 characters, and md5sum prints the 32 hex digits first, so a file name
  // that is cut off does no harm. The zeroed 64 bytes keep the read of 32 below inside the buffer
  // even for a short line.
  char line[64] = {};
  const bool read = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
  if (out != nullptr) ::pclose(out);
  return read ? std::string(line, 32) : "";
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100600 becomes 0600. When stat fails, the zeroed struct gives 0, which matches none of
// the expected modes.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The type, keyword, zero byte and text of a PNG tEXt chunk as they lie in the file, without the
// length before them and the CRC after. The text is not compressed, so a plain search of the file
// finds it. The zero byte is added by count because a "\0" literal would be read as an empty
// string.
std::string textChunk(const std::string& key, const std::string& value) {
  return "tEXt" + key + std::string(1, '\0') + value;
}

class ThumbnailCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string jpeg = testsupport::makeWithTool(
        dir_.path(), "convert -size 600x400 gradient:red-blue p.jpg", "p.jpg");
    ASSERT_FALSE(jpeg.empty()) << "the tools could not make the photo";
    fs::create_directories(dir_ / "Pictures");
    // The name holds a UTF-8 Ü and a space, both of which a URI must escape. The literal is split
    // after \x9c because the b and e of "ber" are hex digits and would be read as part of the
    // escape.
    photo_ = dir_ / "Pictures" /
             "\xc3\x9c"
             "ber photo.jpg";
    testsupport::writeFile(photo_, jpeg);
    // Written out by hand, so that the code under test is compared with a constant: the two bytes
    // of Ü become %C3%9C and the space %20. The temporary folder's path goes in as it is, which
    // holds as long as it has nothing to escape.
    uri_ = "file://" + (dir_ / "Pictures").string() + "/%C3%9Cber%20photo.jpg";
  }

  testsupport::TempDir dir_;
  fs::path photo_;
  std::string uri_;
  // Built from dir_, so it must stay declared after it. SetUp does not create this folder; the
  // first thumbnail has to.
  fs::path cache_ = dir_ / "cache";
};

TEST_F(ThumbnailCache, IsStoredAsTheStandardSaysForEachSize) {
  // The 600x400 photo is fitted into a square: 400 * 128 / 600 = 85.3 gives 85, and 400 * 256 /
  // 600 = 170.7 gives 171. The height may be one off, so either way of rounding passes.
  const struct {
    int size;
    const char* folder;
    int width, height;
  } cases[] = {{128, "normal", 128, 85}, {256, "large", 256, 171}};
  const std::string mtime = [&] {
    struct stat st {};
    ::stat(photo_.c_str(), &st);
    return std::to_string(st.st_mtime);
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto made = preview::cachedThumbnail(photo_.string(), c.size, cache_.string());
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->MimeType, "image/png");
    EXPECT_EQ(made->Width, c.width);
    EXPECT_NEAR(made->Height, c.height, 1);

    // The expected name comes from md5sum and the handwritten URI, not from the preview code, so a
    // mistake in its hashing or escaping cannot cancel itself out.
    const fs::path stored = cache_ / "thumbnails" / c.folder / (md5sum(uri_, dir_.path()) + ".png");
    EXPECT_EQ(preview::thumbnailPath(photo_.string(), c.size, cache_.string()), stored.string());
    ASSERT_TRUE(fs::exists(stored));
    const std::string png = testsupport::readFile(stored);
    EXPECT_EQ(std::string(base::asText(made->Bytes)), png);
    EXPECT_NE(png.find(textChunk("Thumb::URI", uri_)), std::string::npos);
    EXPECT_NE(png.find(textChunk("Thumb::MTime", mtime)), std::string::npos);
    EXPECT_EQ(modeOf(stored), 0600u);
    EXPECT_EQ(modeOf(cache_ / "thumbnails"), 0700u);
    EXPECT_EQ(modeOf(cache_ / "thumbnails" / c.folder), 0700u);
    // Nothing but the thumbnail: no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(stored.parent_path()), fs::directory_iterator()),
              1);
    // The result reads as a preview again, with the same size.
    auto again = preview::makePreview(made->Bytes, 1024);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Width, made->Width);
  }
}

TEST_F(ThumbnailCache, AFreshOneIsReusedAndAStaleOneMadeAgain) {
  auto first = preview::cachedThumbnail(photo_.string(), 128, cache_.string());
  ASSERT_TRUE(first) << first.error().message;
  const fs::path stored = preview::thumbnailPath(photo_.string(), 128, cache_.string());

  // A mark after the PNG's end, which readers overlook, shows whether the
  // stored file was used as it is.
  testsupport::writeFile(stored, testsupport::readFile(stored) + "cached-mark");
  // The rewritten file still carries the Thumb::MTime of the unchanged photo, so it counts as
  // fresh, and the mark comes back with its bytes.
  auto reused = preview::cachedThumbnail(photo_.string(), 128, cache_.string());
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_TRUE(base::asText(reused->Bytes).ends_with("cached-mark"));

  // Another modification time: the thumbnail is stale and made again.
  fs::last_write_time(photo_, fs::last_write_time(photo_) - std::chrono::hours(30));
  // Read back after the change, so the expected key is the whole seconds that the file system
  // really stored.
  struct stat st {};
  ::stat(photo_.c_str(), &st);
  auto remade = preview::cachedThumbnail(photo_.string(), 128, cache_.string());
  ASSERT_TRUE(remade) << remade.error().message;
  const std::string png = testsupport::readFile(stored);
  EXPECT_FALSE(std::string_view(png).ends_with("cached-mark"));
  EXPECT_NE(png.find(textChunk("Thumb::MTime", std::to_string(st.st_mtime))), std::string::npos);
  EXPECT_EQ(std::string(base::asText(remade->Bytes)), png);
}

// The second call fails for its size alone: the photo exists, but 100 is neither 128 nor 256. The
// last check shows that neither failure left a "normal" folder behind.
TEST_F(ThumbnailCache, AGoneFileOrAnotherSizeIsAnError) {
  EXPECT_FALSE(preview::cachedThumbnail((dir_ / "gone.jpg").string(), 128, cache_.string()));
  EXPECT_FALSE(preview::cachedThumbnail(photo_.string(), 100, cache_.string()));
  EXPECT_FALSE(fs::exists(cache_ / "thumbnails" / "normal"));
}

}  // namespace
