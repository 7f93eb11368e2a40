#include "internal/store/files.hpp"
#include "internal/store/state_json.hpp"
#include "internal/store/store.hpp"
#include "internal/wire/folders.hpp"

namespace store {

const char kDefaultRelayAddress[] = GLIMMERDOCK_DEFAULT_RELAY;

namespace {

constexpr std::string_view kStateFileName = "config.json";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kStateFileMode = 0600;
constexpr std::size_t kReceiverIDBytes = 32;

wire::Result<std::string> generateReceiverID() { return wire::randomHex(kReceiverIDBytes); }

}  // namespace

wire::Result<std::shared_ptr<Store>> Open(const std::string& folder) {
  const std::string folderPath = files::join({folder});
  auto made = wire::makeFolders(folderPath, kFolderMode);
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
  store->data = std::move(data);
  return store;
}

wire::Status Store::initFresh() {
  auto receiverID = generateReceiverID();
  if (!receiverID) return std::unexpected(receiverID.error());
  auto destination = DefaultDestinationFolder();
  if (!destination) return std::unexpected(destination.error());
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

wire::Status Store::RemoveLeftoverTemporaryFiles() {
  // Held so that none of this store's own saves is under way meanwhile.
  std::lock_guard lock(mu);
  return files::removeTemporaries(path);
}

wire::Status Store::saveLocked() {
  auto saved = files::replaceDurably(path, statejson::encode(data, logJson), kStateFileMode);
  // Whatever was waiting for the deferred write is in the file now.
  if (saved) unsaved = false;
  return saved;
}

}  // namespace store
