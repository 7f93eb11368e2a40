/*
 * Checks how the store keeps its transfer log: the order of entries, the limit of 500, the cut of
 * long names and the lookup of a final status by nonce. Log() gives the newest entry first while
 * the file holds the oldest first, so the same entry can have different indexes in the two. Tests
 * append through one store and then open another on the same folder, or parse the file, to see
 * that the saved log agrees with memory.
 */
#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::logEntry;
using storetest::StoreTest;

// The file as a store that has just opened it writes it again, encoding
// every entry afresh.
std::string rewrittenFromScratch(StoreTest& t) {
  // Opening starts from the file alone, without what the appending store holds in memory, and
  // removing an unknown device forces a save without changing a record.
  auto st = t.open();
  EXPECT_TRUE(st && st->RemoveDevice("none"));
  return t.stateFile();
}

std::vector<std::string> ids(const std::vector<store::LogEntry>& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry.ID);
  return out;
}

TEST_F(StoreTest, LogKeepsEntriesAsGivenAndHandsThemOutNewestFirst) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  // The store neither checks nor repairs an entry: an empty ID, a negative size and a made-up
  // status come back unchanged.
  const store::LogEntry odd{.ID = "", .Size = -5, .Status = "whatever"};
  const store::LogEntry entries[] = {logEntry(1), odd, logEntry(3)};
  for (const auto& entry : entries) ASSERT_TRUE(st->AppendLogEntry(entry));

  const std::vector<store::LogEntry> newestFirst{entries[2], entries[1], entries[0]};
  EXPECT_EQ(st->Log(), newestFirst);
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Log(), newestFirst);

  // The file keeps them oldest first.
  auto file = wire::parseJson(stateFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("log").at(0).at("id").as_string(), "entry-1");
}

// A photo's final status by its nonce alone, as a phone that asks again
// names it: only an entry some device vouches for, and only one that ended.
TEST_F(StoreTest, FinalStatusOfNonceNamesHowAPhotoEnded) {
  const auto entry = [](std::string device, std::string nonce, std::string status) {
    return store::LogEntry{.ID = "e",
                           .Status = std::move(status),
                           .DeviceID = std::move(device),
                           .Nonce = std::move(nonce)};
  };
  // An error is not final: alone it gives no answer, and it does not hide a received entry that
  // follows it. Devices that disagree give no answer either, because the nonce alone cannot tell
  // which of them is meant.
  const struct {
    std::string name;
    std::vector<store::LogEntry> log;
    std::optional<store::PhotoStatus> status;
  } cases[] = {
      {"received", {entry("d1", "n", "received")}, store::PhotoStatus::kReceived},
      {"rejected", {entry("d1", "n", "rejected")}, store::PhotoStatus::kRejected},
      {"an error, then received",
       {entry("d1", "n", "error"), entry("d1", "n", "received")},
       store::PhotoStatus::kReceived},
      {"only an error", {entry("d1", "n", "error")}, std::nullopt},
      {"another nonce", {entry("d1", "m", "received")}, std::nullopt},
      {"no device vouches for it", {entry("", "n", "received")}, std::nullopt},
      {"two devices agree",
       {entry("d1", "n", "received"), entry("d2", "n", "received")},
       store::PhotoStatus::kReceived},
      {"two devices disagree",
       {entry("d1", "n", "received"), entry("d2", "n", "rejected")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the file the next open starts with an empty log, so entries of the previous case
    // cannot answer for this one.
    std::filesystem::remove(statePath());
    auto st = open();
    ASSERT_NE(st, nullptr);
    for (const auto& e : c.log) ASSERT_TRUE(st->AppendLogEntry(e));
    EXPECT_EQ(st->FinalStatusOfNonce("n"), c.status);
    EXPECT_EQ(st->FinalStatusOfNonce(""), std::nullopt);
  }
}

TEST_F(StoreTest, LogKeepsTheNewest500Entries) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  // One append more than the limit, so exactly entry-1 falls out and entry-2 becomes the oldest.
  for (int n = 1; n <= 501; ++n) ASSERT_TRUE(st->AppendLogEntry(logEntry(n)));

  const auto log = st->Log();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().ID, "entry-501");
  EXPECT_EQ(log.back().ID, "entry-2");
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Log(), log);
  const std::string appended = stateFile();
  // The text left by the appends must equal, byte for byte, what encoding all 500 entries afresh
  // gives, even after an entry has dropped off the front.
  EXPECT_EQ(rewrittenFromScratch(*this), appended);
}

TEST_F(StoreTest, OverlongHandWrittenLogLoadsWholeAndIsCutAtTheNextAppend) {
  std::string content = R"({"receiverId": "r", "log": [)";
  for (int n = 1; n <= 600; ++n) {
    if (n > 1) content += ',';
    content += R"({"id": "entry-)" + std::to_string(n) + R"(", "size": )" + std::to_string(n) + '}';
  }
  content += "]}";
  writeState(content);

  auto st = open();
  ASSERT_NE(st, nullptr);
  // Loading applies no limit; the 100 surplus entries go only when something is appended.
  const auto loaded = st->Log();
  ASSERT_EQ(loaded.size(), 600u);
  EXPECT_EQ(loaded.front().ID, "entry-600");
  EXPECT_EQ(loaded.back().ID, "entry-1");

  ASSERT_TRUE(st->AppendLogEntry(logEntry(601)));
  const auto cut = st->Log();
  ASSERT_EQ(cut.size(), 500u);
  std::vector<std::string> expected;
  // From 601 down to 102 is 500 entries: the append made the log 601 long, and the oldest 101
  // went.
  for (int n = 601; n >= 102; --n) expected.push_back("entry-" + std::to_string(n));
  EXPECT_EQ(ids(cut), expected);
  EXPECT_EQ(ids(open()->Log()), expected);
  ASSERT_TRUE(st->AppendLogEntry(logEntry(602)));
  const std::string appended = stateFile();
  EXPECT_EQ(rewrittenFromScratch(*this), appended);
}

// A state file may hold names longer than a phone's are cut to; they are
// cut, at a UTF-8 character boundary, as the file is read.
TEST_F(StoreTest, LongNamesInAnExistingStateFileAreCutAsItIsRead) {
  const std::string e = "\xc3\xa9";  // é, 2 bytes
  std::string letters;
  // 1000 letters are 2000 bytes. The limit of 255 falls inside the 128th letter, so 127 whole
  // letters, 254 bytes, are kept.
  for (int i = 0; i < 1000; ++i) letters += e;
  const struct {
    const char* name;
    std::string inFile;
    std::string kept;
  } cases[] = {
      {"short", "Pixel 8", "Pixel 8"},
      {"exactly 255 bytes", std::string(255, 'a'), std::string(255, 'a')},
      {"2 MiB", std::string(std::size_t{2} << 20, 'b'), std::string(255, 'b')},
      {"two-byte letters across the limit", letters, letters.substr(0, 254)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(R"({"receiverId":"r","devices":[{"id":"d","name":")" + c.inFile +
               R"(","sharedSecret":"c2VjcmV0","pairedAt":"2026-01-01T00:00:00Z"}],)" +
               R"("log":[{"id":"1","deviceName":")" + c.inFile + R"(","filename":")" + c.inFile +
               R"(","status":"received","deviceId":"d",)" +
               R"("nonce":"n"},{"id":"2","deviceName":"Other","filename":"b.jpg"}]})");
    const std::string before = stateFile();
    auto st = open();
    ASSERT_NE(st, nullptr);
    const auto log = st->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].DeviceName, c.kept);
    EXPECT_EQ(log[1].Filename, c.kept);
    EXPECT_EQ(log[1].Nonce, "n");
    EXPECT_EQ(log[0].DeviceName, "Other");
    ASSERT_EQ(st->Devices().size(), 1u);
    EXPECT_EQ(st->Devices()[0].Name, c.kept);
    // The cut leaves device ID and nonce alone, so the lookup still finds the entry.
    EXPECT_EQ(st->FinalStatus("d", "n"), store::PhotoStatus::kReceived);
    // Opening writes nothing; the next write holds the texts as cut.
    EXPECT_EQ(stateFile(), before);
    ASSERT_TRUE(st->AppendLogEntry(logEntry(3)));
    auto file = wire::parseJson(stateFile());
    ASSERT_TRUE(file);
    // Entry 1 is first in the file but was second in Log(), hence index 0 here and 1 above.
    EXPECT_EQ(file->at("log").at(0).at("deviceName").as_string(), c.kept);
    EXPECT_EQ(file->at("log").at(0).at("filename").as_string(), c.kept);
  }
}

}  // namespace
