/*
 * Sends request lines to the running app and checks the replies, from text that is no request at
 * all to settings that are stored and read back. Refusals are followed by a GetSettings call,
 * since an error reply alone would not show that nothing was changed.
 */
#include "tests/headless/headless_fixture.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class BridgeRequests : public Headless {
 protected:
  BridgeRequests() : Headless({Start::Stage::kStarted}) {}
};

TEST_F(BridgeRequests, LinesThatAreNotRequestsAreAnsweredWithANullId) {
  // The last line has a usable id, 3, but no method; its reply carries a null id all the same.
  for (const char* line : {"not json", "[1,2]", R"({"method":"GetSettings"})",
                           R"({"id":"x","method":"GetSettings"})", R"({"id":3})"}) {
    const std::string reply = sendRaw(line);
    EXPECT_TRUE(reply.starts_with(R"({"id":null,"error":")")) << line << " -> " << reply;
  }
}

TEST_F(BridgeRequests, WrongMethodsAndArgumentsAreRefusedWithoutRunning) {
  // The number of arguments and their types are refused separately: RemoveDevice with [] fails on
  // the count, with [42] on the type.
  const struct {
    std::string method, args, error;
  } cases[] = {
      {"Nope", "[]", R"(glimmerdock: no bound method named "Nope")"},
      {"startup", "[]", R"(glimmerdock: no bound method named "startup")"},
      {"GetSettings", "[1]", "glimmerdock: GetSettings takes 0 arguments, got 1"},
      {"RemoveDevice", "[]", "glimmerdock: RemoveDevice takes 1 argument, got 0"},
      {"RemoveDevice", "[42]", "glimmerdock: argument 1 of RemoveDevice must be text"},
      {"SetSettings", R"(["x"])",
       "glimmerdock: argument 1 of SetSettings must be a settings object"},
      {"SetSettings", R"([{"confirmMode":5}])",
       R"(json: cannot read number into "settings.confirmMode" (want string))"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.args);
    ASSERT_TRUE(reply.error) << c.method;
    EXPECT_EQ(*reply.error, c.error);
  }
  // Still "auto", so the refused SetSettings calls stored nothing.
  EXPECT_EQ(callOk("GetSettings").at("confirmMode").as_string(), "auto");
}

TEST_F(BridgeRequests, SettingsAreStoredAsGivenOnceTheFolderExists) {
  // An empty folder name cannot be created, and the "manual" sent along with it must not be stored
  // either.
  auto empty = call("SetSettings",
                    R"([{"destinationFolder":"","confirmMode":"manual","relayAddress":"x"}])");
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(*empty.error, "mkdir: No such file or directory");
  EXPECT_EQ(callOk("GetSettings").at("confirmMode").as_string(), "auto");

  const fs::path folder = home_ / "new/deep/folder";
  // The keys stand in the order GetSettings writes them, because the reply is compared as text
  // below. The capital in "Manual" shows that the value is kept as given, not normalized.
  const std::string settings = R"({"destinationFolder":")" + folder.string() +
                               R"(","confirmMode":"Manual","relayAddress":")" + relay_->url() +
                               R"("})";
  EXPECT_EQ(callOk("SetSettings", "[" + settings + "]"), boost::json::value(nullptr));
  // None of the three nested folders existed before, so SetSettings has to create the parents too.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(boost::json::serialize(callOk("GetSettings")), settings);
  EXPECT_EQ(callOk("ChooseDestinationFolder"), boost::json::value(""));
}

}  // namespace
}  // namespace headlesstest
