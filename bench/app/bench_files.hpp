#pragma once

// Folders, state files and environment for the pipeline measures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/store/store.hpp"

namespace benchapp {

// A fresh, empty folder on the build's own disk rather than in a temporary
// folder, which may be memory-backed and make every flush free.
std::filesystem::path benchFolder(std::string_view name);

// A notify-send in `binFolder` that shows nothing and succeeds, so that a
// notification costs the launch of a small program and nothing more.
base::Status writeFakeNotifySend(const std::filesystem::path& binFolder);

// A file of `size` bytes of noise, as incompressible as a JPEG.
base::Status writeNoiseFile(const std::filesystem::path& path, std::size_t size);

// `count` history entries of a realistic size.
std::vector<store::LogEntry> sampleLog(int count);

// Writes config.json into `dataFolder` (created) as the app would have left it.
base::Status writeStateFile(const std::filesystem::path& dataFolder, const std::string& receiverID,
                            const std::vector<store::Device>& devices,
                            const store::Settings& settings,
                            const std::vector<store::LogEntry>& log);

// Sets (or, with nullopt, removes) an environment variable until it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sends this process's standard error to a file until it goes, so that log
// lines written on every photo do not flood the report.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path);
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

// The median and the mean of a set of samples (not empty).
double median(std::vector<double> samples);
double mean(const std::vector<double>& samples);

}  // namespace benchapp
