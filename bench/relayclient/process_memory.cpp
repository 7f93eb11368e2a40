/*
 * Reads a process's resident and peak memory from its /proc status file, and resets the peak so
 * that a later reading covers only what came after.
 */
#include "bench/relayclient/process_memory.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace benchrelay {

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
    // A line such as "VmRSS: 1234 kB" gives 1234, stored as 1263616 bytes. Lines with no number in
    // second place are harmless, as their names match neither test.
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
  // The stream buffers the text, so a refused write may show only once close has flushed it.
  out.close();
  if (!out) return std::unexpected(wire::systemError("write", path, errno));
  return {};
}

}  // namespace benchrelay
