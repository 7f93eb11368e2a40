/*
 * Pins how the data and destination folders follow from HOME and XDG_CONFIG_HOME, with one table
 * for macOS and one for other systems. Each row sets both variables, then compares both results. A
 * second test checks that asking for the folders creates nothing.
 */
#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace {

using storetest::EnvOverride;
using Env = std::optional<std::string>;

// An empty optional leaves the variable unset, which the tables try separately from a variable set
// to "".
struct FolderCase {
  Env home, xdgConfigHome;
  std::string dataDir, destination;  // or the error message
};

TEST(DefaultFolders, FollowHomeAndConfigFolder) {
  const std::string noHome = "$HOME is not defined";
#ifdef __APPLE__
  // XDG_CONFIG_HOME has no effect here, as the "/ignored" row shows; doubled and trailing slashes
  // are dropped.
  const FolderCase cases[] = {
      {"/Users/ann", std::nullopt, "/Users/ann/Library/Application Support/Glimmerdock",
       "/Users/ann/Pictures/Glimmerdock"},
      {"/Users//ann/", "/ignored", "/Users/ann/Library/Application Support/Glimmerdock",
       "/Users/ann/Pictures/Glimmerdock"},
      {std::nullopt, std::nullopt, noHome, noHome},
      {"", std::nullopt, noHome, noHome},
  };
#else
  // XDG_CONFIG_HOME moves the data folder alone: "/xdg//conf/" gives "/xdg/conf/Glimmerdock" while
  // the destination stays under HOME. Set to "", it counts as unset.
  const FolderCase cases[] = {
      {"/home/ann", std::nullopt, "/home/ann/.config/Glimmerdock",
       "/home/ann/Pictures/Glimmerdock"},
      {"/home//ann/", "", "/home/ann/.config/Glimmerdock", "/home/ann/Pictures/Glimmerdock"},
      {"/home/ann", "/xdg//conf/", "/xdg/conf/Glimmerdock", "/home/ann/Pictures/Glimmerdock"},
      // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask.
      {"/home/ann", "relative/conf", "/home/ann/.config/Glimmerdock",
       "/home/ann/Pictures/Glimmerdock"},
      {std::nullopt, std::nullopt, noHome, noHome},
      {"", std::nullopt, noHome, noHome},
      // Without a home folder both fail, whatever XDG names.
      {std::nullopt, "/xdg", noHome, noHome},
      {"", "relative", noHome, noHome},
  };
#endif
  for (const FolderCase& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("(unset)") +
                 " XDG_CONFIG_HOME=" + c.xdgConfigHome.value_or("(unset)"));
    EnvOverride env;
    // Both are set in every row, so the environment the tests run in cannot leak into a result.
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", c.xdgConfigHome);

    auto dataDir = store::DefaultDataDir();
    // Path and error message share one string, so an unexpected failure prints its message.
    EXPECT_EQ(dataDir ? *dataDir : dataDir.error().message, c.dataDir);
    auto destination = store::DefaultDestinationFolder();
    EXPECT_EQ(destination ? *destination : destination.error().message, c.destination);
  }
}

TEST(DefaultFolders, AreOnlyComputedNotCreated) {
  testsupport::TempDir temp;
  EnvOverride env;
  env.set("HOME", temp.path().string());
  // Unset, so that the data folder also falls under the temporary home, where creating it would be
  // noticed.
  env.set("XDG_CONFIG_HOME", std::nullopt);

  ASSERT_TRUE(store::DefaultDataDir().has_value());
  ASSERT_TRUE(store::DefaultDestinationFolder().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
