#include "app/app.hpp"
#include "app/names.hpp"

namespace app {

void App::holdPhoto(const photoframe::Header& header, wire::Bytes plaintext) {
  const std::string id = randomHex(8);
  const PendingPhotoInfo info{id, header.DeviceName, header.Filename, header.Timestamp,
                              header.OriginalSize};
  {
    std::lock_guard lock(mu);
    pending[id] = pendingEntry{header, std::move(plaintext)};
  }
  emit("photo:pending", toJson(info));
}

std::vector<PendingPhotoInfo> App::ListPendingPhotos() {
  std::lock_guard lock(mu);
  std::vector<PendingPhotoInfo> infos;
  infos.reserve(pending.size());
  for (const auto& [id, entry] : pending) {
    infos.push_back({id, entry.Header.DeviceName, entry.Header.Filename, entry.Header.Timestamp,
                     entry.Header.OriginalSize});
  }
  return infos;
}

std::optional<pendingEntry> App::takePending(const std::string& id) {
  std::lock_guard lock(mu);
  auto found = pending.find(id);
  if (found == pending.end()) return std::nullopt;
  pendingEntry entry = std::move(found->second);
  pending.erase(found);
  return entry;
}

namespace {
wire::Status notPending(const std::string& id) {
  return wire::fail("glimmerdock: no pending photo with id " + quoteText(id));
}
}  // namespace

wire::Status App::AcceptPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  if (auto saved = savePhoto(entry->Plaintext, entry->Header); !saved) {
    logTransfer(static_cast<std::int64_t>(entry->Plaintext.size()), "error", entry->Header);
    ackPhoto(entry->Header.Nonce, "error");
    return saved;
  }
  ackPhoto(entry->Header.Nonce, "received");
  return {};
}

wire::Status App::RejectPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  logTransfer(static_cast<std::int64_t>(entry->Plaintext.size()), "rejected", entry->Header);
  ackPhoto(entry->Header.Nonce, "rejected");
  return {};
}

}  // namespace app
