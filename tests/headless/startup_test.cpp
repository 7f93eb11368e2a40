/*
 * Starts the app on differently prepared home folders and checks what start-up leaves behind. The
 * cases are an empty home, a stored state with a reachable relay, an unreadable state file and a
 * destination folder that cannot be made. Files that matter to start-up are put in place before
 * startApp(), and the results are read through calls, events, the log and the disk.
 */
#include <unistd.h>

#include <regex>

#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

TEST_F(Headless, FirstStartCreatesTheStoreAndTheDestinationFolder) {
  startApp();
  const std::string receiverID(callOk("GetReceiverID").as_string());
  EXPECT_TRUE(std::regex_match(receiverID, std::regex("[0-9a-f]{64}"))) << receiverID;
  const auto settings = callOk("GetSettings");
  EXPECT_EQ(settings.at("destinationFolder").as_string(), destination_.string());
  EXPECT_EQ(settings.at("confirmMode").as_string(), "auto");
  EXPECT_TRUE(std::string(settings.at("relayAddress").as_string()).starts_with("wss://"));
  EXPECT_TRUE(fs::is_directory(destination_));
  EXPECT_TRUE(fs::exists(home_ / ".config/Glimmerdock/config.json"));
  // Comparing the serialized text tells an empty array from null, which a client would have to
  // handle differently.
  for (const char* list : {"ListDevices", "ListPendingPhotos", "ListTransferLog"}) {
    EXPECT_EQ(boost::json::serialize(callOk(list)), "[]") << list;
  }
  // The zeroed buffer, with its last byte kept out of the call, stays terminated even if the name
  // is cut short. If there is no host name, host[0] is 0 and the app's fallback name is expected.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(callOk("GetDefaultDeviceName").as_string(), host[0] ? host : "My Computer");
}

TEST_F(Headless, RegistersWithTheRelayAndReportsTheStatus) {
  writeInitialState(relay_->url());
  startApp();
  // Waiting for the event first means the call below asks after the connection is up, not while it
  // is still being made.
  auto status = waitEvent("relay:status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, boost::json::value(true));
  EXPECT_EQ(callOk("GetConnectionStatus"), boost::json::value(true));
  EXPECT_EQ(callOk("GetReceiverID").as_string(), receiverID_);
}

TEST_F(Headless, AStateFileThatCannotBeReadLeavesTheAppRunningWithoutAStore) {
  fs::create_directories(home_ / ".config/Glimmerdock");
  testsupport::writeFile(home_ / ".config/Glimmerdock/config.json", "not json");
  startApp();
  // Calls are still answered without a store: the ID is empty and the lists have no entries, while
  // pairing returns an error.
  EXPECT_EQ(callOk("GetReceiverID").as_string(), "");
  EXPECT_EQ(callOk("GetConnectionStatus"), boost::json::value(false));
  EXPECT_EQ(boost::json::serialize(callOk("ListDevices")), "[]");
  EXPECT_TRUE(call("StartPairing", R"(["Desk"])").error);
  EXPECT_TRUE(std::regex_search(
      appLog(),
      std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} glimmerdock: open store: json: )")))
      << appLog();
  // The unreadable file must keep its content; start-up may not replace it with a fresh state.
  EXPECT_EQ(testsupport::readFile(home_ / ".config/Glimmerdock/config.json"), "not json");
  // The absence of an event can only be shown by waiting, so this line takes the full 1.5 seconds
  // when the test passes.
  EXPECT_FALSE(waitEvent("relay:status", 1500ms));
}

TEST_F(Headless, ADestinationFolderThatCannotBeMadeIsLoggedAndStartUpGoesOn) {
  // A plain file named Pictures blocks the creation of any folder below it. The relay connection
  // must come up all the same, with the failure showing only in the log.
  testsupport::writeFile(home_ / "Pictures", "a file where a folder should be");
  writeInitialState(relay_->url());
  startApp();
  auto status = waitEvent("relay:status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, boost::json::value(true));
  EXPECT_NE(appLog().find(" glimmerdock: mkdir destination folder: mkdir " +
                          (home_ / "Pictures").string() + ": Not a directory\n"),
            std::string::npos)
      << appLog();
}

}  // namespace
}  // namespace headlesstest
