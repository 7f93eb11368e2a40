#include <cstdlib>

#include "internal/store/files.hpp"
#include "internal/store/store.hpp"

namespace store {
namespace {

constexpr std::string_view kAppFolder = "Glimmerdock";

base::Result<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::fail("$HOME is not defined");
  return std::string(home);
}

// Both folders need a home folder: a data folder found without one would
// only lead to a store that cannot be created (its pictures go under home).
base::Result<std::string> userConfigFolder() {
  auto home = homeFolder();
  if (!home) return home;
#ifndef __APPLE__
  // The XDG base directory rules ignore a relative $XDG_CONFIG_HOME.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return files::join({xdg});
#endif
#ifdef __APPLE__
  return files::join({*home, "Library", "Application Support"});
#else
  return files::join({*home, ".config"});
#endif
}

}  // namespace

base::Result<std::string> DefaultDataDir() {
  auto config = userConfigFolder();
  if (!config) return config;
  return files::join({*config, kAppFolder});
}

base::Result<std::string> DefaultDestinationFolder() {
  auto home = homeFolder();
  if (!home) return home;
  return files::join({*home, "Pictures", kAppFolder});
}

}  // namespace store
