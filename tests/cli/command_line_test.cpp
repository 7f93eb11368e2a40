// Each program answers --help and --version without starting anything,
// refuses what it does not know with status 2, and the window says plainly
// when there is no display to open.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Pairs the name a program must print about itself with the binary to run.
struct Program {
  std::string name;
  std::string path;
};

// The binary paths are macros that the build must define. The window program joins the list only
// where WINDOW_BINARY is defined, so the same cases run with or without it.
std::vector<Program> programs() {
  std::vector<Program> all{{"glimmerdock-headless", HEADLESS_BINARY},
                           {"glimmerdock-relay", RELAY_BINARY}};
#ifdef WINDOW_BINARY
  all.push_back({"glimmerdock", WINDOW_BINARY});
#endif
  return all;
}

testsupport::RunResult runIn(const testsupport::TempDir& home, const std::string& path,
                             std::vector<std::string> args) {
  // The program's path goes first, as argv[0]. args is a by-value copy, so the caller's table
  // stays as it was.
  args.insert(args.begin(), path);
  return testsupport::runToEnd(args, {{"HOME", home.path().string()},
                                      {"XDG_CONFIG_HOME", std::nullopt},
                                      {"XDG_DATA_HOME", std::nullopt},
                                      {"DISPLAY", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt}});
}

TEST(CommandLine, HelpAndVersionAnswerAndStartNothing) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // with the program's name in place of %
    // An empty outStart or errPart matches any output, so a row states only what matters to it.
    std::string errPart;
  } cases[] = {
      {{"--help"}, 0, "usage: %", ""},
      {{"--version"}, 0, "% " GLIMMERDOCK_VERSION "\n", ""},
      {{"--no-such-option"}, 2, "", "unknown option"},
  };
  for (const auto& program : programs()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program.name + " " + c.args[0]);
      // Each run gets a new home, so a file found below can only come from this program with this
      // option.
      testsupport::TempDir home;
      const auto result = runIn(home, program.path, c.args);
      EXPECT_EQ(result.status, c.status) << result.err;
      std::string expected = c.outStart;
      // For the relay, "% " and the version become "glimmerdock-relay " and the version. A row
      // without the mark is compared as it stands.
      if (const auto at = expected.find('%'); at != std::string::npos) {
        expected.replace(at, 1, program.name);
      }
      EXPECT_TRUE(result.out.starts_with(expected)) << result.out;
      EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
      // Nothing was made: no profile, no data folder.
      EXPECT_TRUE(fs::is_empty(home.path())) << "wrote into " << home.path();
    }
  }
}

#ifdef WINDOW_BINARY
TEST(CommandLine, TheWindowWithoutADisplaySaysSoAndFails) {
  testsupport::TempDir home;
  // With no arguments the program goes on to open its window, which the missing display must stop.
  // Status 1 sets this failure apart from the 2 given for an unknown option.
  const auto result = runIn(home, WINDOW_BINARY, {});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("glimmerdock: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("display"), std::string::npos) << result.err;
}
#endif

}  // namespace
