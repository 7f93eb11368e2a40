#include <algorithm>

#include "app/app.hpp"
#include "app/executors.hpp"
#include "app/names.hpp"
#include "internal/store/files.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/base/log.hpp"
#include "internal/wire/base64.hpp"

namespace app {
namespace {

PendingPhotoInfo infoOf(const HeldFrame& entry) {
  return {entry.ID,        entry.Header.DeviceName,   entry.Header.Filename,
          entry.Header.Timestamp, entry.Header.OriginalSize, entry.DeviceID};
}

}  // namespace

void App::holdPhoto(const photoframe::Header& header, const Opened& opened, base::ByteView frame) {
  executors->onPipeline.assertRunning();
  const auto size = static_cast<std::int64_t>(opened.Plaintext.size());
  auto sp = spool.load();
  // The frame is on disk, flushed, before anyone hears of the photo: the
  // phone's "held" and the page's event promise a photo that outlives the
  // process.
  base::Result<HeldFrame> kept =
      sp ? sp->add(opened.DeviceID, header, size, frame,
                   {.maxPhotos = maxHeldPhotos,
                    .maxBytes = maxHeldBytes,
                    .minFreeBytes = minFreeDiskBytes})
         : base::fail("there is no folder for photos waiting for review");
  if (!kept) {
    base::logLine("glimmerdock: hold photo: " + kept.error().message);
    logTransfer(size, store::PhotoStatus::kError, header, opened.DeviceID);
    ackPhoto(header.Nonce, store::PhotoStatus::kError);
    return;
  }
  const PendingPhotoInfo info = infoOf(*kept);
  reviewQueue.add(std::move(*kept));
  prepareWaitingPreview(info.ID);
  // The phone hears at once that the photo waits for the user, instead of
  // guessing so from a silence.
  announceHeld(header.Nonce);
  emit(BridgeEvent::kPhotoPending, toJson(info));
  notices.waiting(header.DeviceName);
}

std::vector<HeldFrame> App::restoreHeld(store::Store& s, const std::string& dataDir) {
  auto opened = HeldSpool::open(store::files::join({dataDir, kHeldFolderName}));
  if (!opened) {
    base::logLine("glimmerdock: held photos: " + opened.error().message);
    return {};
  }
  std::shared_ptr<HeldSpool> sp = std::move(*opened);
  const std::vector<store::Device> devices = s.Devices();
  std::vector<HeldFrame> restored;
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
      base::logLine("glimmerdock: held photos: " + removed.error().message);
    }
  }
  // Their previews are made when the page first asks, and kept from then
  // on: making them all here would read and decrypt every waiting frame at
  // each start.
  for (const HeldFrame& entry : restored) waitingPreviews.expect(entry.ID);
  spool.store(std::move(sp));
  return restored;
}

std::vector<PendingPhotoInfo> App::ListPendingPhotos() {
  std::vector<PendingPhotoInfo> infos;
  for (const HeldFrame& entry : reviewQueue.list()) infos.push_back(infoOf(entry));
  return infos;
}

std::optional<HeldFrame> App::takePending(const std::string& id) {
  std::optional<HeldFrame> entry = reviewQueue.take(id);
  if (entry) waitingPreviews.forget(entry->ID);
  return entry;
}

void App::decided(const HeldFrame& entry) {
  // The decision is in the history (or ended in an error the phone hears
  // of), so the frame has served; a crash before it goes leaves a frame that
  // start-up removes for its final status.
  if (auto sp = spool.load()) {
    if (auto removed = sp->remove(entry); !removed) {
      base::logLine("glimmerdock: held photos: " + removed.error().message);
    }
  }
  reviewQueue.decided({entry.DeviceID, entry.Header.Nonce});
}

base::Result<App::Opened> App::openHeld(const HeldFrame& entry) {
  auto s = st.load();
  auto sp = spool.load();
  if (!s || !sp) return base::fail("glimmerdock: the store is not open");
  const std::vector<store::Device> devices = s->Devices();
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const store::Device& d) { return d.ID == entry.DeviceID; });
  if (device == devices.end()) {
    return base::fail("glimmerdock: the device that sent the photo is no longer paired");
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

void App::endHeldOf(const std::string& deviceId) {
  const std::vector<HeldFrame> ended = reviewQueue.takeAllOf(deviceId);
  auto sp = spool.load();
  for (const HeldFrame& entry : ended) {
    waitingPreviews.forget(entry.ID);
    if (sp) {
      if (auto removed = sp->remove(entry); !removed) {
        base::logLine("glimmerdock: held photos: " + removed.error().message);
      }
    }
    std::string payload;
    wire::appendJsonString(payload, entry.ID);
    emit(BridgeEvent::kPhotoDiscarded, std::move(payload));
  }
}

namespace {
base::Status notPending(const std::string& id) {
  return base::fail("glimmerdock: no pending photo with id " + quoteText(id));
}
}  // namespace

base::Status App::AcceptPendingPhoto(const std::string& id) {
  std::optional<HeldFrame> entry = takePending(id);
  if (!entry) return notPending(id);
  // The photo is decrypted again from its frame, only now that it is to be
  // saved.
  base::Status saved;
  auto opened = openHeld(*entry);
  if (!opened) {
    base::logLine("glimmerdock: open held photo: " + opened.error().message);
    logTransfer(entry->PhotoSize, store::PhotoStatus::kError, entry->Header, entry->DeviceID);
    saved = std::unexpected(opened.error());
  } else {
    saved = savePhoto(opened->Plaintext, entry->Header, entry->DeviceID);
  }
  decided(*entry);
  ackPhoto(entry->Header.Nonce, saved ? store::PhotoStatus::kReceived : store::PhotoStatus::kError);
  return saved;
}

base::Status App::RejectPendingPhoto(const std::string& id) {
  std::optional<HeldFrame> entry = takePending(id);
  if (!entry) return notPending(id);
  logTransfer(entry->PhotoSize, store::PhotoStatus::kRejected, entry->Header, entry->DeviceID);
  decided(*entry);
  ackPhoto(entry->Header.Nonce, store::PhotoStatus::kRejected);
  return {};
}

}  // namespace app
