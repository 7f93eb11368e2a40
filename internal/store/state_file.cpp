#include <utility>

#include "internal/base/folders.hpp"
#include "internal/store/files.hpp"
#include "internal/store/state_json.hpp"
#include "internal/store/store.hpp"

namespace store {

const char kDefaultRelayAddress[] = GLIMMERDOCK_DEFAULT_RELAY;

namespace {

constexpr std::string_view kStateFileName = "config.json";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kStateFileMode = 0600;
constexpr std::size_t kReceiverIDBytes = 32;

base::Result<std::string> generateReceiverID() { return base::randomHex(kReceiverIDBytes); }

}  // namespace

base::Result<std::shared_ptr<Store>> Open(const std::string& folder) {
  const std::string folderPath = files::join({folder});
  auto made = base::makeFolders(folderPath, kFolderMode);
  if (!made) return std::unexpected(made.error());

  std::shared_ptr<Store> store(new Store(files::join({folderPath, kStateFileName})));
  auto content = files::readIfExists(store->path);
  if (!content) return std::unexpected(content.error());
  if (!*content) {
    auto fresh = store->initFresh();
    if (!fresh) return std::unexpected(fresh.error());
    return store;
  }
  // Decoded aside so that a failed read leaves no half-filled record behind.
  Data data;
  auto decoded = statejson::decode(**content, data);
  if (!decoded) return std::unexpected(decoded.error());
  {
    base::MutexLock lock(store->mu);
    store->data = std::move(data);
  }
  return store;
}

base::Status Store::initFresh() {
  auto receiverID = generateReceiverID();
  if (!receiverID) return std::unexpected(receiverID.error());
  auto destination = DefaultDestinationFolder();
  if (!destination) return std::unexpected(destination.error());
  base::MutexLock lock(mu);
  data = Data{
      .ReceiverID = std::move(*receiverID),
      .Devices = std::vector<Device>{},
      .Settings = {.DestinationFolder = std::move(*destination),
                   .ConfirmMode = std::string(kConfirmAuto),
                   .RelayAddress = kDefaultRelayAddress},
      .Log = std::vector<LogEntry>{},
  };
  return saveLocked();
}

base::Status Store::RemoveLeftoverTemporaryFiles() {
  // Done with the write lock held, so that none of this store's own saves is
  // under way meanwhile.
  base::MutexLock lock(mu);
  while (writing) writeEnded.wait(mu);
  writing = true;
  lock.unlock();
  auto removed = files::removeTemporaries(path);
  lock.lock();
  writing = false;
  writeEnded.notifyAll();
  return removed;
}

base::Status Store::saveLocked() {
  if (!nextWrite) nextWrite = std::make_shared<PendingWrite>();
  const std::shared_ptr<PendingWrite> mine = nextWrite;
  while (!mine->done) {
    if (writing) {
      writeEnded.wait(mu);
      continue;
    }
    // The file is free and no write has taken this change yet: write it,
    // with every change made meanwhile by the callers waiting beside us.
    writing = true;
    nextWrite.reset();
    const std::string bytes = statejson::encode(data, logJson);
    // Whatever was waiting for the deferred write goes into this one.
    const bool wasUnsaved = std::exchange(unsaved, false);
    mu.unlock();
    auto saved = files::replaceDurably(path, bytes, kStateFileMode);
    mu.lock();
    if (!saved && wasUnsaved) unsaved = true;
    if (!saved) takeBackLocked(mine->takeBackOnFailure);
    mine->result = std::move(saved);
    mine->done = true;
    writing = false;
    writeEnded.notifyAll();
  }
  return mine->result;
}

}  // namespace store
