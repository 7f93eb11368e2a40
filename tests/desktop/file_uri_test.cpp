/*
 * Checks how a file's path becomes a percent-encoded URI and how its folder is cut from it.
 */
#include <gtest/gtest.h>

#include "internal/desktop/desktop.hpp"

namespace {

TEST(FileUri, KeepsUnreservedBytesAndSlashesAndEncodesTheRest) {
  const struct {
    std::string path, uri;
  } cases[] = {
      {"/home/sam/Pictures/a.jpg", "file:///home/sam/Pictures/a.jpg"},
      {"/p/Sam's-Pixel_20261217_180323_6adb74d9.png",
       "file:///p/Sam%27s-Pixel_20261217_180323_6adb74d9.png"},
      {"/p/a b#c?d%e&f.jpg", "file:///p/a%20b%23c%3Fd%25e%26f.jpg"},
      {"/p/Zoë~1.heic", "file:///p/Zo%C3%AB~1.heic"},
      {"/p/$(x)`y`;z", "file:///p/%24%28x%29%60y%60%3Bz"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::fileUri(c.path), c.uri);
}

TEST(FolderOf, IsEverythingBeforeTheLastSlash) {
  EXPECT_EQ(desktop::folderOf("/home/sam/a.jpg"), "/home/sam");
  // Directly under the root the slash stays, since an empty folder would name nothing.
  EXPECT_EQ(desktop::folderOf("/a.jpg"), "/");
}

}  // namespace
