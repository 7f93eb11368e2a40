#include "bench/relayclient/cpu_time.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace benchrelay {

wire::Result<double> processCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) return std::unexpected(wire::systemError("open", path, errno));
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  // The command name may hold spaces; the fields that follow it are plain.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return wire::fail(path + ": no command name");
  std::istringstream fields(stat.substr(nameEnd + 1));
  // After the name come state (field 3) and ten more before utime (14), stime (15).
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long userTicks = 0, systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return wire::fail(path + ": no CPU times");
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace benchrelay
