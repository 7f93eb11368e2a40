#include "bench/app/bench_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>

#include "internal/wire/json_writer.hpp"

namespace benchapp {

namespace fs = std::filesystem;

fs::path benchFolder(std::string_view name) {
  const fs::path folder = fs::path(GLIMMERDOCK_BINARY_DIR) / "bench-app" / name;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  return folder;
}

namespace {

base::Status writeWholeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check, because buffered bytes may reach the disk only here and a full disk
  // would otherwise go unseen.
  out.close();
  if (!out) return std::unexpected(base::systemError("write", path.string(), errno));
  return {};
}

}  // namespace

base::Status writeFakeNotifySend(const fs::path& binFolder) {
  std::error_code error;
  fs::create_directories(binFolder, error);
  if (error) return base::fail("mkdir " + binFolder.string() + ": " + error.message());
  const fs::path script = binFolder / "notify-send";
  if (auto written = writeWholeFile(script, "#!/bin/sh\nexit 0\n"); !written) return written;
  // Without the execute permission the script could not be launched by name.
  fs::permissions(script, fs::perms::owner_all, error);
  if (error) return base::fail("chmod " + script.string() + ": " + error.message());
  return {};
}

base::Status writeNoiseFile(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  // Seeded with the size, so the same size gives the same bytes in every run.
  std::mt19937_64 random(size);
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    // The last word is cut to fit: a size of 20 takes 8, 8 and then 4 bytes.
    std::memcpy(bytes.data() + at, &word, std::min(sizeof word, size - at));
  }
  return writeWholeFile(path, bytes);
}

std::vector<store::LogEntry> sampleLog(int count) {
  std::vector<store::LogEntry> log;
  log.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    // The number keeps eight digits, which make 16 hex digits: n = 0 gives "10000000" and so the
    // ID 3130303030303030. IDs stay distinct while n is below 90,000,000.
    log.push_back(
        {.ID = base::hexLower(base::asBytes(std::to_string(10'000'000 + n))).substr(0, 16),
         .DeviceName = "Bench Phone",
         .Filename = "IMG_" + std::to_string(100'000 + n) + ".jpg",
         .Size = 3'500'000 + n,
         .ReceivedAt = base::Time::now(),
         .Status = "received"});
  }
  return log;
}

base::Status writeStateFile(const fs::path& dataFolder, const std::string& receiverID,
                            const std::vector<store::Device>& devices,
                            const store::Settings& settings,
                            const std::vector<store::LogEntry>& log) {
  std::error_code error;
  fs::create_directories(dataFolder, error);
  if (error) return base::fail("mkdir " + dataFolder.string() + ": " + error.message());
  wire::JsonWriter json(wire::JsonWriter::Style::kIndented);
  json.beginObject().key("receiverId").string(receiverID).key("devices").beginArray();
  for (const store::Device& device : devices) store::writeJson(json, device);
  json.endArray().key("settings");
  store::writeJson(json, settings);
  json.key("log").beginArray();
  for (const store::LogEntry& entry : log) store::writeJson(json, entry);
  json.endArray().endObject();
  return writeWholeFile(dataFolder / "config.json", json.text());
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied now, since the pointer from getenv may not survive the change below. An empty previous_
  // means the variable was not set, and the destructor then removes it instead of leaving it as an
  // empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

StderrToFile::StderrToFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Stays -1 if the file could not be opened; standard error is then left alone and the destructor
  // does nothing.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrToFile::~StderrToFile() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // With an even count this is the upper of the two middle samples: 1, 2, 3, 4 gives 3. The vector
  // is a copy, so the caller's order is kept.
  return samples[samples.size() / 2];
}

double mean(const std::vector<double>& samples) {
  // The start value 0.0 makes the sum a double; a plain 0 would cut it to an int at each step.
  return std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

}  // namespace benchapp
