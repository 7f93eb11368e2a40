#include "app/app.hpp"

#include <map>
#include <optional>

#include "app/executors.hpp"
#include "app/names.hpp"
#include "app/photo_file.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/base/folders.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/base/log.hpp"
#include "internal/wire/base64.hpp"
#include "internal/wire/relay_messages.hpp"

namespace app {

void App::handleIncoming(relayclient::Frame frame) {
  executors->onPipeline.assertRunning();
  if (frame.Type == relayclient::kTextMessage) {
    answerStatusQuestion(frame.Data.bytes());
    return;
  }
  if (frame.Type != relayclient::kBinaryMessage) return;
  auto decoded = photoframe::Decode(frame.Data);
  if (!decoded) {
    base::logLine("glimmerdock: decode frame: " + decoded.error().message);
    return;
  }
  const photoframe::Header& header = decoded->Header;
  auto nonce = wire::base64Decode(header.Nonce);
  if (!nonce) {
    base::logLine("glimmerdock: decode nonce: " + nonce.error().message);
    return;
  }
  const std::size_t ciphertextAt =
      static_cast<std::size_t>(decoded->Ciphertext.data() - frame.Data.data());
  auto s = st.load();
  const bool review = s && s->Settings().ConfirmMode == store::kConfirmManual;
  // A photo held for review is kept as its frame arrived, so that frame is
  // opened in a copy of it, which goes once the photo is held.
  base::PooledBuffer copied;
  if (review) {
    auto copy = base::PooledBuffer::copyOf(frame.Data);
    if (!copy) {
      base::logLine("glimmerdock: hold photo: " + copy.error().message);
      ackPhoto(header.Nonce, store::PhotoStatus::kError);
      return;
    }
    copied = std::move(*copy);
  }
  base::Result<Opened> opened =
      tryDecrypt(header.DeviceName, *nonce, review ? copied : frame.Data, ciphertextAt);
  if (!opened) {
    // A fault of the crypto library is no verdict on the photo: its phone
    // hears "error" and may send it again.
    const bool fault = opened.error().kind != base::ErrorKind::kAuthentication;
    base::logLine(fault ? "glimmerdock: decrypt photo: " + opened.error().message
                        : "glimmerdock: no paired device could decrypt an incoming photo");
    logUnauthenticated(header);
    if (fault) ackPhoto(header.Nonce, store::PhotoStatus::kError);
    return;
  }
  // A photo is handled once. A copy of one already decided gets the same
  // answer again (its phone may have missed the first); a copy of one that
  // waits for the user waits with it, and its phone hears so again.
  switch (earlierOutcome({opened->DeviceID, header.Nonce})) {
    case Earlier::kNew:
      break;
    case Earlier::kWaiting:
      return announceHeld(header.Nonce);
    case Earlier::kOnItsWay:
      return;
    case Earlier::kReceived:
      return ackPhoto(header.Nonce, store::PhotoStatus::kReceived);
    case Earlier::kRejected:
      return ackPhoto(header.Nonce, store::PhotoStatus::kRejected);
  }
  if (review) {
    holdPhoto(header, *opened, frame.Data);
    return;
  }
  auto staged = stagePhoto(opened->Plaintext, header, opened->DeviceID);
  if (!staged) {
    base::logLine("glimmerdock: save photo: " + staged.error().message);
    logTransfer(static_cast<std::int64_t>(opened->Plaintext.size()), store::PhotoStatus::kError,
                header, opened->DeviceID);
    ackPhoto(header.Nonce, store::PhotoStatus::kError);
    return;
  }
  // The history write, the final name and the acknowledgement follow on the
  // recorder's turn, so that the next photo is read and written meanwhile
  // and photos that come together share one history write.
  recorder.add(std::move(*staged));
}

base::Result<App::Opened> App::tryDecrypt(const std::string& deviceName, base::ByteView nonce,
                                          base::PooledBuffer& message, std::size_t at) {
  const auto noDeviceFits = [] {
    return base::fail(base::ErrorKind::kAuthentication, "no paired device could decrypt the photo");
  };
  auto s = st.load();
  if (!s) return noDeviceFits();
  const std::vector<store::Device> devices = s->Devices();
  // Only the right secret authenticates a photo, so the order of trying does
  // not change the result; trying the device that carries the header's name
  // first spares the key derivations of every other device, and the pass
  // that puts the ciphertext back after each wrong secret.
  std::vector<const store::Device*> order;
  order.reserve(devices.size());
  for (const store::Device& device : devices) {
    if (device.Name == deviceName) order.push_back(&device);
  }
  for (const store::Device& device : devices) {
    if (device.Name != deviceName) order.push_back(&device);
  }
  for (const store::Device* device : order) {
    auto opened = decryptWith(*device, nonce, message, at);
    if (opened) return opened;
    // A wrong secret: the next may fit. A nonce of the wrong length, or an
    // empty photo: every secret refuses it alike. Anything else is a fault
    // that says nothing about this secret or the rest, so the search ends
    // with it.
    if (opened.error().kind == base::ErrorKind::kAuthentication) continue;
    if (opened.error().kind == base::ErrorKind::kSyntax) return noDeviceFits();
    return opened;
  }
  return noDeviceFits();
}

base::Result<App::Opened> App::decryptWith(const store::Device& device, base::ByteView nonce,
                                           base::PooledBuffer& message, std::size_t at) {
  // The frame's header, length prefix included, as it arrived: a device
  // that seals with it authenticated has its photos opened only with it.
  const base::ByteView header = message.bytes().first(at);
  const crypto::SealedWith with{crypto::sealingNamed(device.Sealing), header};
  auto size = crypto::DecryptInPlace(device.SharedSecret, nonce, message.bytes().subspan(at), with);
  if (!size) return std::unexpected(size.error());
  // An empty photo is treated like one that nobody could decrypt.
  if (*size == 0) return base::fail(base::ErrorKind::kSyntax, "the photo is empty");
  message.consume(at);
  (void)message.resize(*size);  // shrinks: never fails
  return Opened{device.ID, std::move(message)};
}

App::Earlier App::earlierOutcome(const PhotoKey& key) {
  // Checked before the history: a decision leaves the review queue, and a
  // photo the recorder, only once it is in the history.
  switch (reviewQueue.standing(key)) {
    case ReviewQueue::Standing::kWaiting:
      return Earlier::kWaiting;
    case ReviewQueue::Standing::kDeciding:
      return Earlier::kOnItsWay;
    case ReviewQueue::Standing::kNone:
      break;
  }
  // A copy of a photo on its way to the history is answered with it.
  if (recorder.countCopy(key)) return Earlier::kOnItsWay;
  auto s = st.load();
  if (!s) return Earlier::kNew;
  auto status = s->FinalStatus(key.first, key.second);
  if (!status) return Earlier::kNew;
  return *status == store::PhotoStatus::kRejected ? Earlier::kRejected : Earlier::kReceived;
}

base::Status App::savePhoto(base::ByteView plaintext, const photoframe::Header& header,
                            const std::string& deviceId) {
  const auto size = static_cast<std::int64_t>(plaintext.size());
  auto staged = stagePhoto(plaintext, header, deviceId);
  if (!staged) {
    logTransfer(size, store::PhotoStatus::kError, header, deviceId);
    return std::unexpected(staged.error());
  }
  if (auto recorded = st.load()->RecordLogEntries({staged->Entry}); !recorded) {
    // Nothing of the photo stays: the store has taken its entry back, and
    // the staged picture goes with `staged`.
    base::logLine("glimmerdock: append log entry: " + recorded.error().message);
    return std::unexpected(recorded.error());
  }
  auto finished = finishPhoto(*staged);
  if (!finished) logTransfer(size, store::PhotoStatus::kError, header, deviceId);
  return finished;
}

base::Result<StagedSave> App::stagePhoto(base::ByteView plaintext,
                                              const photoframe::Header& header,
                                              const std::string& deviceId) {
  auto s = st.load();
  if (!s) return base::fail("glimmerdock: the store is not open");
  const std::string folder = s->Settings().DestinationFolder;
  if (auto absolute = checkDestinationFolder(folder); !absolute) {
    return std::unexpected(absolute.error());
  }
  if (auto made = base::makeFolders(folder, 0755); !made) return std::unexpected(made.error());

  store::LogEntry entry =
      newLogEntry(static_cast<std::int64_t>(plaintext.size()), store::PhotoStatus::kReceived, header,
                  deviceId);
  auto staged = stagePhotoFile(folder, entry.ID, plaintext);
  if (!staged) return std::unexpected(staged.error());
  // The entry names the picture before it has that name: a crash between the
  // history write and the rename is finished under the same name.
  entry.SavedName = staged->proposeName(header.DeviceName);
  return StagedSave{std::move(entry), header, std::move(*staged)};
}

base::Status App::finishPhoto(StagedSave& save) {
  // The history entry is the photo's point of no return: from then on a copy
  // sent again is answered from it, and a crash before the picture has its
  // final name is completed at the next start (the staged picture carries the
  // entry's ID).
  auto name = save.Picture.commit(save.Header.DeviceName, save.Entry.SavedName);
  if (!name) {
    takeBack(save.Entry);
    return std::unexpected(name.error());
  }
  announceSaved(save, *name);
  return {};
}

void App::takeBack(const store::LogEntry& entry) {
  if (auto s = st.load()) {
    if (auto removed = s->RemoveLogEntry(entry.ID); !removed) {
      base::logLine("glimmerdock: append log entry: " + removed.error().message);
    }
  }
}

void App::announceSaved(StagedSave& save, const std::string& name) {
  if (name != save.Entry.SavedName) recordSavedName(save.Entry, name);
  emitLogEntry(save.Entry);
  std::string payload;
  wire::appendJsonString(payload, name);
  emit(BridgeEvent::kPhotoReceived, std::move(payload));
  notices.received(save.Header.DeviceName);
}

void App::recordSavedName(store::LogEntry& entry, const std::string& name) {
  // Another file took the proposed name meanwhile. The picture is saved
  // either way; a failed write leaves the entry naming the other file until
  // the next write carries the change.
  entry.SavedName = name;
  if (auto s = st.load()) {
    if (auto set = s->SetSavedName(entry.ID, name); !set) {
      base::logLine("glimmerdock: append log entry: " + set.error().message);
    }
  }
}

std::vector<store::PhotoStatus> App::writeTurn(Recorder::Turn& turn) {
  executors->onRecorder.assertRunning();
  // Each picture is on disk under its temporary name already; one history
  // write holds the entries of all, and only then are they named, their
  // folder flushed once for all, and they are announced and acknowledged. A
  // photo counts as received only with its entry on disk: when the write
  // fails, the store has taken the entries back, the pictures never get
  // their final names, and every photo hears "error", so that a copy sent
  // again is handled afresh.
  std::vector<store::PhotoStatus> statuses(turn.photos.size(), store::PhotoStatus::kError);
  if (!turn.photos.empty()) {
    std::vector<store::LogEntry> entries;
    entries.reserve(turn.photos.size());
    for (const StagedSave& save : turn.photos) entries.push_back(save.Entry);
    auto recorded = st.load()->RecordLogEntries(std::move(entries));
    if (!recorded) base::logLine("glimmerdock: append log entry: " + recorded.error().message);
    const auto failed = [&](StagedSave& save, const base::Error& error) {
      takeBack(save.Entry);
      base::logLine("glimmerdock: save photo: " + error.message);
      logTransfer(save.Entry.Size, store::PhotoStatus::kError, save.Header, save.Entry.DeviceID);
    };
    std::vector<std::optional<std::string>> names(turn.photos.size());
    for (std::size_t i = 0; i < turn.photos.size(); ++i) {
      StagedSave& save = turn.photos[i];
      if (!recorded) {
        save.Picture.discard();
        continue;
      }
      auto name = save.Picture.rename(save.Header.DeviceName, save.Entry.SavedName);
      if (!name) {
        failed(save, name.error());
        continue;
      }
      names[i] = std::move(*name);
    }
    // One flush for each folder that got names, which makes them all survive
    // a power cut; a photo counts as saved only after it.
    std::map<std::string, base::Status> flushed;
    for (std::size_t i = 0; i < turn.photos.size(); ++i) {
      if (!names[i]) continue;
      const StagedPhoto& picture = turn.photos[i].Picture;
      auto folder = flushed.find(picture.folder());
      if (folder == flushed.end()) {
        folder = flushed.emplace(picture.folder(), picture.flushFolder()).first;
      }
      if (!folder->second) {
        failed(turn.photos[i], folder->second.error());
        continue;
      }
      announceSaved(turn.photos[i], *names[i]);
      statuses[i] = store::PhotoStatus::kReceived;
    }
  }
  recordUnauthenticated(turn.unopened);
  return statuses;
}

std::string App::newLogEntryId() { return randomHex(8).value_or(std::string(kNoRandomHex)); }

store::LogEntry App::newLogEntry(std::int64_t size, store::PhotoStatus status,
                                 const photoframe::Header& header, const std::string& deviceId,
                                 std::string id) {
  return {.ID = std::move(id),
          .DeviceName = header.DeviceName,
          .Filename = header.Filename,
          .Size = size,
          .ReceivedAt = base::Time::now(),
          .Status = std::string(store::photoStatusText(status)),
          .DeviceID = deviceId,
          .Nonce = deviceId.empty() ? std::string() : header.Nonce};
}

void App::logTransfer(std::int64_t size, store::PhotoStatus status,
                      const photoframe::Header& header, const std::string& deviceId) {
  auto s = st.load();
  if (!s) return;
  const store::LogEntry entry = newLogEntry(size, status, header, deviceId);
  if (auto appended = s->AppendLogEntry(entry); !appended) {
    base::logLine("glimmerdock: append log entry: " + appended.error().message);
    return;
  }
  emitLogEntry(entry);
}

void App::logUnauthenticated(const photoframe::Header& header) {
  // No device vouches for this frame, so its entry carries no device or
  // nonce: it can neither stand for a real photo nor block one. It gets its
  // ID on the recorder, and only if it is still among the newest.
  recorder.addUnopened(newLogEntry(header.OriginalSize, store::PhotoStatus::kError, header, "", ""));
}

void App::recordUnauthenticated(std::deque<store::LogEntry>& entries) {
  if (entries.empty()) return;
  auto s = st.load();
  if (!s) return;
  for (store::LogEntry& entry : entries) entry.ID = newLogEntryId();
  s->AppendUnauthenticatedLogEntries({entries.begin(), entries.end()});
  for (const store::LogEntry& entry : entries) emitLogEntry(entry);
}

void App::emitLogEntry(const store::LogEntry& entry) {
  wire::JsonWriter json;
  store::writeJson(json, entry);
  emit(BridgeEvent::kLogAppended, json.take());
}

void App::announceHeld(const std::string& nonce) {
  auto receiver = recv.load();
  if (!receiver) return;
  const std::string held =
      wire::encodeRelayMessage({.Kind = wire::RelayMessageKind::kPhotoHeld, .Nonce = nonce});
  // Not waited for: the pipeline goes on with the next photo meanwhile. It
  // still leaves before the photo's acknowledgement, which is sent later on
  // the same connection.
  receiver->SendAsync(relayclient::kTextMessage, base::Bytes(held.begin(), held.end()),
                      [](base::Status sent) {
                        if (!sent) base::logLine("glimmerdock: send held: " + sent.error().message);
                      });
}

void App::ackPhoto(const std::string& nonce, store::PhotoStatus status) {
  auto receiver = recv.load();
  if (!receiver) return;
  const std::string ack =
      wire::encodeRelayMessage({.Kind = wire::RelayMessageKind::kPhotoAck,
                                .Nonce = nonce,
                                .Status = std::string(store::photoStatusText(status))});
  // Not waited for: a relay that reads slowly holds up no photo. The
  // connection sends its messages in the order they were handed to it.
  receiver->SendAsync(relayclient::kTextMessage, base::Bytes(ack.begin(), ack.end()),
                      [](base::Status sent) {
                        if (!sent) base::logLine("glimmerdock: send ack: " + sent.error().message);
                      });
}

}  // namespace app
