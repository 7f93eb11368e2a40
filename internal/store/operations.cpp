#include <algorithm>

#include "internal/store/state_json.hpp"
#include "internal/store/store.hpp"

namespace store {
namespace {

constexpr std::size_t kMaxLogEntries = 500;
constexpr std::size_t kDeviceIDBytes = 16;

wire::Result<std::string> generateDeviceID() { return wire::randomHex(kDeviceIDBytes); }

}  // namespace

std::string Store::ReceiverID() {
  std::lock_guard lock(mu);
  return data.ReceiverID;
}

store::Settings Store::Settings() {
  std::lock_guard lock(mu);
  return data.Settings;
}

wire::Status Store::SetSettings(store::Settings settings) {
  std::lock_guard lock(mu);
  data.Settings = std::move(settings);
  return saveLocked();
}

std::vector<Device> Store::Devices() {
  std::lock_guard lock(mu);
  if (!data.Devices) return {};
  return *data.Devices;
}

wire::Result<Device> Store::AddDevice(std::string name, wire::Bytes sharedSecret) {
  std::lock_guard lock(mu);
  auto id = generateDeviceID();
  if (!id) return std::unexpected(id.error());
  Device device{.ID = std::move(*id),
                .Name = std::move(name),
                .SharedSecret = std::move(sharedSecret),
                .PairedAt = wire::Time::now()};
  if (!data.Devices) data.Devices.emplace();
  data.Devices->push_back(device);
  auto saved = saveLocked();
  if (!saved) return std::unexpected(saved.error());
  return device;
}

wire::Status Store::RemoveDevice(std::string_view id) {
  std::lock_guard lock(mu);
  if (data.Devices) {
    std::erase_if(*data.Devices, [id](const Device& device) { return device.ID == id; });
  }
  return saveLocked();
}

wire::Status Store::AppendLogEntry(LogEntry entry) {
  std::lock_guard lock(mu);
  if (!data.Log) data.Log.emplace();
  std::vector<LogEntry>& log = *data.Log;
  // Keep the cached JSON in step when it is; otherwise saving rebuilds it.
  const bool cacheInStep = logJson.size() == log.size();
  log.push_back(std::move(entry));
  if (cacheInStep) logJson.push_back(statejson::logEntry(log.back()));
  if (log.size() > kMaxLogEntries) {
    const std::size_t drop = log.size() - kMaxLogEntries;
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
    if (cacheInStep) {
      logJson.erase(logJson.begin(), logJson.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
  return saveLocked();
}

std::vector<LogEntry> Store::Log() {
  std::lock_guard lock(mu);
  if (!data.Log) return {};
  return {data.Log->rbegin(), data.Log->rend()};
}

}  // namespace store
