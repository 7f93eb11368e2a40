/*
 * Checks that changes made through a store show up at once in memory and again in a second store
 * opened on the same folder, which can only know them from the file. Settings are kept without
 * validation, and devices get random IDs and keep the order they were added in. Values passed in
 * or handed out stay independent of the store's own data.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::secret;
using storetest::StoreTest;

TEST_F(StoreTest, SettingsAreStoredExactlyAsGiven) {
  // Empty strings, outer spaces, an unknown confirm mode and text that is no URL must all come
  // back unchanged: the store neither checks nor trims settings.
  const store::Settings cases[] = {
      {"/home/ann/Photos", "manual", "wss://relay.example/ws"},
      {"", "", ""},
      {"  /with spaces  ", "sometimes", "not a url"},
  };
  auto st = open();
  ASSERT_NE(st, nullptr);
  for (const auto& settings : cases) {
    SCOPED_TRACE(settings.ConfirmMode);
    ASSERT_TRUE(st->SetSettings(settings));
    EXPECT_EQ(st->Settings(), settings);
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->Settings(), settings);
  }
}

TEST_F(StoreTest, AddedDevicesGetFreshIDsAndKeepTheirOrder) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  const base::Time before = base::Time::now();
  auto first = st->AddDevice("Pixel", secret(1));
  auto second = st->AddDevice("Pixel", secret(2));
  auto unnamed = st->AddDevice("", secret(3));
  const base::Time after = base::Time::now();
  ASSERT_TRUE(first && second && unnamed);

  // The two devices named Pixel show that a name need not be unique; the ID tells them apart.
  for (const auto* device : {&*first, &*second, &*unnamed}) {
    EXPECT_TRUE(std::regex_match(device->ID, std::regex("[0-9a-f]{32}"))) << device->ID;
    // Joins both parts into one number, so 2 s and 5 ns become 2'000'000'005. Comparing nanos
    // alone would go wrong when a second ends between two readings.
    const auto nanos = [](const base::Time& t) { return t.unixSeconds * 1'000'000'000 + t.nanos; };
    EXPECT_GE(nanos(device->PairedAt), nanos(before));
    EXPECT_LE(nanos(device->PairedAt), nanos(after));
  }
  EXPECT_NE(first->ID, second->ID);
  EXPECT_EQ(first->Name, "Pixel");
  EXPECT_EQ(second->SharedSecret, secret(2));
  EXPECT_EQ(unnamed->Name, "");

  const std::vector<store::Device> expected{*first, *second, *unnamed};
  EXPECT_EQ(st->Devices(), expected);
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Devices(), expected);
}

TEST_F(StoreTest, RemoveDeviceDropsEveryMatchAndKeepsTheRest) {
  // Both "dup" entries go, while "DUP" stays because IDs are compared with case. The names left
  // are 1, 3 and 5, in their old order.
  writeState(R"({"devices": [{"id": "a", "name": "1"}, {"id": "dup", "name": "2"},
                             {"id": "b", "name": "3"}, {"id": "dup", "name": "4"},
                             {"id": "DUP", "name": "5"}]})");
  auto st = open();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->RemoveDevice("dup"));
  std::vector<std::string> names;
  for (const auto& device : st->Devices()) names.push_back(device.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "3", "5"}));
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Devices(), st->Devices());
}

TEST_F(StoreTest, RemovingAnUnknownDeviceIsNoErrorAndChangesNothing) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->AddDevice("Pixel", secret(1)));
  const std::string before = stateFile();
  // A second name for the old file keeps its inode from being reused.
  std::filesystem::create_hard_link(statePath(), statePath() + ".old");

  // An ID that matches nothing, even an empty one, still counts as success and still causes a
  // save, with the same bytes.
  EXPECT_TRUE(st->RemoveDevice("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(st->RemoveDevice(""));
  EXPECT_EQ(st->Devices().size(), 1u);
  EXPECT_EQ(stateFile(), before);
  // The file was rewritten all the same, as a new file.
  EXPECT_FALSE(std::filesystem::equivalent(statePath(), statePath() + ".old"));
}

TEST_F(StoreTest, FailingRandomSourceLeavesTheDevicesUnchanged) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->AddDevice("Pixel", secret(1)));
  const auto devices = st->Devices();
  const std::string file = stateFile();
  {
    // Random numbers fail only while this object lives, so the block ends before the state is
    // checked. AddDevice needs them for the ID and must fail before it touches the list, unlike a
    // failed write, after which the new device stays in memory.
    base::RandomFailureForTesting broken;
    auto added = st->AddDevice("Other", secret(2));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "crypto/rand: random source unavailable");
  }
  EXPECT_EQ(st->Devices(), devices);
  EXPECT_EQ(stateFile(), file);
}

TEST_F(StoreTest, ListsHandedOutAreCopies) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->Devices().empty());
  EXPECT_TRUE(st->Log().empty());

  auto kept = st->AddDevice("Pixel", secret(1));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(st->AppendLogEntry(storetest::logEntry(1)));
  // These copies are taken while Pixel is the only device and entry-1 the only log entry. The
  // changes that follow must not show in them.
  auto devices = st->Devices();
  auto log = st->Log();
  auto settings = st->Settings();

  ASSERT_TRUE(st->AddDevice("Tablet", secret(2)));
  ASSERT_TRUE(st->RemoveDevice(kept->ID));
  ASSERT_TRUE(st->AppendLogEntry(storetest::logEntry(2)));
  ASSERT_TRUE(st->SetSettings({"/other", "manual", "wss://other/ws"}));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], *kept);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ID, "entry-1");
  EXPECT_EQ(settings.ConfirmMode, "auto");

  // Changing a copy, or a value handed in, does not reach the store.
  devices[0].SharedSecret[0] ^= 0xff;
  log[0].Status = "changed";
  // Pixel has been removed by now, so the first device is Tablet with secret(2). The altered byte
  // is in the older copy, which still holds Pixel.
  EXPECT_EQ(st->Devices()[0].SharedSecret, secret(2));
  EXPECT_EQ(st->Log()[1].Status, "received");
  kept->SharedSecret.clear();
  EXPECT_EQ(open()->Devices().size(), 1u);
}

}  // namespace
