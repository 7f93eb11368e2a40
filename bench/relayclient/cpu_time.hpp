#pragma once

#include <sys/types.h>

#include "internal/wire/error.hpp"

namespace benchrelay {

// The CPU time, user and system, that a process has used so far over all its
// threads, ended ones included (/proc/PID/stat; resolution one clock tick).
wire::Result<double> processCpuSeconds(pid_t pid);

}  // namespace benchrelay
