/*
 * Checks how a received photo gets its file name, how it is written without replacing or following
 * what is already in the folder, and how missing folders are created. The naming tests pass a
 * fixed time and random part, so the results can be compared exactly. The writing tests each use a
 * temporary folder and judge the outcome from the disk as well as from the returned name. Two of
 * them hold a RandomFailureForTesting object, which pins the random part so that name collisions
 * can be forced.
 */
#include "app/photo_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/bytes.hpp"
#include "internal/base/folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

const base::Bytes kPhoto = {0xff, 0xd8, 0xff, 0xe0, 'j', 'p', 'g'};

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so sorting keeps comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PhotoFileName, FollowsDeviceDateTimeRandomPattern) {
  // 2025-03-01 14:25:30 at +01:00.
  const base::Time time{1740835530, 0, 3600};
  EXPECT_EQ(app::photoFileName("Anna's phone", time, "0a1b2c3d"),
            "Anna's-phone_20250301_142530_0a1b2c3d.jpg");
  // An empty device name falls back to "device", so the name never starts with the underscore.
  EXPECT_EQ(app::photoFileName("", time, "00000000"), "device_20250301_142530_00000000.jpg");
}

TEST(PhotoFileName, ShortensLongNamesAtACharacterBoundary) {
  const base::Time time{1740835530, 0, 0};
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "é";  // 400 bytes
  const std::string name = app::photoFileName(longName, time, "0a1b2c3d");
  // The ending from the first underscore on takes 29 bytes, so at most 226 of the 400 device bytes
  // can stay.
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("_0a1b2c3d.jpg"));
  EXPECT_TRUE(name.starts_with("éé"));
  // Every byte before the suffix belongs to a whole "é".
  const std::string device = name.substr(0, name.find('_'));
  // "é" is two bytes in UTF-8, so an odd length would mean that a character was cut in half.
  EXPECT_EQ(device.size() % 2, 0u);
}

TEST(WriteNewPhotoFile, WritesTheBytesWith0644AndNoLeftovers) {
  TempDir dir;
  ::umask(022);
  auto name = app::writeNewPhotoFile(dir.path().string(), "Pixel 8", kPhoto);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_TRUE(name->starts_with("Pixel-8_"));
  EXPECT_EQ(readFile(dir / *name), std::string(kPhoto.begin(), kPhoto.end()));
  // Comparing the whole listing also proves that no temporary file stays behind.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{*name});
  struct stat info {};
  ASSERT_EQ(::stat((dir / *name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(WriteNewPhotoFile, NeverOverwritesWhenTheRandomSourceRepeats) {
  TempDir dir;
  base::RandomFailureForTesting broken;  // every random part is "00000000"
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // Each picture is one distinct byte, so an overwritten one would be missing from the contents
    // joined below.
    auto name = app::writeNewPhotoFile(dir.path().string(), "cam", base::Bytes{std::uint8_t(i)});
    ASSERT_TRUE(name) << name.error().message;
    names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(namesIn(dir.path()).size(), 3u);
  std::string contents;
  for (const auto& n : namesIn(dir.path())) contents += readFile(dir / n);
  std::sort(contents.begin(), contents.end());
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(contents, std::string("\x00\x01\x02", 3));
}

TEST(WriteNewPhotoFile, DoesNotFollowAPlantedLink) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  testsupport::writeFile(victim, "keep me");
  base::RandomFailureForTesting broken;
  // Plant links under every name the next few seconds could produce.
  const base::Time now = base::Time::now();
  for (int s = 0; s < 5; ++s) {
    // Copying now keeps its zone offset, which the local time in the name depends on.
    base::Time t = now;
    t.unixSeconds += s;
    fs::create_symlink(victim, dir / app::photoFileName("cam", t, "00000000"));
  }
  auto name = app::writeNewPhotoFile(dir.path().string(), "cam", kPhoto);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / *name));
  EXPECT_EQ(readFile(dir / *name), std::string(kPhoto.begin(), kPhoto.end()));
}

TEST(WriteNewPhotoFile, ReportsAFolderThatIsNotThere) {
  TempDir dir;
  auto name = app::writeNewPhotoFile((dir / "missing").string(), "cam", kPhoto);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message,
            "open " + (dir / "missing").string() + ": No such file or directory");
}

TEST(MakeFolders, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = (dir / "a/b/c").string();
  ASSERT_TRUE(base::makeFolders(deep, 0755));
  ASSERT_TRUE(base::makeFolders(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  testsupport::writeFile(dir / "file", "x");
  auto blocked = base::makeFolders((dir / "file/sub").string(), 0755);
  ASSERT_FALSE(blocked);
  // The error names the parent that blocks the way, not the full path asked for.
  EXPECT_EQ(blocked.error().message, "mkdir " + (dir / "file").string() + ": Not a directory");
  auto empty = base::makeFolders("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "mkdir: No such file or directory");
}

}  // namespace
