// Start-up removes what writes cut short by a crash left behind: temporary
// pictures that no writer holds any more, and the state file's temporary
// files. Nothing else is touched, and no link is followed.
#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

TEST_F(Headless, StartUpRemovesLeftoversOfInterruptedWritesOnly) {
  writeInitialState(relay_->url());
  fs::create_directories(destination_);
  const fs::path victim = home_ / "victim.jpg";
  testsupport::writeFile(victim, "victim");
  const fs::path data = dataDir();
  const struct {
    fs::path path;
    char kind;  // 'f' file, 'h' file locked by a writer, 'l' link to the victim
    bool removed;
  } cases[] = {
      {destination_ / ".glimmerdock-x-0.part", 'f', true},
      {destination_ / ".glimmerdock-held-0.part", 'h', false},
      {destination_ / ".glimmerdock-link-0.part", 'l', false},
      {destination_ / ".glimmerdock-notes", 'f', false},
      {destination_ / ".hidden", 'f', false},
      {destination_ / "cam_20250301_142530_0a1b2c3d.jpg", 'f', false},
      {data / "config.json.tmp", 'f', true},
      {data / "config.json.abcd.tmp", 'f', true},
      {data / "config.json.link.tmp", 'l', false},
  };
  std::unique_ptr<testsupport::Subprocess> writer;
  for (const auto& c : cases) {
    if (c.kind == 'l') {
      fs::create_symlink(victim, c.path);
      continue;
    }
    testsupport::writeFile(c.path, "leftover");
    if (c.kind == 'h') {
      // Another process writing that picture: flock(1) holds the lock until
      // its command, which waits for its input to end, is done.
      writer = std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{
          {"flock", c.path.string(), "sh", "-c", "echo locked; exec cat"}, {}, false});
      ASSERT_EQ(writer->readLine(10s), "locked");
    }
  }

  startApp();
  // Start-up is through: the receiver starts after the leftovers are gone
  // (the store answers calls a moment before that).
  ASSERT_TRUE(waitEvent("relay:status"));
  EXPECT_EQ(callOk("GetReceiverID").as_string(), receiverID_);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.path;
  }
  EXPECT_EQ(testsupport::readFile(victim), "victim");
  EXPECT_EQ(testsupport::readFile(destination_ / ".glimmerdock-held-0.part"), "leftover");

  // Once its writer is gone, the next start removes the held one as well.
  writer->closeStdin();
  EXPECT_EQ(writer->wait(), 0);
  app_->closeStdin();
  ASSERT_EQ(app_->wait(), 0) << appLog();
  startApp();
  ASSERT_TRUE(waitEvent("relay:status"));
  EXPECT_EQ(callOk("GetReceiverID").as_string(), receiverID_);
  EXPECT_FALSE(fs::exists(destination_ / ".glimmerdock-held-0.part"));
  EXPECT_TRUE(fs::is_symlink(destination_ / ".glimmerdock-link-0.part"));
}

}  // namespace
}  // namespace headlesstest
