/*
 * Works one store from six threads at once: four append log entries, one adds devices and one
 * keeps reading. Once they are joined, the same check runs on that store and on a second one
 * opened from the same folder, so a change missing from memory or from disk shows up.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::StoreTest;

TEST_F(StoreTest, ConcurrentChangesAreNeitherLostNorTorn) {
  auto st = open();
  ASSERT_NE(st, nullptr);
  constexpr int kWriters = 4;
  constexpr int kEntriesEach = 40;
  constexpr int kDevices = 10;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&st, w] {
      for (int n = 0; n < kEntriesEach; ++n) {
        // ID and Size both carry n: writer 2's sixth entry is "2-5" with Size 5, which lets the
        // check below recover writer and order.
        EXPECT_TRUE(st->AppendLogEntry(
            {.ID = std::to_string(w) + "-" + std::to_string(n), .Size = n, .Status = "received"}));
      }
    });
  }
  threads.emplace_back([&st] {
    for (int n = 0; n < kDevices; ++n) EXPECT_TRUE(st->AddDevice("phone", storetest::secret(1)));
  });
  threads.emplace_back([&st] {
    for (int n = 0; n < 200; ++n) {
      // Every reading sees whole changes only.
      const auto log = st->Log();
      for (const auto& entry : log) EXPECT_EQ(entry.Status, "received");
      for (const auto& device : st->Devices()) EXPECT_EQ(device.ID.size(), 32u);
      EXPECT_EQ(st->Settings().ConfirmMode, "auto");
    }
  });
  for (auto& thread : threads) thread.join();

  const auto check = [&](store::Store& s) {
    const auto log = s.Log();
    ASSERT_EQ(log.size(), std::size_t{kWriters * kEntriesEach});
    // Each writer's entries are all there, in the order it appended them.
    std::map<std::string, std::int64_t> nextFrom;
    // The log lists the newest entry first, hence the backward walk. Each writer's counter starts
    // at 0 on first use, so a gap, repeat or swap fails the comparison.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      const std::string writer = it->ID.substr(0, it->ID.find('-'));
      EXPECT_EQ(it->Size, nextFrom[writer]++) << it->ID;
    }
    EXPECT_EQ(s.Devices().size(), std::size_t{kDevices});
  };
  check(*st);
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  check(*reopened);
}

}  // namespace
