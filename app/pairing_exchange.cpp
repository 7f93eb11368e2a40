#include "app/app.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/wire/log.hpp"
#include "internal/wire/relay_messages.hpp"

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
  if (auto sent = (*conn)->SendJSON(
          {.Kind = wire::RelayMessageKind::kRegisterPairing, .Room = session->Payload.PairingRoom});
      !sent) {
    (*conn)->Close();
    return std::unexpected(sent.error());
  }
  {
    std::lock_guard lock(mu);
    pairingSession = session;
    pairingConn = *conn;
  }
  startTask([this, conn = *conn, session] { runPairingConn(conn, session); });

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

void App::runPairingConn(std::shared_ptr<relayclient::Conn> conn,
                         std::shared_ptr<const pairing::Session> session) {
  struct CleanUp {
    App& app;
    const std::shared_ptr<relayclient::Conn>& conn;
    ~CleanUp() {
      conn->Close();
      std::lock_guard lock(app.mu);
      if (app.pairingConn == conn) {
        app.pairingConn.reset();
        app.pairingSession.reset();
      }
    }
  } cleanUp{*this, conn};

  auto queue = conn->Messages();
  while (std::optional<relayclient::Frame> frame = queue->Next()) {
    if (frame->Type != relayclient::kTextMessage) continue;
    const std::string_view text = wire::asText(frame->Data);
    auto envelope = wire::readRelayMessage(text);
    if (!envelope) continue;
    if (envelope->Kind == wire::RelayMessageKind::kError) {
      std::string code;
      wire::appendJsonString(code, envelope->Code);
      emit("pairing:error", std::move(code));
      return;
    }
    if (envelope->Kind == wire::RelayMessageKind::kPeerLeft) {
      emit("pairing:peer_left");
      return;
    }
    if (envelope->Kind == wire::RelayMessageKind::kPeerJoined) {
      emit("pairing:peer_joined");
      continue;
    }
    if (envelope->Kind != wire::RelayMessageKind::kPairingConfirm) continue;

    std::string name = trimSpace(envelope->PhoneName);
    if (name.empty()) name = "iPhone";
    auto s = st.load();
    if (!s) continue;
    auto device = s->AddDevice(name, session->SharedSecret);
    if (!device) {
      wire::logLine("glimmerdock: add device: " + device.error().message);
      continue;
    }
    (void)conn->SendJSON({.Kind = wire::RelayMessageKind::kPairingAck});
    emit("pairing:paired", toJson(DeviceInfo{device->ID, device->Name, device->PairedAt}));
    return;
  }
}

}  // namespace app
