/*
 * Fills a folder with entries of different names and kinds, runs the clean-up of temporary
 * pictures and checks which are left. An entry goes only if its name has the temporary form, it is
 * a regular file and no writer holds its lock. The held file is tried twice, locked and then
 * released, which shows that the lock alone had kept it.
 */
#include "app/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/photo_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RemoveLeftoverPictures, RemovesOnlyTemporaryPicturesThatNobodyHolds) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.jpg";
  testsupport::writeFile(victim, "victim");
  const struct {
    std::string name;
    char kind;  // 'f' file, 'h' file locked by a writer, 'l' link, 'd' folder, 'p' FIFO
    bool removed;
  } cases[] = {
      {".glimmerdock-x-0.part", 'f', true},
      {".glimmerdock-0a1b2c3d4e5f6a7b-3.part", 'f', true},
      {".glimmerdock-held-0.part", 'h', false},
      {".glimmerdock-link-0.part", 'l', false},
      {".glimmerdock-dir-0.part", 'd', false},
      {".glimmerdock-fifo-0.part", 'p', false},
      {".glimmerdock-.part", 'f', false},
      {".glimmerdock-notes.txt", 'f', false},
      {"glimmerdock-x-0.part", 'f', false},
      {".hidden", 'f', false},
      {"cam_20250301_142530_0a1b2c3d.jpg", 'f', false},
  };
  // Must stay open during the first clean-up, because closing the descriptor would release the
  // lock.
  int held = -1;
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    switch (c.kind) {
      case 'f':
        testsupport::writeFile(path, "part");
        break;
      case 'h':
        // A writer's open file and lock, separate from the clean-up's own.
        held = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        break;
      case 'l':
        // The target lies in another folder, so following the link would show as a change to the
        // victim.
        fs::create_symlink(victim, path);
        break;
      case 'd':
        fs::create_directory(path);
        break;
      case 'p':
        // Opening a FIFO for reading normally blocks until a writer comes, so the clean-up has to
        // get past this entry without hanging.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
  }
  ASSERT_TRUE(app::removeLeftoverPictures(dir.path().string()));
  for (const auto& c : cases) {
    // symlink_status looks at the entry itself, so the link is judged and not its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(testsupport::readFile(victim), "victim");

  // Once its writer has let go, the held one goes too.
  ::close(held);
  ASSERT_TRUE(app::removeLeftoverPictures(dir.path().string()));
  EXPECT_FALSE(fs::exists(dir / ".glimmerdock-held-0.part"));
}

TEST(RemoveLeftoverPictures, AFolderThatIsNotThereHasNothingToRemove) {
  testsupport::TempDir dir;
  EXPECT_TRUE(app::removeLeftoverPictures((dir / "missing").string()));
  // An empty path counts as success too, like the missing folder.
  EXPECT_TRUE(app::removeLeftoverPictures(""));
}

}  // namespace
