// One running instance per data folder, with real processes: the lock is
// taken before anything is written, a second start ends at once, and a killed
// instance leaves nothing that stops the next one.
#include <signal.h>

#include <regex>

#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

// Builds the argument list for SetSettings: an array holding one object. The values are pasted in
// unescaped, so they must not contain quotes or backslashes.
std::string settingsJson(const std::string& folder, const std::string& mode,
                         const std::string& relay) {
  return R"([{"destinationFolder":")" + folder + R"(","confirmMode":")" + mode +
         R"(","relayAddress":")" + relay + R"("}])";
}

TEST_F(Headless, ASecondStartOnTheSameProfileEndsWithStatusOneAndTheFirstKeepsWorking) {
  startRegistered();
  // Compared again after the second start, to show that the refused process did not touch the
  // state file.
  const std::string before = stateFile();

  auto second = testsupport::runToEnd({HEADLESS_BINARY}, appEnv());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "glimmerdock: already running for " + dataDir().string() + "\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(stateFile(), before);

  callOk("SetSettings", settingsJson(destination_.string(), "manual", relay_->url()));
  EXPECT_EQ(callOk("GetSettings").at("confirmMode").as_string(), "manual");
  // Read straight after the call returns, so the setting must be on disk by then. The space after
  // the colon is part of how the state file is laid out.
  EXPECT_NE(stateFile().find(R"("confirmMode": "manual")"), std::string::npos) << stateFile();
  EXPECT_EQ(callOk("GetReceiverID").as_string(), receiverID_);
}

TEST_F(Headless, AnotherProfileRunsBesideIt) {
  startApp();
  const std::string receiverID(callOk("GetReceiverID").as_string());

  auto env = appEnv();
  // Another config root means another data folder and so another lock, which is why both processes
  // can run at once.
  env["XDG_CONFIG_HOME"] = (home_ / "other-config").string();
  testsupport::Subprocess other({{HEADLESS_BINARY}, env, false});
  other.writeLine(R"({"id":1,"method":"GetReceiverID","args":[]})");
  auto reply = other.readLine(20s);
  ASSERT_TRUE(reply) << other.stderrText();
  EXPECT_TRUE(std::regex_match(*reply, std::regex(R"(\{"id":1,"result":"[0-9a-f]{64}"\})")))
      << *reply;
  // The reply wraps the ID in JSON, so a substring search is enough to show that the two profiles
  // have different IDs.
  EXPECT_EQ(reply->find(receiverID), std::string::npos);
  other.closeStdin();
  EXPECT_EQ(other.wait(), 0) << other.stderrText();
}

TEST_F(Headless, AKilledInstanceLeavesNothingThatStopsTheNextOne) {
  startApp();
  const std::string receiverID(callOk("GetReceiverID").as_string());
  // SIGKILL cannot be caught, so the app gets no chance to clean up. The status follows the
  // shell's convention: 128 + 9 = 137.
  EXPECT_EQ(app_->signalAndWait(SIGKILL), 128 + SIGKILL);

  startApp();
  // The same ID shows that the restarted app read the existing state and did not create a new one.
  EXPECT_EQ(callOk("GetReceiverID").as_string(), receiverID);
  EXPECT_EQ(appLog().find("already running"), std::string::npos) << appLog();
}

TEST_F(Headless, ALockThatCannotBeTakenEndsTheStartBeforeAnythingIsWritten) {
  // A directory where the lock file belongs makes opening it fail. This also creates the data
  // folder itself, so the checks below look for config.json and not for the folder.
  fs::create_directories(dataDir() / "instance.lock");
  auto run = testsupport::runToEnd({HEADLESS_BINARY}, appEnv());
  EXPECT_EQ(run.status, 1);
  // The whole of stderr must match, so this one timestamped line is all the app may print.
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} glimmerdock: instance lock: open )" +
                 (dataDir() / "instance.lock").string() + ": Is a directory\n")))
      << run.err;
  EXPECT_FALSE(fs::exists(dataDir() / "config.json"));
  EXPECT_FALSE(fs::exists(destination_));
}

}  // namespace
}  // namespace headlesstest
