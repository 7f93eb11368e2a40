#include <algorithm>

#include "internal/base/log.hpp"
#include "internal/store/state_json.hpp"
#include "internal/store/store.hpp"

namespace store {
namespace {

constexpr std::size_t kDeviceIDBytes = 16;

base::Result<std::string> generateDeviceID() { return base::randomHex(kDeviceIDBytes); }

}  // namespace

std::string Store::ReceiverID() {
  base::MutexLock lock(mu);
  return data.ReceiverID;
}

store::Settings Store::Settings() {
  base::MutexLock lock(mu);
  return data.Settings;
}

base::Status Store::SetSettings(store::Settings settings) {
  base::MutexLock lock(mu);
  data.Settings = std::move(settings);
  return saveLocked();
}

std::vector<Device> Store::Devices() {
  base::MutexLock lock(mu);
  if (!data.Devices) return {};
  return *data.Devices;
}

base::Result<Device> Store::AddDevice(std::string name, base::Bytes sharedSecret,
                                      std::string sealing) {
  base::MutexLock lock(mu);
  auto id = generateDeviceID();
  if (!id) return std::unexpected(id.error());
  Device device{.ID = std::move(*id),
                .Name = std::move(name),
                .SharedSecret = std::move(sharedSecret),
                .PairedAt = base::Time::now(),
                .Sealing = std::move(sealing)};
  if (!data.Devices) data.Devices.emplace();
  data.Devices->push_back(device);
  auto saved = saveLocked();
  if (!saved) return std::unexpected(saved.error());
  return device;
}

base::Status Store::RemoveDevice(std::string_view id) {
  base::MutexLock lock(mu);
  if (data.Devices) {
    std::erase_if(*data.Devices, [id](const Device& device) { return device.ID == id; });
  }
  return saveLocked();
}

bool isUnauthenticated(const LogEntry& entry) {
  return entry.DeviceID.empty() && entry.Status == photoStatusText(PhotoStatus::kError);
}

void Store::eraseLogEntryLocked(std::size_t index) {
  std::vector<LogEntry>& log = *data.Log;
  if (logJson.size() == log.size()) {
    logJson.erase(logJson.begin() + static_cast<std::ptrdiff_t>(index));
  }
  log.erase(log.begin() + static_cast<std::ptrdiff_t>(index));
}

void Store::appendLocked(LogEntry entry) {
  if (!data.Log) data.Log.emplace();
  std::vector<LogEntry>& log = *data.Log;
  // Keep the cached JSON in step when it is; otherwise saving rebuilds it.
  if (logJson.size() == log.size()) logJson.push_back(statejson::logEntry(entry));
  log.push_back(std::move(entry));
}

void Store::trimLogLocked() {
  if (!data.Log) return;
  std::vector<LogEntry>& log = *data.Log;
  // The oldest entries of each kind give way to the newest of the same kind,
  // in one pass however many were appended.
  std::size_t unauthenticated = 0;
  for (const LogEntry& e : log) unauthenticated += isUnauthenticated(e) ? 1 : 0;
  std::size_t authenticated = log.size() - unauthenticated;
  if (authenticated <= kMaxLogEntries && unauthenticated <= kMaxUnauthenticatedLogEntries) return;
  std::size_t dropUnauthenticated =
      unauthenticated > kMaxUnauthenticatedLogEntries ? unauthenticated - kMaxUnauthenticatedLogEntries
                                                      : 0;
  std::size_t dropAuthenticated =
      authenticated > kMaxLogEntries ? authenticated - kMaxLogEntries : 0;
  const bool jsonInStep = logJson.size() == log.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::size_t& drop = isUnauthenticated(log[i]) ? dropUnauthenticated : dropAuthenticated;
    if (drop > 0) {
      --drop;
      continue;
    }
    if (kept != i) {
      log[kept] = std::move(log[i]);
      if (jsonInStep) logJson[kept] = std::move(logJson[i]);
    }
    ++kept;
  }
  log.resize(kept);
  if (jsonInStep) logJson.resize(kept);
}

base::Status Store::AppendLogEntry(LogEntry entry) {
  base::MutexLock lock(mu);
  appendLocked(std::move(entry));
  trimLogLocked();
  return saveLocked();
}

base::Status Store::RecordLogEntries(std::vector<LogEntry> entries) {
  base::MutexLock lock(mu);
  if (!nextWrite) nextWrite = std::make_shared<PendingWrite>();
  // The write that will hold these entries is the one that takes them back
  // should it fail, with `mu` held from its end until they are gone.
  std::vector<LogEntry>& takeBack = nextWrite->takeBackOnFailure;
  takeBack.insert(takeBack.end(), entries.begin(), entries.end());
  for (LogEntry& entry : entries) appendLocked(std::move(entry));
  trimLogLocked();
  return saveLocked();
}

void Store::takeBackLocked(const std::vector<LogEntry>& entries) {
  if (!data.Log) return;
  for (const LogEntry& entry : entries) {
    for (std::size_t i = data.Log->size(); i-- > 0;) {
      if ((*data.Log)[i] == entry) {
        eraseLogEntryLocked(i);
        break;
      }
    }
  }
}

void Store::AppendUnauthenticatedLogEntries(std::vector<LogEntry> entries) {
  bool wake = false;
  {
    base::MutexLock lock(mu);
    for (LogEntry& entry : entries) appendLocked(std::move(entry));
    trimLogLocked();
    // The writer waits for the first unsaved change only; later ones until
    // its write share that write, and waking it for each would cost a
    // switch to its thread per entry.
    wake = !unsaved;
    unsaved = true;
    if (!laterWriter.joinable()) laterWriter = std::thread([this] { writeLaterLoop(); });
  }
  if (wake) laterWriteWanted.notifyOne();
}

void Store::writeLaterLoop() {
  base::MutexLock lock(mu);
  for (;;) {
    while (!unsaved && !stopping) laterWriteWanted.wait(mu);
    if (stopping) break;
    // Entries that come within the interval after the last write share the
    // next one.
    const auto due = lastLaterWrite + kUnauthenticatedWriteInterval;
    while (!stopping) {
      if (!laterWriteWanted.waitUntil(mu, due)) break;
    }
    if (stopping) break;
    if (!unsaved) continue;  // another change has written them already
    lastLaterWrite = std::chrono::steady_clock::now();
    auto saved = saveLocked();
    if (!saved) {
      // A failed write is not retried on its own: the next change writes the
      // whole record again.
      unsaved = false;
      lock.unlock();
      base::logLine("glimmerdock: append log entry: " + saved.error().message);
      lock.lock();
    }
  }
}

Store::~Store() {
  {
    base::MutexLock lock(mu);
    stopping = true;
  }
  laterWriteWanted.notifyOne();
  if (laterWriter.joinable()) laterWriter.join();
  base::MutexLock lock(mu);
  if (unsaved) (void)saveLocked();
}

base::Status Store::Flush() {
  base::MutexLock lock(mu);
  if (!unsaved) return {};
  return saveLocked();
}

base::Status Store::RemoveLogEntry(std::string_view id) {
  base::MutexLock lock(mu);
  if (data.Log) {
    for (std::size_t i = data.Log->size(); i-- > 0;) {
      if ((*data.Log)[i].ID == id) eraseLogEntryLocked(i);
    }
  }
  return saveLocked();
}

base::Status Store::SetSavedName(std::string_view id, std::string savedName) {
  base::MutexLock lock(mu);
  if (data.Log) {
    std::vector<LogEntry>& log = *data.Log;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].ID != id) continue;
      log[i].SavedName = savedName;
      if (logJson.size() == log.size()) logJson[i] = statejson::logEntry(log[i]);
    }
  }
  return saveLocked();
}

namespace {
// The entry's status when it is a final one.
std::optional<PhotoStatus> finalStatusOf(const LogEntry& entry) {
  auto status = photoStatusNamed(entry.Status);
  if (!status || !isFinal(*status)) return std::nullopt;
  return status;
}
}  // namespace

std::optional<PhotoStatus> Store::FinalStatus(std::string_view deviceID, std::string_view nonce) {
  base::MutexLock lock(mu);
  if (!data.Log || deviceID.empty()) return std::nullopt;
  for (auto entry = data.Log->rbegin(); entry != data.Log->rend(); ++entry) {
    if (entry->DeviceID != deviceID || entry->Nonce != nonce) continue;
    if (auto status = finalStatusOf(*entry)) return status;
  }
  return std::nullopt;
}

std::optional<PhotoStatus> Store::FinalStatusOfNonce(std::string_view nonce) {
  base::MutexLock lock(mu);
  if (!data.Log || nonce.empty()) return std::nullopt;
  std::optional<PhotoStatus> status;
  for (const LogEntry& entry : *data.Log) {
    // Entries that no device vouches for carry no nonce.
    if (entry.DeviceID.empty() || entry.Nonce != nonce) continue;
    auto final = finalStatusOf(entry);
    if (!final) continue;
    if (status && *status != *final) return std::nullopt;
    status = final;
  }
  return status;
}

std::vector<LogEntry> Store::Log() {
  base::MutexLock lock(mu);
  if (!data.Log) return {};
  return {data.Log->rbegin(), data.Log->rend()};
}

}  // namespace store
