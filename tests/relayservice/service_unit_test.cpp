#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::runToEnd;
using testsupport::TempDir;

const fs::path kPrefix = GLIMMERDOCK_INSTALL_PREFIX;
const fs::path kUnitInPrefix = fs::path("lib/systemd/system") / "glimmerdock-relay.service";

// Where `path`, absolute, lands under `root`.
fs::path under(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

// Runs `cmake --install` for the relay into the folder `destdir`.
testsupport::RunResult installRelay(const fs::path& destdir) {
  return runToEnd({GLIMMERDOCK_CMAKE, "--install", GLIMMERDOCK_BINARY_DIR, "--component", "relay"},
                  {{"DESTDIR", destdir.string()}});
}

// The unit's settings in each section, in order; continued lines joined.
using Settings = std::multimap<std::string, std::string>;
std::map<std::string, Settings> parseUnit(const std::string& text) {
  std::map<std::string, Settings> sections;
  std::string section, line, pending;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    sections[section].emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return sections;
}

std::vector<std::string> valuesOf(const Settings& settings, const std::string& key) {
  std::vector<std::string> values;
  auto [from, to] = settings.equal_range(key);
  for (auto it = from; it != to; ++it) values.push_back(it->second);
  return values;
}

// The program an Exec*= value runs: its first word without systemd's prefixes.
fs::path programOf(const std::string& command) {
  const std::size_t start = command.find_first_not_of("@-:+!");
  return command.substr(start, command.find(' ', start) - start);
}

std::string findOnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

TEST(RelayService, InstallPutsTheRelayAndItsUnitInPlace) {
  TempDir destdir;
  const auto installed = installRelay(destdir.path());
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const fs::path relay = under(destdir.path(), kPrefix / "bin/glimmerdock-relay");
  EXPECT_EQ(::access(relay.c_str(), X_OK), 0) << relay;
  const fs::path unit = under(destdir.path(), kPrefix / kUnitInPrefix);
  ASSERT_TRUE(fs::is_regular_file(unit)) << unit;
  // The installed unit starts the relay where it was installed.
  const auto service = parseUnit(readFile(unit))["Service"];
  const auto starts = valuesOf(service, "ExecStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(programOf(starts[0]), kPrefix / "bin/glimmerdock-relay");
}

TEST(RelayService, UnitRunsTheRelayHardenedWithACertificateReloadedOnSighup) {
  const auto unit = parseUnit(
      readFile(fs::path(GLIMMERDOCK_SOURCE_DIR) / "tools/relay/glimmerdock-relay.service"));
  ASSERT_TRUE(unit.contains("Service"));
  const Settings& service = unit.at("Service");
  struct Want {
    std::string key;
    std::vector<std::string> values;
  };
  const std::vector<Want> wanted = {
      {"DynamicUser", {"yes"}},
      {"ProtectSystem", {"strict"}},
      {"NoNewPrivileges", {"yes"}},
      {"AmbientCapabilities", {"CAP_NET_BIND_SERVICE"}},
      {"CapabilityBoundingSet", {"CAP_NET_BIND_SERVICE"}},
      {"Restart", {"on-failure"}},
      {"RuntimeDirectory", {"glimmerdock-relay"}},
  };
  for (const Want& want : wanted) {
    EXPECT_EQ(valuesOf(service, want.key), want.values) << want.key;
  }

  // The relay reads the copies in its runtime directory, and a reload first
  // copies the renewed files there (as root) and then tells the relay.
  const auto start = valuesOf(service, "ExecStart");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("--cert /run/glimmerdock-relay/fullchain.pem"), std::string::npos);
  EXPECT_NE(start[0].find("--key /run/glimmerdock-relay/privkey.pem"), std::string::npos);
  const auto reload = valuesOf(service, "ExecReload");
  ASSERT_EQ(reload.size(), 2u);
  EXPECT_EQ(reload[0], valuesOf(service, "ExecStartPre").at(0));
  EXPECT_TRUE(reload[0].starts_with("+")) << reload[0];
  EXPECT_NE(reload[0].find("/etc/glimmerdock-relay/fullchain.pem"), std::string::npos);
  EXPECT_NE(reload[0].find("/etc/glimmerdock-relay/privkey.pem"), std::string::npos);
  EXPECT_EQ(reload[1], "/bin/kill -HUP $MAINPID");
}

// What systemd makes of a command line's escapes: "$$" is "$", "%%" is "%".
std::string unescaped(std::string command) {
  for (const std::string twice : {"$$", "%%"}) {
    for (auto at = command.find(twice); at != std::string::npos; at = command.find(twice, at + 1)) {
      command.erase(at, 1);
    }
  }
  return command;
}

TEST(RelayService, ReloadCopiesTheRenewedCertificateForTheServiceAlone) {
  const auto service = parseUnit(readFile(fs::path(GLIMMERDOCK_SOURCE_DIR) /
                                          "tools/relay/glimmerdock-relay.service"))["Service"];
  const auto reload = valuesOf(service, "ExecReload");
  ASSERT_FALSE(reload.empty());
  // The first reload command is `+/bin/sh -c '...'`: run its script with the
  // unit's folders moved into a temporary one.
  const std::string& command = reload[0];
  const auto open = command.find('\'');
  ASSERT_NE(open, std::string::npos) << command;
  std::string script = unescaped(command.substr(open + 1, command.rfind('\'') - open - 1));
  TempDir dir;
  const fs::path etc = dir / "etc", run = dir / "run", renewed = dir / "renewed";
  for (const auto& folder : {etc, run, renewed}) fs::create_directories(folder);
  for (const auto& [from, to] : {std::pair{std::string("/etc/glimmerdock-relay"), etc},
                                 std::pair{std::string("/run/glimmerdock-relay"), run}}) {
    for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at)) {
      script.replace(at, from.size(), to.string());
    }
  }
  // As with certbot: the configured names are links to the latest files.
  for (const char* name : {"fullchain.pem", "privkey.pem"}) {
    testsupport::writeFile(renewed / name, std::string("renewed ") + name);
    fs::create_symlink(renewed / name, etc / name);
  }

  const auto copied = runToEnd({"/bin/sh", "-c", script});
  ASSERT_EQ(copied.status, 0) << script << "\n" << copied.err;
  for (const char* name : {"fullchain.pem", "privkey.pem"}) {
    const fs::path copy = run / name;
    EXPECT_FALSE(fs::is_symlink(copy)) << copy;
    EXPECT_EQ(readFile(copy), std::string("renewed ") + name);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read) << copy;
  }
}

TEST(RelayService, SystemdAcceptsTheInstalledUnit) {
  const std::string analyze = findOnPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";

  TempDir root;
  const auto installed = installRelay(root.path());
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path unit = under(root.path(), kPrefix / kUnitInPrefix);

  // The installed folder stands in for the system's root, so that systemd
  // finds the relay where the unit says. The programs the unit borrows from
  // the system are copied in beside it.
  const auto service = parseUnit(readFile(unit))["Service"];
  for (const char* key : {"ExecStartPre", "ExecStart", "ExecReload"}) {
    for (const auto& command : valuesOf(service, key)) {
      const fs::path program = programOf(command);
      const fs::path inRoot = under(root.path(), program);
      if (fs::exists(inRoot)) continue;
      fs::create_directories(inRoot.parent_path());
      fs::copy_file(fs::canonical(program), inRoot);
    }
  }

  // Only the unit's own errors count: the root holds no other units for the
  // ones it is ordered after to resolve to.
  const auto verified = runToEnd({analyze, "verify", "--man=no", "--recursive-errors=no",
                                  "--root=" + root.path().string(), unit.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");

  // The same check fails on a unit systemd would not take as it is.
  testsupport::writeFile(unit, readFile(unit) + "\n[Service]\nProtectSystem=stricter\n");
  const auto broken = runToEnd({analyze, "verify", "--man=no", "--recursive-errors=no",
                                "--root=" + root.path().string(), unit.string()});
  EXPECT_NE(broken.status, 0);
  EXPECT_NE(broken.err.find("stricter"), std::string::npos) << broken.err;
}

}  // namespace
