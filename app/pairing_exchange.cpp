#include "app/app.hpp"
#include "app/executors.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/wire/log.hpp"

namespace app {
namespace {

// Length of the Unicode white-space character at the start (or end) of
// `text`, or 0 when there is none.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view space : kMultiByte) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leadingSpace(tail) == length) return length;
  }
  return 0;
}

std::string trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace

wire::Result<PairingInfo> App::StartPairing(const std::string& deviceName) {
  CancelPairing();
  auto s = openStore();
  if (!s) return wire::fail("glimmerdock: the store is not open");
  auto context = ctx.load();
  if (!context) return wire::fail("glimmerdock: not started");
  const store::Settings settings = s->Settings();
  const std::string receiverID = s->ReceiverID();

  auto made = pairing::NewSession(settings.RelayAddress, receiverID, deviceName);
  if (!made) return std::unexpected(made.error());
  auto session = std::make_shared<const pairing::Session>(std::move(*made));

  auto conn = relayclient::Dial(*context, settings.RelayAddress);
  if (!conn) return std::unexpected(conn.error());
  relayclient::ControlEnvelope registration;
  registration.Type = "register_pairing";
  registration.Room = session->Payload.PairingRoom;
  if (auto sent = (*conn)->SendJSON(registration); !sent) {
    (*conn)->Close();
    return std::unexpected(sent.error());
  }
  {
    std::lock_guard lock(mu);
    pairingSession = session;
    pairingConn = *conn;
  }
  // The exchange's messages are handled on the pipeline, as they arrive.
  const auto toPipeline = poster(executors, &Executors::pipeline);
  const auto drain = [this, conn = *conn, session] { drainPairing(conn, session); };
  (*conn)->Messages()->OnReady([toPipeline, drain] { toPipeline(drain); });
  toPipeline(drain);

  auto png = session->QRPNG(320);
  if (!png) {
    (*conn)->Close();
    return std::unexpected(png.error());
  }
  return PairingInfo{wire::base64Encode(wire::asBytes(*png))};
}

void App::CancelPairing() {
  std::shared_ptr<relayclient::Conn> conn;
  {
    std::lock_guard lock(mu);
    conn = std::move(pairingConn);
    pairingConn.reset();
    pairingSession.reset();
  }
  if (conn) conn->Close();
}

void App::drainPairing(const std::shared_ptr<relayclient::Conn>& conn,
                       const std::shared_ptr<const pairing::Session>& session) {
  const std::shared_ptr<relayclient::FrameQueue> queue = conn->Messages();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (pairingConn != conn) return;  // cancelled, replaced or over
    }
    bool finished = false;
    std::optional<relayclient::Frame> frame = queue->TryNext(finished);
    if (!frame) {
      if (finished) endPairing(conn);
      return;
    }
    if (!onPairingMessage(*frame, *conn, *session)) return endPairing(conn);
  }
}

void App::endPairing(const std::shared_ptr<relayclient::Conn>& conn) {
  conn->Close();
  std::lock_guard lock(mu);
  if (pairingConn == conn) {
    pairingConn.reset();
    pairingSession.reset();
  }
}

bool App::onPairingMessage(const relayclient::Frame& frame, relayclient::Conn& conn,
                           const pairing::Session& session) {
  if (frame.Type != relayclient::kTextMessage) return true;
  const std::string_view text = wire::asText(frame.Data);
  auto envelope = relayclient::readControlEnvelope(text);
  if (!envelope) return true;
  if (envelope->Type == "error") {
    std::string code;
    wire::appendJsonString(code, envelope->Code);
    emit("pairing:error", std::move(code));
    return false;
  }
  if (envelope->Type == "peer_left") {
    emit("pairing:peer_left");
    return false;
  }
  if (envelope->Type == "peer_joined") {
    emit("pairing:peer_joined");
    return true;
  }
  if (envelope->Type != "pairing_confirm") return true;

  auto confirm = relayclient::readPairingConfirm(text);
  std::string name = trimSpace(confirm ? confirm->PhoneName : std::string());
  if (name.empty()) name = "iPhone";
  auto s = st.load();
  if (!s) return true;
  auto device = s->AddDevice(name, session.SharedSecret);
  if (!device) {
    wire::logLine("glimmerdock: add device: " + device.error().message);
    return true;
  }
  relayclient::ControlEnvelope ack;
  ack.Type = "pairing_ack";
  (void)conn.SendJSON(ack);
  emit("pairing:paired", toJson(DeviceInfo{device->ID, device->Name, device->PairedAt}));
  return false;
}

}  // namespace app
