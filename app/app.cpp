#include "app/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <iterator>

#include "app/executors.hpp"
#include "app/leftovers.hpp"
#include "app/names.hpp"
#include "app/photo_file.hpp"
#include "internal/base/folders.hpp"
#include "internal/base/log.hpp"
#include "internal/wire/json_writer.hpp"

namespace app {

App::App(Host host)
    : host(std::move(host)),
      executors(std::make_shared<Executors>()),
      recorder(
          poster(executors, &Executors::recorder),
          [this](Recorder::Turn& turn) { return writeTurn(turn); },
          [this](const std::string& nonce, store::PhotoStatus status) { ackPhoto(nonce, status); }) {}

App::~App() {
  CancelPairing();
  // The receiver hands its last callbacks to the pipeline before it stops;
  // a pairing's dial ends with the context, or within its time limit.
  lifecycle.waitReceiverStopped();
  pairing.waitDialsEnded();
  // The photos handed to the recorder are written already; it records and
  // acknowledges them before the workers end.
  executors->workers.join();
}

void App::emit(BridgeEvent event, std::optional<std::string> payload) {
  if (ctx.load() == nullptr || !host.emit) return;
  host.emit(bridgeEventName(event), std::move(payload));
}

void App::receive(relayclient::Frame frame) {
  boost::asio::post(executors->pipeline, [this, frame = std::move(frame)]() mutable {
    handleIncoming(std::move(frame));
  });
}

void App::waitRecorded() {
  // A marker through the pipeline: the frames before it have reached the
  // recorder once it runs.
  std::promise<void> drained;
  boost::asio::post(executors->pipeline, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  recorder.waitIdle();
}

App::Executor App::currentExecutor() const {
  if (executors->onPipeline.running()) return Executor::kPipeline;
  if (executors->onRecorder.running()) return Executor::kRecorder;
  return Executor::kOther;
}

namespace {
// How long a bound method waits for start-up to open the store.
constexpr std::chrono::seconds kStoreWait{10};
}  // namespace

std::shared_ptr<store::Store> App::openStore() {
  if (auto s = st.load()) return s;
  lifecycle.waitStoreSettled(kStoreWait);
  return st.load();
}

void App::startup(relayclient::ContextPtr context) {
  ctx.store(context);
  const auto giveUp = [this] {
    lifecycle.storeSettled();
    reviewQueue.restore({});
  };
  auto dataDir = store::DefaultDataDir();
  if (!dataDir) {
    base::logLine("glimmerdock: data dir: " + dataDir.error().message);
    return giveUp();
  }
  auto opened = store::Open(*dataDir);
  if (!opened) {
    base::logLine("glimmerdock: open store: " + opened.error().message);
    return giveUp();
  }
  const store::Settings settings = (*opened)->Settings();
  if (auto made = base::makeFolders(settings.DestinationFolder, 0755); !made) {
    base::logLine("glimmerdock: mkdir destination folder: " + made.error().message);
  }
  removeLeftovers(**opened, settings.DestinationFolder);
  // Calls see the store once the leftovers of the last run are dealt with.
  st.store(*opened);
  lifecycle.storeSettled();
  // The photos that waited for review when the app last ended wait again,
  // before the page's first look at the queue and before a photo comes in.
  reviewQueue.restore(restoreHeld(**opened, *dataDir));
  const std::string receiverId = (*opened)->ReceiverID();

  auto receiver = std::make_shared<relayclient::PersistentReceiver>();
  receiver->SetRelayURL(settings.RelayAddress);
  receiver->ReceiverID = receiverId;
  receiver->OnMessage = [this](relayclient::Frame frame) { handleIncoming(std::move(frame)); };
  receiver->OnConnected = [this](bool up) { onConnected(up); };
  receiver->OnState = [this](const relayclient::RelayState& state) { onRelayState(state); };
  connection.setState({.RelayAddress = settings.RelayAddress});
  recv.store(receiver);
  lifecycle.receiverStarted();
  receiver->Start(context, poster(executors, &Executors::pipeline),
                  [this] { lifecycle.receiverStopped(); });
}

void App::flushStore() {
  waitRecorded();
  auto s = st.load();
  if (!s) return;
  if (auto flushed = s->Flush(); !flushed) {
    base::logLine("glimmerdock: append log entry: " + flushed.error().message);
  }
}

void App::onConnected(bool up) {
  connection.setConnected(up);
  emit(BridgeEvent::kRelayStatus, up ? "true" : "false");
}

bool App::GetConnectionStatus() { return connection.connected(); }

void App::onRelayState(const relayclient::RelayState& state) {
  connection.setState(state);
  emit(BridgeEvent::kRelayState, toJson(state));
}

relayclient::RelayState App::GetRelayState() {
  if (!openStore()) return {};
  return connection.state();
}

std::string App::GetReceiverID() {
  auto s = openStore();
  return s ? s->ReceiverID() : std::string();
}

std::string App::GetDefaultDeviceName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "My Computer";
  return name;
}

store::Settings App::GetSettings() {
  auto s = openStore();
  return s ? s->Settings() : store::Settings{};
}

namespace {
base::Status storeNotOpen() { return base::fail("glimmerdock: the store is not open"); }
}  // namespace

base::Status checkDestinationFolder(const std::string& folder) {
  // A relative folder would be taken from wherever the process happens to
  // run. The empty folder is left to mkdir's own error.
  if (!folder.empty() && folder.front() != '/') {
    return base::fail("glimmerdock: the destination folder must be an absolute path, not " +
                      quoteText(folder));
  }
  return {};
}

base::Status App::SetSettings(const store::Settings& settings) {
  auto s = openStore();
  if (!s) return storeNotOpen();
  if (auto absolute = checkDestinationFolder(settings.DestinationFolder); !absolute) {
    return absolute;
  }
  if (auto made = base::makeFolders(settings.DestinationFolder, 0755); !made) return made;
  const bool relayChanged = s->Settings().RelayAddress != settings.RelayAddress;
  if (auto saved = s->SetSettings(settings); !saved) return saved;
  if (!relayChanged) return {};
  // A pairing under way shows a code that names the old relay.
  CancelPairing();
  if (auto receiver = recv.load()) receiver->SetRelayURL(settings.RelayAddress);
  return {};
}

void App::ChooseDestinationFolder(std::function<void(base::Result<std::string>)> done) {
  if (!host.chooseFolder) return done(std::string());
  host.chooseFolder(std::move(done));
}

std::vector<DeviceInfo> App::ListDevices() {
  std::vector<DeviceInfo> infos;
  auto s = openStore();
  if (!s) return infos;
  for (const store::Device& device : s->Devices()) {
    infos.push_back({device.ID, device.Name, device.PairedAt});
  }
  return infos;
}

base::Status App::RemoveDevice(const std::string& id) {
  auto s = openStore();
  if (!s) return storeNotOpen();
  // The device is gone from memory even when the write fails, and with it
  // the secret its waiting photos need.
  auto removed = s->RemoveDevice(id);
  endHeldOf(id);
  return removed;
}

std::vector<store::LogEntry> App::ListTransferLog() {
  auto s = openStore();
  return s ? s->Log() : std::vector<store::LogEntry>{};
}

std::string toJson(const PendingPhotoInfo& info) {
  wire::JsonWriter json;
  json.beginObject()
      .key("id")
      .string(info.ID)
      .key("deviceName")
      .string(info.DeviceName)
      .key("filename")
      .string(info.Filename)
      .key("timestamp")
      .string(info.Timestamp)
      .key("originalSize")
      .integer(info.OriginalSize)
      .key("deviceId")
      .string(info.DeviceID)
      .endObject();
  return json.take();
}

std::string toJson(const DeviceInfo& info) {
  wire::JsonWriter json;
  json.beginObject()
      .key("id")
      .string(info.ID)
      .key("name")
      .string(info.Name)
      .key("pairedAt")
      .string(base::formatRfc3339(info.PairedAt))
      .endObject();
  return json.take();
}

std::string toJson(const relayclient::RelayState& state) {
  wire::JsonWriter json;
  json.beginObject()
      .key("connected")
      .boolean(state.Connected)
      .key("relayAddress")
      .string(state.RelayAddress)
      .key("error")
      .string(state.Error)
      .key("retryInSeconds")
      .integer(state.RetryInSeconds)
      .endObject();
  return json.take();
}

std::string toJson(const PairingInfo& info) {
  wire::JsonWriter json;
  json.beginObject()
      .key("qrCodePngBase64")
      .string(info.QRCodePNGBase64)
      .key("appUrl")
      .string(info.AppURL)
      .key("linkQrCodePngBase64")
      .string(info.LinkQRCodePNGBase64)
      .endObject();
  return json.take();
}

}  // namespace app
