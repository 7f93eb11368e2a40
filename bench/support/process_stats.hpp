#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/base/error.hpp"

namespace benchsupport {

// Resident memory of a process, from /proc/PID/status.
struct ProcessMemory {
  std::int64_t rssBytes = 0;   // VmRSS: resident now
  std::int64_t peakBytes = 0;  // VmHWM: the most resident since start or the last reset
};

base::Result<ProcessMemory> readProcessMemory(pid_t pid);

// Sets the process's VmHWM back to its current VmRSS (/proc/PID/clear_refs,
// value 5), so that a later peak counts only what came after.
base::Status resetPeakMemory(pid_t pid);

// CPU time (user and system, all threads) a running process has used so far.
base::Result<double> processCpuSeconds(pid_t pid);

// CPU time used so far by the children of this process that have ended and
// been waited for (getrusage RUSAGE_CHILDREN).
double endedChildrenCpuSeconds();

// Page faults (minor and major, all threads) a running process has taken so
// far. A photo-sized buffer touched afresh costs one per 4 KiB page, so these
// show at once when the photo path falls back to fresh buffers.
base::Result<std::int64_t> processPageFaults(pid_t pid);

// The same for the ended and waited-for children of this process, and for
// the calling thread.
std::int64_t endedChildrenPageFaults();
std::int64_t threadPageFaults();

// CPU time the calling thread has used so far.
double threadCpuSeconds();

// The machine's load average over the last minute, to print beside a figure.
double loadAverage();

}  // namespace benchsupport
