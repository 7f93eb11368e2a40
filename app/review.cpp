#include <algorithm>

#include "app/app.hpp"
#include "app/names.hpp"
#include "internal/store/files.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/wire/log.hpp"

namespace app {
namespace {

PendingPhotoInfo infoOf(const pendingEntry& entry) {
  return {entry.ID,        entry.Header.DeviceName,   entry.Header.Filename,
          entry.Header.Timestamp, entry.Header.OriginalSize, entry.DeviceID};
}

// How long a call waits for start-up to restore the review queue, as it
// waits for the store.
constexpr std::chrono::seconds kQueueWait{10};

}  // namespace

void App::holdPhoto(const photoframe::Header& header, const Opened& opened, wire::ByteView frame) {
  const auto size = static_cast<std::int64_t>(opened.Plaintext.size());
  auto sp = spool.load();
  // The frame is on disk, flushed, before anyone hears of the photo: the
  // phone's "held" and the page's event promise a photo that outlives the
  // process.
  wire::Result<HeldFrame> kept =
      sp ? sp->add(opened.DeviceID, header, size, frame,
                   {.maxPhotos = maxHeldPhotos,
                    .maxBytes = maxHeldBytes,
                    .minFreeBytes = minFreeDiskBytes})
         : wire::fail("there is no folder for photos waiting for review");
  if (!kept) {
    wire::logLine("glimmerdock: hold photo: " + kept.error().message);
    logTransfer(size, "error", header, opened.DeviceID);
    ackPhoto(header.Nonce, "error");
    return;
  }
  const PendingPhotoInfo info = infoOf(*kept);
  {
    std::lock_guard lock(mu);
    held.insert({kept->DeviceID, header.Nonce});
    const std::uint64_t order = kept->Order;
    pending.emplace(order, std::move(*kept));
  }
  prepareWaitingPreview(info.ID);
  // The phone hears at once that the photo waits for the user, instead of
  // guessing so from a silence.
  announceHeld(header.Nonce);
  emit("photo:pending", toJson(info));
  notices.Waiting(header.DeviceName);
}

void App::restoreHeld(store::Store& s, const std::string& dataDir) {
  auto opened = HeldSpool::open(store::files::join({dataDir, kHeldFolderName}));
  if (!opened) {
    wire::logLine("glimmerdock: held photos: " + opened.error().message);
    return;
  }
  std::shared_ptr<HeldSpool> sp = std::move(*opened);
  const std::vector<store::Device> devices = s.Devices();
  std::vector<pendingEntry> restored;
  std::set<PhotoKey> keys;
  for (const HeldFrame& frame : sp->found()) {
    // The photo of a device no longer paired can never be opened; one whose
    // decision reached the history before its frame went is decided; a
    // second frame of one photo is the same photo.
    const bool paired = std::any_of(devices.begin(), devices.end(),
                                    [&](const store::Device& d) { return d.ID == frame.DeviceID; });
    PhotoKey key{frame.DeviceID, frame.Header.Nonce};
    if (paired && !keys.contains(key) && !s.FinalStatus(key.first, key.second)) {
      keys.insert(std::move(key));
      restored.push_back(frame);
      continue;
    }
    if (auto removed = sp->remove(frame); !removed) {
      wire::logLine("glimmerdock: held photos: " + removed.error().message);
    }
  }
  // Their previews are made when the page first asks, and kept from then
  // on: making them all here would read and decrypt every waiting frame at
  // each start.
  for (const pendingEntry& entry : restored) waitingPreviews.expect(entry.ID);
  std::lock_guard lock(mu);
  for (pendingEntry& entry : restored) {
    held.insert({entry.DeviceID, entry.Header.Nonce});
    const std::uint64_t order = entry.Order;
    pending.emplace(order, std::move(entry));
  }
  spool.store(std::move(sp));
}

void App::waitQueueRestored() {
  std::unique_lock lock(mu);
  storeSettledChanged.wait_for(lock, kQueueWait, [this] { return queueSettled; });
}

std::vector<PendingPhotoInfo> App::ListPendingPhotos() {
  waitQueueRestored();
  std::lock_guard lock(mu);
  std::vector<PendingPhotoInfo> infos;
  infos.reserve(pending.size());
  for (const auto& [order, entry] : pending) infos.push_back(infoOf(entry));
  return infos;
}

std::optional<pendingEntry> App::takePending(const std::string& id) {
  waitQueueRestored();
  std::lock_guard lock(mu);
  auto found = std::find_if(pending.begin(), pending.end(),
                            [&](const auto& p) { return p.second.ID == id; });
  if (found == pending.end()) return std::nullopt;
  pendingEntry entry = std::move(found->second);
  pending.erase(found);
  PhotoKey key{entry.DeviceID, entry.Header.Nonce};
  held.erase(key);
  deciding.insert(std::move(key));
  waitingPreviews.forget(entry.ID);
  return entry;
}

void App::decided(const pendingEntry& entry) {
  // The decision is in the history (or ended in an error the phone hears
  // of), so the frame has served; a crash before it goes leaves a frame that
  // start-up removes for its final status.
  if (auto sp = spool.load()) {
    if (auto removed = sp->remove(entry); !removed) {
      wire::logLine("glimmerdock: held photos: " + removed.error().message);
    }
  }
  std::lock_guard lock(mu);
  deciding.erase({entry.DeviceID, entry.Header.Nonce});
}

wire::Result<App::Opened> App::openHeld(const pendingEntry& entry) {
  auto s = st.load();
  auto sp = spool.load();
  if (!s || !sp) return wire::fail("glimmerdock: the store is not open");
  const std::vector<store::Device> devices = s->Devices();
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const store::Device& d) { return d.ID == entry.DeviceID; });
  if (device == devices.end()) {
    return wire::fail("glimmerdock: the device that sent the photo is no longer paired");
  }
  auto frame = sp->read(entry);
  if (!frame) return std::unexpected(frame.error());
  auto decoded = photoframe::Decode(*frame);
  if (!decoded) return std::unexpected(decoded.error());
  auto nonce = wire::base64Decode(decoded->Header.Nonce);
  if (!nonce) return std::unexpected(nonce.error());
  const auto at = static_cast<std::size_t>(decoded->Ciphertext.data() - frame->data());
  return decryptWith(*device, *nonce, *frame, at);
}

void App::endHeldOf(const std::string& deviceID) {
  waitQueueRestored();
  std::vector<pendingEntry> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.DeviceID != deviceID) {
        ++it;
        continue;
      }
      held.erase({it->second.DeviceID, it->second.Header.Nonce});
      waitingPreviews.forget(it->second.ID);
      ended.push_back(std::move(it->second));
      it = pending.erase(it);
    }
  }
  auto sp = spool.load();
  for (const pendingEntry& entry : ended) {
    if (sp) {
      if (auto removed = sp->remove(entry); !removed) {
        wire::logLine("glimmerdock: held photos: " + removed.error().message);
      }
    }
    std::string payload;
    wire::appendJsonString(payload, entry.ID);
    emit("photo:discarded", std::move(payload));
  }
}

namespace {
wire::Status notPending(const std::string& id) {
  return wire::fail("glimmerdock: no pending photo with id " + quoteText(id));
}
}  // namespace

wire::Status App::AcceptPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  // The photo is decrypted again from its frame, only now that it is to be
  // saved.
  wire::Status saved;
  auto opened = openHeld(*entry);
  if (!opened) {
    wire::logLine("glimmerdock: open held photo: " + opened.error().message);
    logTransfer(entry->PhotoSize, "error", entry->Header, entry->DeviceID);
    saved = std::unexpected(opened.error());
  } else {
    saved = savePhoto(opened->Plaintext, entry->Header, entry->DeviceID);
  }
  decided(*entry);
  ackPhoto(entry->Header.Nonce, saved ? "received" : "error");
  return saved;
}

wire::Status App::RejectPendingPhoto(const std::string& id) {
  std::optional<pendingEntry> entry = takePending(id);
  if (!entry) return notPending(id);
  logTransfer(entry->PhotoSize, "rejected", entry->Header, entry->DeviceID);
  decided(*entry);
  ackPhoto(entry->Header.Nonce, "rejected");
  return {};
}

}  // namespace app
