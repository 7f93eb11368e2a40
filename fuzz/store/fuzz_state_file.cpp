// Feeds arbitrary bytes to Open as the state file. A file that cannot be
// decoded must be left byte for byte as it was; one that opens must survive
// a save and a second open, and the second save must write the same bytes.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/store/store.hpp"

namespace {

// Made once and removed at exit; never destroyed before that, so the exit
// handler can still read it.
const std::string& folder() {
  static const std::string* path = [] {
    // In memory where possible: every save flushes to disk, which would
    // otherwise make the target crawl.
    std::error_code ignored;
    const auto base = std::filesystem::is_directory("/dev/shm", ignored)
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path();
    std::string pattern = (base / "glimmerdock-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return new std::string(pattern);
  }();
  return *path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_state_file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string statePath = folder() + "/config.json";
  const std::string input(reinterpret_cast<const char*>(data), size);
  writeFile(statePath, input);

  auto opened = store::Open(folder());
  if (!opened) {
    check(!opened.error().message.empty(), "failure without a message");
    check(readFile(statePath) == input, "a file that failed to open was changed");
    return 0;
  }
  auto& first = *opened;
  check(readFile(statePath) == input, "opening rewrote the file");

  // An unknown device ID rewrites the file without changing the record.
  check(first->RemoveDevice("\x01no such device").has_value(), "first save failed");
  const std::string saved = readFile(statePath);

  auto reopened = store::Open(folder());
  check(reopened.has_value(), "a saved file does not open again");
  auto& second = *reopened;
  // Text may come back with invalid UTF-8 replaced; everything else is exact.
  const auto devices = first->Devices(), devicesAgain = second->Devices();
  check(devicesAgain.size() == devices.size(), "device count changed across a save");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    check(devicesAgain[i].SharedSecret == devices[i].SharedSecret, "secret changed");
    check(devicesAgain[i].PairedAt == devices[i].PairedAt, "pairing time changed");
  }
  const auto log = first->Log(), logAgain = second->Log();
  check(logAgain.size() == log.size(), "log length changed across a save");
  for (std::size_t i = 0; i < log.size(); ++i) {
    check(logAgain[i].Size == log[i].Size, "size changed");
    check(logAgain[i].ReceivedAt == log[i].ReceivedAt, "receive time changed");
  }
  check(second->RemoveDevice("\x01no such device").has_value(), "second save failed");
  check(readFile(statePath) == saved, "saving a reopened file changed it");
  return 0;
}
