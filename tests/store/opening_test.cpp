/*
 * Exercises store::Open on the states a data folder can be in: missing, already there, holding a
 * good, damaged or incomplete state file, or impossible to write to. A missing state file is
 * created in full with a new receiver ID and default settings. An existing one is only read, so
 * the tests compare its bytes, and once its inode, after opening. Errors are compared as exact
 * text, or as regular expressions where a temporary file's random name can appear. Tests that
 * change the umask or HOME, which belong to the whole process, put them back before the next
 * round.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <any>
#include <functional>
#include <regex>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::literal;
using storetest::permissionBits;
using storetest::StoreTest;

// Sets the process's umask for one scope. umask() swaps in the new mask and returns the previous
// one, so the constructor keeps that value and the destructor restores it. Without the restore,
// the last mask tried would shape the modes of files that later tests create.
class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }

 private:
  mode_t old_;
};

// A folder under `base` whose path is so long that config.json in it still
// has a path the system takes (shorter than PATH_MAX), while a temporary file
// beside it does not.
std::string deepFolder(const std::filesystem::path& base) {
  // With Linux's PATH_MAX of 4096, which counts the closing null byte, this is 4096 - 1 - 12 - 10
  // = 4073. The path of config.json then has at most 4085 characters where 4095 fit, so a
  // temporary name is refused only if it is clearly longer, by more than ten characters.
  constexpr std::size_t kLength = PATH_MAX - 1 - std::string_view("/config.json").size() - 10;
  std::string path = base.string();
  // Each round adds a slash and at most 200 letters, because a single path component is limited to
  // 255 bytes on common Linux file systems. The last one is cut to fit: with 73 characters left it
  // gets a slash and 72 letters. The loop may stop one short of kLength, as a slash alone would
  // add no component.
  while (path.size() + 1 < kLength) {
    path += "/" + std::string(std::min<std::size_t>(200, kLength - path.size() - 1), 'd');
  }
  return path;
}

// The expected text is compared byte for byte, so field order, the two-space indent and the
// missing final newline all count. Both arguments are pasted in without JSON escaping and must not
// contain quotes, backslashes or control characters.
std::string freshFile(const std::string& receiverID, const std::string& home) {
  return "{\n"
         "  \"receiverId\": \"" +
         receiverID +
         "\",\n"
         "  \"devices\": [],\n"
         "  \"settings\": {\n"
         "    \"destinationFolder\": \"" +
         home +
         "/Pictures/Glimmerdock\",\n"
         "    \"confirmMode\": \"auto\",\n"
         "    \"relayAddress\": \"" +
         store::kDefaultRelayAddress +
         "\"\n"
         "  },\n"
         "  \"log\": []\n"
         "}";
}

TEST_F(StoreTest, OpeningAnEmptyFolderCreatesTheStateFileWithDefaults) {
  // A umask can only take permission bits away. Mask 0 trims nothing, so it shows that the store
  // itself keeps the modes down to 0700 and 0600; 022 and 077 leave the owner's bits alone, so the
  // result must be the same.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    UmaskOverride umask(mask);
    // The mask is printed in decimal, which gives fresh0, fresh18 and fresh63. Neither this parent
    // nor the folder in it exists yet, so Open has to create two levels, and both are checked for
    // 0700.
    const std::string folder = (temp.path() / ("fresh" + std::to_string(mask)) / "nested").string();
    auto opened = store::Open(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& st = *opened;

    const std::string receiverID = st->ReceiverID();
    EXPECT_TRUE(std::regex_match(receiverID, std::regex("[0-9a-f]{64}"))) << receiverID;
    EXPECT_EQ(testsupport::readFile(folder + "/config.json"), freshFile(receiverID, home()));
    EXPECT_EQ(st->Settings(), (store::Settings{home() + "/Pictures/Glimmerdock", "auto",
                                               store::kDefaultRelayAddress}));
    EXPECT_TRUE(st->Devices().empty());
    EXPECT_TRUE(st->Log().empty());

    EXPECT_EQ(permissionBits(folder), 0700u);
    EXPECT_EQ(permissionBits(std::filesystem::path(folder).parent_path().string()), 0700u);
    EXPECT_EQ(permissionBits(folder + "/config.json"), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
  }
  // Opening makes no destination folder; that is the caller's job.
  EXPECT_FALSE(std::filesystem::exists(home() + "/Pictures"));
}

TEST_F(StoreTest, DefaultRelayAddressIsASecureWebSocketURL) {
  EXPECT_TRUE(std::regex_match(store::kDefaultRelayAddress, std::regex("wss://[^/]+/ws")))
      << store::kDefaultRelayAddress;
}

TEST_F(StoreTest, ExistingFolderIsAcceptedWithItsPermissions) {
  // The mode is set by a separate chmod because the umask would trim the one given at creation.
  // 0755 differs from the 0700 of folders Open makes itself, so a store that tightened existing
  // folders would be noticed.
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0755);
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(permissionBits(folder()), 0755u);
}

TEST_F(StoreTest, ReopeningKeepsTheReceiverIDAndDoesNotRewrite) {
  auto first = open();
  ASSERT_NE(first, nullptr);
  const std::string before = stateFile();
  struct stat beforeInfo {};
  ASSERT_EQ(::stat(statePath().c_str(), &beforeInfo), 0);

  auto second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ReceiverID(), first->ReceiverID());
  EXPECT_EQ(second->Settings(), first->Settings());
  struct stat afterInfo {};
  ASSERT_EQ(::stat(statePath().c_str(), &afterInfo), 0);
  // A save renames a new file over the old one, which changes the inode even when the bytes are
  // the same. Comparing contents alone would miss such a rewrite.
  EXPECT_EQ(afterInfo.st_ino, beforeInfo.st_ino);
  EXPECT_EQ(stateFile(), before);

  // A second folder must get another ID, which rules out one that is fixed or derived from the
  // machine.
  testsupport::TempDir other;
  auto elsewhere = store::Open(other.path().string());
  ASSERT_TRUE(elsewhere);
  EXPECT_NE((*elsewhere)->ReceiverID(), first->ReceiverID());
}

TEST_F(StoreTest, UnreadableStateFileFailsAndIsLeftAsItWas) {
  const std::string valid = freshFile(std::string(64, 'a'), "/home/ann");
  // Positions in the messages count from zero: in "{} {}" the second value starts at offset 3, and
  // in the Base64 text eight good characters put the "!" at byte 8. The number 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer can hold.
  const struct {
    std::string name, content, error;
  } cases[] = {
      {"empty", "", "json: unexpected end of JSON input"},
      {"not JSON", "not json", "json: syntax error at offset 0"},
      {"truncated", valid.substr(0, valid.size() / 2), "json: unexpected end of JSON input"},
      {"two values", "{} {}", "json: extra data at offset 3"},
      {"top level array", "[]", R"(json: cannot read array into "" (want object))"},
      {"receiver ID number", R"({"receiverId": 42})",
       R"(json: cannot read number into "receiverId" (want string))"},
      {"devices object", R"({"devices": {}})",
       R"(json: cannot read object into "devices" (want array))"},
      {"settings text", R"({"settings": "auto"})",
       R"(json: cannot read string into "settings" (want object))"},
      {"size as text", R"({"log": [{"size": "12"}]})",
       R"(json: cannot read string into "log[0].size" (want integer))"},
      {"size with fraction", R"({"log": [{}, {"size": 1.5}]})",
       R"(json: cannot read non-integer number into "log[1].size" (want 64-bit integer))"},
      {"size out of range", R"({"log": [{"size": 9223372036854775808}]})",
       R"(json: number 9223372036854775808 overflows "log[0].size" (want 64-bit integer))"},
      {"time not RFC 3339", R"({"devices": [{"pairedAt": "yesterday"}]})",
       R"(json: "devices[0].pairedAt": parsing time "yesterday": not an RFC 3339 time)"},
      {"secret not Base64", R"({"devices": [{"sharedSecret": "c2VjcmV0!"}]})",
       R"(json: "devices[0].sharedSecret": illegal base64 data at input byte 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.content);
    auto opened = store::Open(folder());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
    // A damaged file must not be replaced by a fresh one, since that would lose the receiver ID
    // and the paired devices it may still hold.
    EXPECT_EQ(stateFile(), c.content);
    EXPECT_FALSE(std::filesystem::exists(statePath() + ".tmp"));
  }
}

TEST_F(StoreTest, FileSystemErrorsAreReportedWithOperationAndPath) {
  testsupport::writeFile(temp / "plain", "x");
  const std::string plain = (temp / "plain").string();
  std::filesystem::create_directories(statePath());  // config.json is a folder

  // For plain/child the error names plain, the existing file that stands where a parent folder is
  // needed, and not the folder asked for.
  const struct {
    std::string folder, error;
  } cases[] = {
      {plain, "mkdir " + plain + ": Not a directory"},
      {plain + "/child", "mkdir " + plain + ": Not a directory"},
      {folder(), "read " + statePath() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto opened = store::Open(c.folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
  }
}

TEST_F(StoreTest, FailureWhileCreatingAFreshStoreReturnsNoStore) {
  const std::string deep = deepFolder(temp / "deep");
  const struct {
    std::string name;
    // Whatever arrange returns is kept in a std::any until the round ends. This keeps the failing
    // random source in force during Open; it is held by a shared_ptr because std::any accepts only
    // copyable types.
    std::function<std::any(StoreTest&)> arrange;
    std::string folder;
    std::string error;  // a regular expression
  } cases[] = {
      {"random source",
       [](StoreTest&) { return std::make_shared<base::RandomFailureForTesting>(); }, folder(),
       literal("crypto/rand: random source unavailable")},
      {"no home",
       [](StoreTest& t) {
         t.env.set("HOME", std::nullopt);
         return std::any();
       },
       folder(), literal("$HOME is not defined")},
      {"first write", [](StoreTest&) { return std::any(); }, deep,
       literal("open ") + storetest::temporaryOf(deep + "/config.json") +
           literal(": File name too long")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases use the same folder, so each round starts without it. The is_empty check
    // below throws if the folder is missing, so it also shows that Open had created the folder
    // before it failed.
    std::filesystem::remove_all(c.folder);
    std::any arranged = c.arrange(*this);
    auto opened = store::Open(c.folder);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::regex_match(opened.error().message, std::regex(c.error)))
        << opened.error().message;
    // Neither the state file nor a temporary one.
    EXPECT_TRUE(std::filesystem::is_empty(c.folder));
    // Undoes the "no home" case, so that the next one fails for its own reason.
    env.set("HOME", home());
  }
}

TEST_F(StoreTest, MissingFieldsStayEmptyAndNoDefaultsAreFilledIn) {
  // Defaults belong only to a state file that Open creates. Once a file exists, a missing field, a
  // null object or even a file that is just null reads as empty values, and no new receiver ID is
  // made up.
  const struct {
    std::string name, content;
    std::string receiverID;
    store::Settings settings;
  } cases[] = {
      {"no settings", R"({"receiverId": "abc", "devices": [], "log": []})", "abc", {}},
      {"null settings", R"({"receiverId": "abc", "settings": null})", "abc", {}},
      {"no receiver ID", R"({"settings": {"confirmMode": "manual"}})", "", {"", "manual", ""}},
      {"null file", "null", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.content);
    auto st = open();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->ReceiverID(), c.receiverID);
    EXPECT_EQ(st->Settings(), c.settings);
    EXPECT_EQ(stateFile(), c.content);
    // A later write keeps the empty fields empty.
    ASSERT_TRUE(st->RemoveDevice("none"));
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->ReceiverID(), c.receiverID);
    EXPECT_EQ(reopened->Settings(), c.settings);
  }
}

TEST_F(StoreTest, LeftoverTemporaryFileIsIgnoredAndLeftAlone) {
  auto first = open();
  ASSERT_NE(first, nullptr);
  const std::string halfWritten = "{\"receiverId\": \"half-writ";
  testsupport::writeFile(statePath() + ".tmp", halfWritten);
  auto st = open();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ReceiverID(), first->ReceiverID());
  // This save has to succeed although the .tmp name is already taken.
  ASSERT_TRUE(st->AppendLogEntry(storetest::logEntry(1)));
  // Saves write a file of their own; start-up's clean-up removes this one.
  EXPECT_EQ(testsupport::readFile(statePath() + ".tmp"), halfWritten);
  EXPECT_EQ(st->Log().size(), 1u);
  EXPECT_EQ(open()->Log().size(), 1u);
}

}  // namespace
