#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "internal/store/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace storetest {

// Sets or unsets environment variables and restores the old values on exit.
class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home folder with HOME pointing at it and no XDG_CONFIG_HOME,
// plus a data folder inside the temporary folder for the store.
class StoreTest : public ::testing::Test {
 public:
  StoreTest() {
    std::filesystem::create_directory(temp.path() / "home");
    env.set("HOME", home());
    env.set("XDG_CONFIG_HOME", std::nullopt);
  }

  std::string home() const { return (temp.path() / "home").string(); }
  std::string folder() const { return (temp.path() / "data").string(); }
  std::string statePath() const { return folder() + "/config.json"; }
  std::string stateFile() const { return testsupport::readFile(statePath()); }

  void writeState(const std::string& content) const {
    std::filesystem::create_directories(folder());
    testsupport::writeFile(statePath(), content);
  }

  std::shared_ptr<store::Store> open() const {
    auto opened = store::Open(folder());
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  testsupport::TempDir temp;
  EnvOverride env;
};

inline unsigned permissionBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline store::LogEntry logEntry(int n) {
  return {.ID = "entry-" + std::to_string(n),
          .DeviceName = "Phone",
          .Filename = "IMG_" + std::to_string(n) + ".jpg",
          .Size = n,
          .ReceivedAt = base::Time::now(),
          .Status = "received"};
}

// `text` as a regular expression that matches exactly it.
inline std::string literal(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// A regular expression for the temporary files that saves of `statePath`
// write: "config.json.<16 hex digits>.tmp" beside it.
inline std::string temporaryOf(const std::string& statePath) {
  return literal(statePath + ".") + "[0-9a-f]{16}" + literal(".tmp");
}

inline base::Bytes secret(std::uint8_t fill) { return base::Bytes(32, fill); }

}  // namespace storetest
