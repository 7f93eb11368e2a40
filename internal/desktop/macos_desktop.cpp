// macOS: Launch Services through `open`, which also reveals a file in the
// Finder (-R). Not built or tested on Linux.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "internal/desktop/desktop.hpp"

extern char** environ;

namespace desktop {
namespace {

// Runs /usr/bin/open with `args` and waits for it: `open` returns once
// Launch Services has taken the request.
base::Status runOpen(std::string_view operation, const std::string& path,
                     std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/open");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int failed = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
      failed != 0) {
    return std::unexpected(base::systemError(operation, path, failed));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::fail(std::string(operation) + " " + path + ": open failed");
  }
  return {};
}

}  // namespace

base::Status OpenFile(const std::string& path) { return runOpen("open", path, {"--", path}); }

base::Status ShowInFolder(const std::string& path) {
  return runOpen("show", path, {"-R", "--", path});
}

}  // namespace desktop
