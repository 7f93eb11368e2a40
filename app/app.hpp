#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge_messages.hpp"
#include "app/held_spool.hpp"
#include "app/lifecycle.hpp"
#include "app/notices.hpp"
#include "app/pairing_slot.hpp"
#include "app/photo_file.hpp"
#include "app/photo_key.hpp"
#include "app/recorder.hpp"
#include "app/review_queue.hpp"
#include "app/waiting_previews.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/pairing/link.hpp"
#include "internal/pairing/session.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/preview/preview.hpp"
#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/persistent_receiver.hpp"
#include "internal/store/store.hpp"

namespace app {

// The page's view of a held photo; never carries the bytes.
struct PendingPhotoInfo {
  std::string ID;
  std::string DeviceName;
  std::string Filename;
  std::string Timestamp;
  std::int64_t OriginalSize = 0;
  std::string DeviceID;  // the paired device whose secret opened it
};

// A paired device as the page sees it: never with its secret.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  base::Time PairedAt;
};

struct PairingInfo {
  std::string QRCodePNGBase64;      // the JSON code, with the secret in it
  std::string AppURL;               // where the relay serves the phone app
  std::string LinkQRCodePNGBase64;  // a link to it that pairs in one step
};

// What the window (or the headless host) provides to the back end.
struct Host {
  // Delivers a page event; `payload` is one JSON value, or none.
  std::function<void(std::string_view event, std::optional<std::string> payload)> emit;
  // Asks the user for a folder and returns at once; `done` gets its path, or
  // "" when the user cancels, once the user has answered.
  std::function<void(std::function<void(base::Result<std::string>)> done)> chooseFolder;
};

struct Executors;

// The application object: start-up, the incoming photo pipeline, the review
// queue, pairing and the methods the page calls. Bound methods may be called
// from any thread, also before start-up has opened the store.
//
// Who runs what. Each executor is named, and nothing else starts threads:
// - network (relayclient::network()): one io_context thread for every relay
//   and pairing connection: dials, reads, writes, keep-alive, the receiver's
//   reconnect delays, and the completions of asynchronous sends (the
//   acknowledgements' and the pairing exchange's, whose failures are logged
//   there). Its handlers never wait; what may block goes on below.
// - pipeline (Executors::pipeline, a strand of the application's workers):
//   handleIncoming for each incoming frame: its decoding and decryption,
//   then the picture's write under a temporary name (or, for a photo held
//   for review, the frame's write into the spool, the review queue's entry
//   and the page's "photo:pending"); the answers to phones' photo_status
//   questions; the pairing exchange's messages. It waits when
//   kMaxUnrecordedPhotos photos wait for the recorder; the connection's
//   bounded queue then holds back the phone.
// - recorder (Executors::recorder, a strand of the same workers): each turn
//   of the Recorder: one history write for the photos that came together,
//   their final names, "log:appended" and "photo:received", and their
//   acknowledgements, handed to the network without waiting.
// - notices (PhotoNotices' worker): the notifications of saved photos and
//   of photos that wait for review.
// - the store's later writer (store::Store): the batched writes of history
//   entries that no device vouches for.
// - housekeeping: the message buffer pool's releaser (base::BufferPool)
//   gives idle buffers back; the activation listener (app/activation) hears
//   a second start of the window.
// - bridge calls (BridgeCalls' pool of two threads, app/bridge.hpp): every
//   bound method and startup, each on its own task. Accepting or rejecting a
//   waiting photo writes its history entry and picture there. A call that
//   waits for the user (the folder dialog) or the network (StartPairing's
//   dial) gives its thread back meanwhile and answers through a callback.
// - previews (Executors::previews): two threads at the lowest priority that
//   make every preview GetPhotoPreview and the window's preview address ask
//   for, and the review queue's small ones as each photo starts to wait;
//   libvips computes each on one worker of its own pool (internal/preview).
// - the UI thread (internal/shell): the window and the page; other threads
//   reach it through the shell's one dispatch.
// The pipeline's and the recorder's steps check in debug builds that they
// run on their strand (Executors::onPipeline, onRecorder).
//
// State: each piece has one owner with its own lock, which Clang's
// thread-safety analysis checks: the review queue (ReviewQueue), the photos
// on their way to the history (Recorder), the pairing under way
// (PairingSlot), start-up's progress (Lifecycle), the connection's last
// report (ConnectionStatus), the waiting photos' previews (WaitingPreviews).
// What start-up makes once is held in atomics. A lock is held only for
// memory, never across I/O, an event or a callback, and never two at once;
// the store's write lock is the one kept across file I/O, and it orders the
// state file's writes. The receiver runs until the context passed to startup
// is cancelled; destroy an App only after that.
struct App {
  explicit App(Host host);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void startup(relayclient::ContextPtr context);
  // For a process about to end: records the photos still waiting for their
  // history write, then writes the history entries the store still holds
  // back (those of frames nobody could open are written in batches).
  void flushStore();
  // Hands a frame to the pipeline, as the receiver does.
  void receive(relayclient::Frame frame);
  // Returns once every frame handed to the pipeline so far is handled, and
  // its photo, if any, recorded, named and its acknowledgement handed to the
  // network.
  void waitRecorded();

  // Which of the application's serial executors runs the calling code.
  enum class Executor { kPipeline, kRecorder, kOther };
  Executor currentExecutor() const;

  // Bound methods.
  std::string GetReceiverID();
  std::string GetDefaultDeviceName();
  bool GetConnectionStatus();
  // Where the connection to the relay stands, and why it is down.
  relayclient::RelayState GetRelayState();
  store::Settings GetSettings();
  base::Status SetSettings(const store::Settings& settings);
  // Returns at once; `done` gets the folder when the user has chosen.
  void ChooseDestinationFolder(std::function<void(base::Result<std::string>)> done);
  std::vector<DeviceInfo> ListDevices();
  // Removes the device and ends its photos waiting for review, which no
  // secret would open any more: their frames go, and the page hears
  // "photo:discarded" with each one's pending ID.
  base::Status RemoveDevice(const std::string& id);
  std::vector<store::LogEntry> ListTransferLog();
  // The saved file of the history entry `id` in the destination folder,
  // opened in the default viewer, or shown selected in the file manager
  // (internal/desktop). An entry with no saved file, or whose file is gone
  // ("NAME is no longer in FOLDER"), is an error.
  base::Status OpenPhoto(const std::string& id);
  base::Status ShowPhotoInFolder(const std::string& id);
  // The photos waiting for review, in the order they came; once start-up has
  // restored those that waited when the app last ended.
  std::vector<PendingPhotoInfo> ListPendingPhotos();
  base::Status AcceptPendingPhoto(const std::string& id);
  base::Status RejectPendingPhoto(const std::string& id);
  // A preview, at most `maxSize` pixels on its longest side, of a photo
  // waiting for review (made in memory, nothing of it on disk) or of a
  // history entry's saved file; an error for an ID it does not know, a file
  // that is gone and a photo that does not decode. Runs on the calling
  // thread, off the photo pipeline and the recorder.
  base::Result<preview::Preview> GetPhotoPreview(const std::string& id, int maxSize);
  // The same on the previews executor; `done` gets it there.
  void GetPhotoPreviewAsync(std::string id, int maxSize,
                            std::function<void(base::Result<preview::Preview>)> done);
  // Dials the relay and opens the pairing room without holding the calling
  // thread: `done` gets the QR code, or the error, on the network thread.
  void StartPairing(const std::string& deviceName,
                    std::function<void(base::Result<PairingInfo>)> done);
  void CancelPairing();

  // The bounds of the photos held for review, counted in their frames'
  // files: how many, how many bytes together, and how much the disk keeps
  // free beside them. A photo beyond them is refused. Tests lower them.
  std::size_t maxHeldPhotos = kMaxHeldPhotos;
  std::uint64_t maxHeldBytes = kMaxHeldBytes;
  std::uint64_t minFreeDiskBytes = kMinFreeDiskBytes;

 private:
  struct Opened {
    std::string DeviceID;
    base::PooledBuffer Plaintext;
  };

  // The receiver's callbacks.
  // On the pipeline: takes the frame, whose buffer the photo is decrypted in.
  void handleIncoming(relayclient::Frame frame);
  void onConnected(bool connected);
  void onRelayState(const relayclient::RelayState& state);
  // On the pipeline: a phone asks again about a photo it sent earlier
  // ("photo_status" with the nonce, which the phone may send from another
  // connection than the frame). A photo that has a final status in the
  // history is answered with it as photo_ack; nothing is said while the
  // photo waits for review or is on its way to the history (its
  // acknowledgement follows then), nor for a nonce no paired device's photo
  // carried. The question proves nothing about who asks, so it costs only a
  // look at the history in memory, and it tells only someone who knows a
  // photo's nonce how that photo ended.
  void answerStatusQuestion(base::ByteView text);

  // The photo opened with the first paired device whose secret fits, trying
  // the one named `deviceName` first; an error of kind kAuthentication when
  // no secret fits, of another kind when decryption itself failed. The photo
  // is decrypted where it lies, in `message` from byte `at` on, and `message`
  // becomes the Plaintext.
  base::Result<Opened> tryDecrypt(const std::string& deviceName, base::ByteView nonce,
                                  base::PooledBuffer& message, std::size_t at);
  // The photo opened with this device's secret alone, in the same way.
  static base::Result<Opened> decryptWith(const store::Device& device, base::ByteView nonce,
                                          base::PooledBuffer& message, std::size_t at);
  // What became of a photo seen before.
  enum class Earlier {
    kNew,          // not seen, or ended in an error: handled afresh
    kWaiting,      // waits for the user's decision
    kOnItsWay,     // its decision, or the photo itself, is on its way to the history
    kReceived,     // final in the history
    kRejected,
  };
  Earlier earlierOutcome(const PhotoKey& key);
  // Saves a photo whole, its history write included, for the user's accept.
  // A picture that cannot be written, or named, leaves an "error" entry; a
  // history write that fails leaves nothing, neither picture nor entry.
  base::Status savePhoto(base::ByteView plaintext, const photoframe::Header& header,
                         const std::string& deviceId);
  // The steps of a save: the picture written and flushed under a temporary
  // name; then, once the history write that holds its entry has succeeded,
  // the picture's final name and its announcement. A failed naming takes the
  // entry back out of the history.
  base::Result<StagedSave> stagePhoto(base::ByteView plaintext, const photoframe::Header& header,
                                      const std::string& deviceId);
  base::Status finishPhoto(StagedSave& save);
  // A named picture's history entry and announcements: "log:appended",
  // "photo:received" and the notification.
  void announceSaved(StagedSave& save, const std::string& name);
  // Takes a photo's entry back out of the history when its picture could
  // not be named.
  void takeBack(const store::LogEntry& entry);
  // The picture of `entry` got `name` rather than the one it was recorded
  // with: the entry and the history say so.
  void recordSavedName(store::LogEntry& entry, const std::string& name);
  // On the recorder: one turn's writes (Recorder::WriteTurn).
  std::vector<store::PhotoStatus> writeTurn(Recorder::Turn& turn);
  void recordUnauthenticated(std::deque<store::LogEntry>& entries);
  void logTransfer(std::int64_t size, store::PhotoStatus status, const photoframe::Header& header,
                   const std::string& deviceId);
  void logUnauthenticated(const photoframe::Header& header);
  static std::string newLogEntryId();
  static store::LogEntry newLogEntry(std::int64_t size, store::PhotoStatus status,
                                     const photoframe::Header& header, const std::string& deviceId,
                                     std::string id = newLogEntryId());
  void emitLogEntry(const store::LogEntry& entry);
  // Sends the photo's acknowledgement without waiting for the send; a
  // failure is logged when the network reports it.
  void ackPhoto(const std::string& nonce, store::PhotoStatus status);
  // Tells the phone that its photo waits for the user ("photo_held"), in
  // the same way.
  void announceHeld(const std::string& nonce);
  // Keeps `frame`, as it arrived, in the spool and puts its photo, which
  // `opened` holds decrypted, in the review queue; "error" when the frame
  // cannot be kept.
  void holdPhoto(const photoframe::Header& header, const Opened& opened, base::ByteView frame);
  // Start-up's restoring of the review queue from the spool in `dataDir`:
  // the frames of devices still paired, whose photo has no final status yet.
  std::vector<HeldFrame> restoreHeld(store::Store& s, const std::string& dataDir);
  // Makes the queue's preview of a photo that waits, in the background.
  void prepareWaitingPreview(std::string id);
  // The preview of the waiting photo `id`; nothing when no photo waits as it.
  std::optional<base::Result<preview::Preview>> waitingPhotoPreview(const std::string& id,
                                                                   int maxSize);
  // The held photo's frame read back and opened with its device's secret.
  base::Result<Opened> openHeld(const HeldFrame& entry);
  std::optional<HeldFrame> takePending(const std::string& id);
  // Drops the photos of a removed device from the review queue, with their
  // frames, and tells the page.
  void endHeldOf(const std::string& deviceId);
  // The user's decision on a taken photo has been recorded: its frame goes.
  void decided(const HeldFrame& entry);
  // On the pipeline: the pairing connection's messages that have arrived.
  void drainPairing(const std::shared_ptr<relayclient::Conn>& conn,
                    const std::shared_ptr<const pairing::Session>& session,
                    const std::shared_ptr<pairing::ComputerExchange>& exchange);
  // What a message of the pairing exchange leads to: the exchange goes on,
  // or it is over, after a last message to the phone when there is one.
  struct PairingStep {
    bool ended = false;
    std::string lastWords;
    static PairingStep goOn() { return {}; }
    static PairingStep over(std::string lastWords = {}) { return {true, std::move(lastWords)}; }
  };
  PairingStep onPairingMessage(const relayclient::Frame& frame, relayclient::Conn& conn,
                               const pairing::Session& session,
                               pairing::ComputerExchange& exchange);
  // One message of an exchange begun from the link.
  PairingStep onLinkMessage(const pairing::LinkMessage& message, relayclient::Conn& conn,
                            pairing::ComputerExchange& exchange);
  // Stores a phone that finished either exchange, tells the page, and
  // answers the phone with the last words.
  PairingStep addPairedDevice(std::string_view phoneName, base::ByteView secret,
                              std::string_view sealing);
  void endPairing(const std::shared_ptr<relayclient::Conn>& conn, std::string lastWords);
  // Makes a registered pairing connection the current one and starts
  // handling its messages; false when the pairing was cancelled or replaced
  // meanwhile.
  bool beginPairing(const std::shared_ptr<relayclient::Conn>& conn,
                    const std::shared_ptr<const pairing::Session>& session,
                    std::uint64_t generation);
  void emit(BridgeEvent event, std::optional<std::string> payload = std::nullopt);
  // The store once start-up has opened it. A call that arrives while start-up
  // is still opening it waits for that (a page loads at the same time as
  // start-up runs); without a store, after start-up or the wait, it is null.
  std::shared_ptr<store::Store> openStore();
  // The path of the history entry's saved file, which must be there.
  base::Result<std::string> savedPhotoPath(const std::string& id);

  Host host;
  // Written once by startup and read from any thread.
  std::atomic<std::shared_ptr<relayclient::Context>> ctx;
  std::atomic<std::shared_ptr<store::Store>> st;
  std::atomic<std::shared_ptr<relayclient::PersistentReceiver>> recv;
  // The frames of the photos held for review; null without a data folder.
  std::atomic<std::shared_ptr<HeldSpool>> spool;

  WaitingPreviews waitingPreviews;
  ReviewQueue reviewQueue;
  PairingSlot pairing;
  Lifecycle lifecycle;
  ConnectionStatus connection;
  // Shows the notifications of saved photos, off the photo's way.
  PhotoNotices notices;
  // Destroyed before the members above, once ~App has joined the workers.
  // The recorder posts its turns to the executors, so it is made after them.
  std::shared_ptr<Executors> executors;
  Recorder recorder;
};

// Refuses a destination folder given as a relative path.
base::Status checkDestinationFolder(const std::string& folder);

// JSON forms of the records that cross to the page.
std::string toJson(const PendingPhotoInfo& info);
std::string toJson(const DeviceInfo& info);
std::string toJson(const PairingInfo& info);
std::string toJson(const relayclient::RelayState& state);

}  // namespace app
