#include "app/app.hpp"
#include "app/names.hpp"
#include "internal/wire/log.hpp"

namespace app {

void App::holdPhoto(const photoframe::Header& header, Opened opened) {
  const std::size_t size = opened.Plaintext.size();
  const std::string id = randomHex(8).value_or(std::string(kNoRandomHex));
  const PendingPhotoInfo info{id, header.DeviceName, header.Filename, header.Timestamp,
                              header.OriginalSize};
  bool full = false;
  {
    std::lock_guard lock(mu);
    full = size > maxHeldBytes - std::min(pendingBytes, maxHeldBytes);
    if (!full) {
      pendingBytes += size;
      held.insert({opened.DeviceID, header.Nonce});
      pending[id] = pendingEntry{header, std::move(opened.Plaintext), opened.DeviceID};
    }
  }
  if (full) {
    wire::logLine("glimmerdock: hold photo: the photos waiting for review fill their memory");
    logTransfer(static_cast<std::int64_t>(size), "error", header, opened.DeviceID);
    ackPhoto(header.Nonce, "error");
    return;
  }
  // The phone hears at once that the photo waits for the user, instead of
  // guessing so from a silence.
  announceHeld(header.Nonce);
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
  pendingBytes -= entry.Plaintext.size();
  PhotoKey key{entry.DeviceID, entry.Header.Nonce};
  held.erase(key);
  deciding.insert(std::move(key));
  return entry;
}

void App::decided(const pendingEntry& entry) {
  std::lock_guard lock(mu);
  deciding.erase({entry.DeviceID, entry.Header.Nonce});
}

namespace {
wire::Status notPending(const std::string& id) {
  return wire::fail("glimmerdock: no pending photo with id " + quoteText(id));
}
}  // namespace

wire::Status App::AcceptPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  auto saved = savePhoto(entry->Plaintext, entry->Header, entry->DeviceID);
  decided(*entry);
  ackPhoto(entry->Header.Nonce, saved ? "received" : "error");
  return saved;
}

wire::Status App::RejectPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  logTransfer(static_cast<std::int64_t>(entry->Plaintext.size()), "rejected", entry->Header,
              entry->DeviceID);
  decided(*entry);
  ackPhoto(entry->Header.Nonce, "rejected");
  return {};
}

}  // namespace app
