#include "bench/support/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace benchsupport {

wire::Result<ProcessMemory> readProcessMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return std::unexpected(wire::systemError("open", path, errno));
  ProcessMemory memory;
  bool rss = false, peak = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::int64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") {
      memory.rssBytes = kib * 1024;
      rss = true;
    } else if (name == "VmHWM:") {
      memory.peakBytes = kib * 1024;
      peak = true;
    }
  }
  if (!rss || !peak) return wire::fail(path + ": no VmRSS or VmHWM line");
  return memory;
}

wire::Status resetPeakMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  std::ofstream out(path);
  out << "5\n";
  out.close();
  if (!out) return std::unexpected(wire::systemError("write", path, errno));
  return {};
}

wire::Result<double> processCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text))
    return std::unexpected(wire::systemError("read", path, errno));
  // The command name, in parentheses, may hold spaces; the fields after it
  // start with the state (field 3). utime and stime are fields 14 and 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return wire::fail(path + ": no command name");
  std::istringstream fields(text.substr(close + 1));
  std::string skipped;
  for (int n = 3; n <= 13; ++n) fields >> skipped;
  long long userTicks = 0, systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return wire::fail(path + ": no CPU times");
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double endedChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace benchsupport
