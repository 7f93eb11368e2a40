/*
 * Takes resource readings from Linux for the benchmarks: memory, CPU time, page faults and machine
 * load. Readings for a given pid are parsed from text under /proc/PID and come back as a result
 * that can fail, while those for the calling thread or ended children come from getrusage as plain
 * numbers. CPU times and fault counts are running totals, so the cost of a stretch of work is the
 * difference between two readings.
 */
#include "bench/support/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace benchsupport {

base::Result<ProcessMemory> readProcessMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return std::unexpected(base::systemError("open", path, errno));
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
  // A zombie or kernel thread has a status file without these lines, so it gives an error rather
  // than zero memory.
  if (!rss || !peak) return base::fail(path + ": no VmRSS or VmHWM line");
  return memory;
}

// Writing 5 lowers the kernel's VmHWM mark to the current resident size, so a later
// readProcessMemory gives the peak since this call.
base::Status resetPeakMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  std::ofstream out(path);
  out << "5\n";
  // The text is buffered until close, so a refused write shows in the stream's state only
  // afterwards.
  out.close();
  if (!out) return std::unexpected(base::systemError("write", path, errno));
  return {};
}

namespace {

// The fields of /proc/PID/stat from the state (field 3) on. The command
// name before them, in parentheses, may hold spaces.
base::Result<std::vector<long long>> statFields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text))
    return std::unexpected(base::systemError("read", path, errno));
  // The name may itself contain ')', so only the last one surely ends it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return base::fail(path + ": no command name");
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  std::vector<long long> values{0};  // field 3, the state, is no number
  for (long long value = 0; values.size() < 13 && fields >> value;) values.push_back(value);
  if (values.size() < 13) return base::fail(path + ": too few fields");
  return values;
}

// Field n of /proc/PID/stat, from the list statFields gives.
long long field(const std::vector<long long>& values, int n) {
  // Valid for n from 3 to 15; field 14 is at index 11.
  return values[static_cast<std::size_t>(n - 3)];
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

base::Result<double> processCpuSeconds(pid_t pid) {
  auto values = statFields(pid);
  if (!values) return std::unexpected(values.error());
  // utime and stime are fields 14 and 15.
  return static_cast<double>(field(*values, 14) + field(*values, 15)) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

base::Result<std::int64_t> processPageFaults(pid_t pid) {
  auto values = statFields(pid);
  if (!values) return std::unexpected(values.error());
  // minflt and majflt are fields 10 and 12.
  return field(*values, 10) + field(*values, 12);
}

// Children count only once they have ended and been waited for.
std::int64_t endedChildrenPageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

std::int64_t threadPageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double threadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double endedChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

}  // namespace benchsupport
