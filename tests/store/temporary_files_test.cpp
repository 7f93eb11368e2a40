// The state file's temporary files: every save writes one of its own, so a
// file or link that already lies under a temporary name (a stray writer's, a
// crashed save's, or one planted to redirect the write) is never truncated or
// followed; and the leftovers of interrupted saves can be removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using storetest::StoreTest;

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StoreTest, StrayFilesUnderTemporaryNamesAreNeitherTruncatedNorFollowed) {
  const std::string victim = (temp / "victim.txt").string();
  // With the random source broken, the save's names are predictable: the
  // process ID and the attempt's number.
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::string name;  // beside config.json
    bool link;         // a link to the victim, or a file of its own
    bool randomBroken;
  } cases[] = {
      {"config.json.tmp", false, false},
      {"config.json.tmp", true, false},
      {"config.json." + pid + "-0.tmp", true, true},
      {"config.json." + pid + "-0.tmp", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.link ? " as a link" : " as a file"));
    fs::remove_all(folder());
    auto st = open();
    ASSERT_NE(st, nullptr);
    testsupport::writeFile(victim, "victim");
    const fs::path stray = fs::path(folder()) / c.name;
    if (c.link) {
      fs::create_symlink(victim, stray);
    } else {
      testsupport::writeFile(stray, "stray");
    }
    std::optional<base::RandomFailureForTesting> broken;
    if (c.randomBroken) broken.emplace();

    const store::Settings settings{"/new", "manual", "wss://new/ws"};
    ASSERT_TRUE(st->SetSettings(settings));
    broken.reset();
    EXPECT_EQ(testsupport::readFile(victim), "victim");
    EXPECT_EQ(fs::is_symlink(stray), c.link);
    if (!c.link) {
      EXPECT_EQ(testsupport::readFile(stray), "stray");
    }
    EXPECT_EQ(open()->Settings(), settings);
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"config.json", c.name}));
  }
}

TEST_F(StoreTest, TwoWritersOnOneFolderNeverTearTheStateFile) {
  // Two stores on the same folder, as two processes would have without the
  // app's instance lock: each save is whole, though one overwrites the other.
  auto first = open();
  auto second = open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  constexpr int kSaves = 50;
  std::vector<std::thread> writers;
  for (auto* st : {first.get(), second.get()}) {
    writers.emplace_back([st] {
      for (int n = 0; n < kSaves; ++n) {
        EXPECT_TRUE(st->AppendLogEntry(storetest::logEntry(n)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Log().size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"config.json"});
}

TEST_F(StoreTest, RemovingLeftoversTakesOnlyTheStateFilesTemporaryFiles) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  const std::string state = stateFile();
  const std::string victim = (temp / "victim.txt").string();
  testsupport::writeFile(victim, "victim");
  const fs::path data = folder();
  const struct {
    std::string name;
    char kind;  // 'f' file, 'l' link to the victim, 'd' folder
    bool removed;
  } cases[] = {
      {"config.json.tmp", 'f', true},       // the fixed name of earlier versions
      {"config.json.abcd.tmp", 'f', true},  // a save that did not finish
      {"config.json.0123456789abcdef.tmp", 'f', true},
      {"config.json.link.tmp", 'l', false},  // never made by a save
      {"config.json.dir.tmp", 'd', false},
      {"config.json.tmp.old", 'f', false},
      {"config.json..tmp", 'f', false},
      {"config.jsonx.tmp", 'f', false},
      {"other.json.abcd.tmp", 'f', false},
      {"notes.txt", 'f', false},
  };
  for (const auto& c : cases) {
    const fs::path path = data / c.name;
    if (c.kind == 'f') testsupport::writeFile(path, "leftover");
    if (c.kind == 'l') fs::create_symlink(victim, path);
    if (c.kind == 'd') fs::create_directory(path);
  }
  ASSERT_TRUE(st->RemoveLeftoverTemporaryFiles());
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(data / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(testsupport::readFile(victim), "victim");
  EXPECT_EQ(stateFile(), state);
}

}  // namespace
