#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"
#include "internal/store/photo_status.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

// The local store: everything the desktop remembers between runs, kept in one
// JSON state file, config.json, inside a data folder of its own.
namespace store {

// Whether a decrypted photo is saved at once or waits for the user. The store
// keeps any text; only "manual" holds photos for review.
using ConfirmMode = std::string;
inline constexpr std::string_view kConfirmAuto = "auto";
inline constexpr std::string_view kConfirmManual = "manual";

// The relay address written into a fresh state file (a build setting).
extern const char kDefaultRelayAddress[];

// The records are plain values. Every field has a default, so designated
// initializers may leave any of them out.
struct Settings {
  std::string DestinationFolder{};
  store::ConfirmMode ConfirmMode{};
  std::string RelayAddress{};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// One paired phone. `Sealing` names how the phone seals its photos, as
// agreed at pairing ("glimmerdock-photo-v2"); empty for a phone that named
// none, which seals them the first way, leaving the frame's header
// unauthenticated. The store keeps whatever text it is given.
struct Device {
  std::string ID{};
  std::string Name{};
  base::Bytes SharedSecret{};
  base::Time PairedAt{};
  std::string Sealing{};

  friend bool operator==(const Device&, const Device&) = default;
};

// One line of the transfer history. `DeviceID` and `Nonce` are set for a
// photo that a paired device's secret authenticated: they let a photo sent
// again be recognised. An entry the state file holds without them is kept
// as it is. `SavedName` is the picture's file name in the destination
// folder, for a photo that was saved; empty when the entry names none.
struct LogEntry {
  std::string ID{};
  std::string DeviceName{};
  std::string Filename{};
  std::int64_t Size = 0;
  base::Time ReceivedAt{};
  // A PhotoStatus's text (photoStatusText), kept as the state file holds it.
  std::string Status{};
  std::string DeviceID{};
  std::string Nonce{};
  std::string SavedName{};

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The history keeps this many entries of authenticated transfers, and, beside
// them, this many of frames that no paired device could open, so that a flood
// of the latter never pushes the former out.
inline constexpr std::size_t kMaxLogEntries = 500;
inline constexpr std::size_t kMaxUnauthenticatedLogEntries = 50;
// Entries of unauthenticated frames reach the file at most this often.
inline constexpr std::chrono::seconds kUnauthenticatedWriteInterval{1};

// An entry recorded for a frame that no paired device could open: it names no
// device and records an error.
bool isUnauthenticated(const LogEntry& entry);

// The records' JSON forms, shared by the state file and the page bridge:
// members in declared order under lower camel case keys.
void writeJson(wire::JsonWriter& out, const Settings& settings);
void writeJson(wire::JsonWriter& out, const Device& device);
void writeJson(wire::JsonWriter& out, const LogEntry& entry);
base::Status readJson(const wire::JsonValue& value, const std::string& path, Settings& out);
base::Status readJson(const wire::JsonValue& value, const std::string& path, Device& out);
base::Status readJson(const wire::JsonValue& value, const std::string& path, LogEntry& out);

// The persisted record, the whole content of the state file. An absent list
// (missing or null in the file) stays absent and is written back as null.
struct Data {
  std::string ReceiverID{};
  std::optional<std::vector<Device>> Devices{};
  store::Settings Settings{};
  std::optional<std::vector<LogEntry>> Log{};
};

// The open store. One mutex guards the record; the file has a write lock of
// its own, the `writing` turn, which is the only one held across file I/O.
// A change is made under the mutex and then waits for a write that holds it:
// it takes the write turn when the file is free, and writes every change made
// so far, its own and those of whoever came meanwhile (group commit), or waits
// for the write in progress and then for the next one, which holds it.
// Changes therefore reach the file in the order they are made, every call
// returns only once its change is on disk (or the write failed), and readers
// never wait for a disk. Values handed out are copies.
struct Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string ReceiverID();
  store::Settings Settings();
  // Stores the settings as given. When the write fails they stay in effect in
  // memory and reach the file with the next successful write.
  base::Status SetSettings(store::Settings settings);
  std::vector<Device> Devices();
  // Adds a device with a fresh ID, stamped with the current local time. When
  // the write fails the device stays in memory and the error is returned.
  base::Result<Device> AddDevice(std::string name, base::Bytes sharedSecret,
                                 std::string sealing = {});
  // Removes every device with this ID; an unknown ID is no error.
  base::Status RemoveDevice(std::string_view id);
  // Appends the entry as given and writes the file. The oldest entries give
  // way beyond the limits above.
  base::Status AppendLogEntry(LogEntry entry);
  // Appends the entries in order and writes them to the file in one go, for
  // entries whose caller answers for them only once they are on disk (a photo
  // acknowledged "received"). When the write that holds them fails, they are
  // taken out of memory again before any other write can carry them to the
  // file, and the error is returned: neither memory nor the file keeps them.
  // Entries that gave way to them under the limits above stay gone.
  base::Status RecordLogEntries(std::vector<LogEntry> entries);
  // Appends, in order, the entries of frames that no paired device could
  // open. The file is written by the store's own writer task, at most once
  // per kUnauthenticatedWriteInterval, so a flood of such frames costs
  // neither a write each nor the history of real transfers. A failed write
  // is logged.
  void AppendUnauthenticatedLogEntries(std::vector<LogEntry> entries);
  // Writes what AppendUnauthenticatedLogEntries still holds back, if anything;
  // for a process about to end.
  base::Status Flush();
  // Drops the entries with this ID and writes the file; an unknown ID is no
  // error. Takes back an entry recorded ahead of a step that then failed.
  base::Status RemoveLogEntry(std::string_view id);
  // Sets the saved file's name of the entries with this ID and writes the
  // file; an unknown ID is no error. For a picture that got another name
  // than its entry was recorded with.
  base::Status SetSavedName(std::string_view id, std::string savedName);
  // The status a photo from this device with this nonce was finally given,
  // kReceived or kRejected, while its entry is in the history.
  std::optional<PhotoStatus> FinalStatus(std::string_view deviceID, std::string_view nonce);
  // The same for a nonce alone, whichever paired device's photo it was: none
  // also when photos of two devices with this nonce ended differently.
  std::optional<PhotoStatus> FinalStatusOfNonce(std::string_view nonce);
  // The transfer log, newest first.
  std::vector<LogEntry> Log();
  // Removes the temporary files that saves interrupted by a crash or power
  // cut left beside the state file. Only for a process that has the data
  // folder to itself (the app holds its instance lock): another process's
  // save in progress would lose its temporary file.
  base::Status RemoveLeftoverTemporaryFiles();

 private:
  friend base::Result<std::shared_ptr<Store>> Open(const std::string& folder);
  explicit Store(std::string path) : path(std::move(path)) {}

  // One write of the file that changes wait for together.
  struct PendingWrite {
    bool done = false;
    base::Status result;
    // Log entries that must not outlive a failure of this write.
    std::vector<LogEntry> takeBackOnFailure;
  };

  base::Status initFresh() EXCLUDES(mu);
  // Returns once a write holding every change made so far has ended, with
  // its result. Lets `mu` go while waiting and while writing, and holds it
  // again on return.
  base::Status saveLocked() REQUIRES(mu);
  // Appends to the history; trimLogLocked() then drops what is beyond the
  // history's bounds.
  void appendLocked(LogEntry entry) REQUIRES(mu);
  void trimLogLocked() REQUIRES(mu);
  void eraseLogEntryLocked(std::size_t index) REQUIRES(mu);
  // Removes the newest entry equal to each of `entries`, if it is there.
  void takeBackLocked(const std::vector<LogEntry>& entries) REQUIRES(mu);
  // The writer task behind AppendUnauthenticatedLogEntries.
  void writeLaterLoop() EXCLUDES(mu);

  base::Mutex mu;
  const std::string path;
  Data data GUARDED_BY(mu);
  // The write lock: set while one caller writes the file (or removes its
  // temporary files) with `mu` let go; the others wait on `writeEnded`.
  bool writing GUARDED_BY(mu) = false;
  // The write that the changes made since the current one began wait for
  // (its fields too are read and written with `mu` held).
  std::shared_ptr<PendingWrite> nextWrite GUARDED_BY(mu);
  base::CondVar writeEnded;
  // The JSON of each log entry as written in the file, in log order, so that
  // the save after an append encodes one entry instead of the whole log. It
  // is in step with data.Log while the sizes match; the next save rebuilds
  // it otherwise.
  std::deque<std::string> logJson GUARDED_BY(mu);

  // Changes not yet in the file, waiting for the writer task.
  bool unsaved GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point lastLaterWrite GUARDED_BY(mu) = {};
  base::CondVar laterWriteWanted;
  std::thread laterWriter GUARDED_BY(mu);  // started with the first deferred entry
};

// The user's configuration folder joined with "Glimmerdock". It is not created.
base::Result<std::string> DefaultDataDir();
// The home folder joined with "Pictures" and "Glimmerdock". It is not created.
base::Result<std::string> DefaultDestinationFolder();

// Creates `folder` (0700, with its parents) when missing, then loads
// config.json from it, or creates it with a fresh receiver ID and the default
// settings. A file that cannot be read or decoded is an error and is left as
// it is.
base::Result<std::shared_ptr<Store>> Open(const std::string& folder);

}  // namespace store
