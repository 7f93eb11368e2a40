#include "app/app.hpp"
#include "app/executors.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/wire/json_writer.hpp"
#include "internal/base/log.hpp"
#include "internal/wire/relay_messages.hpp"
#include "internal/base/text.hpp"
#include "internal/wire/base64.hpp"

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

// The exchange's messages go out without holding up the pipeline, in the
// order they are handed over; one the relay cannot take is lost with the
// pairing, whose phone then hears nothing and tries again.
void sendPairingText(relayclient::Conn& conn, std::string_view text) {
  conn.SendAsync(relayclient::kTextMessage, base::Bytes(text.begin(), text.end()),
                 [](base::Status) {});
}

}  // namespace

void App::StartPairing(const std::string& deviceName,
                       std::function<void(base::Result<PairingInfo>)> done) {
  CancelPairing();
  auto s = openStore();
  if (!s) return done(base::fail("glimmerdock: the store is not open"));
  auto context = ctx.load();
  if (!context) return done(base::fail("glimmerdock: not started"));
  const store::Settings settings = s->Settings();
  const std::string receiverId = s->ReceiverID();

  auto made = pairing::NewSession(settings.RelayAddress, receiverId, deviceName);
  if (!made) return done(std::unexpected(made.error()));
  auto session = std::make_shared<const pairing::Session>(std::move(*made));
  auto png = session->QRPNG(320);
  if (!png) return done(std::unexpected(png.error()));
  auto linkPng = session->LinkQRPNG(320);
  if (!linkPng) return done(std::unexpected(linkPng.error()));
  PairingInfo info{wire::base64Encode(base::asBytes(*png)), session->AppURL(),
                   wire::base64Encode(base::asBytes(*linkPng))};

  const std::uint64_t generation = pairing.beginDial();
  // The dial and the room's registration run on the network thread; the
  // caller's thread is free meanwhile. Each step ends in `finish`.
  auto finish = [this, done = std::move(done)](base::Result<PairingInfo> outcome) {
    done(std::move(outcome));
    pairing.endDial();
  };
  relayclient::DialAsync(
      *context, settings.RelayAddress, {},
      [this, session, info = std::move(info), generation,
       finish = std::move(finish)](base::Result<std::shared_ptr<relayclient::Conn>> dialed) {
        if (!dialed) return finish(std::unexpected(dialed.error()));
        std::shared_ptr<relayclient::Conn> conn = std::move(*dialed);
        const std::string text =
            wire::encodeRelayMessage({.Kind = wire::RelayMessageKind::kRegisterPairing,
                                      .Room = session->Payload.PairingRoom});
        conn->SendAsync(relayclient::kTextMessage, base::Bytes(text.begin(), text.end()),
                        [this, conn, session, info, generation, finish](base::Status sent) {
                          if (!sent) {
                            conn->Close();
                            return finish(std::unexpected(sent.error()));
                          }
                          if (!beginPairing(conn, session, generation)) {
                            conn->Close();
                            return finish(base::fail("glimmerdock: pairing was cancelled"));
                          }
                          finish(info);
                        });
      });
}

bool App::beginPairing(const std::shared_ptr<relayclient::Conn>& conn,
                       const std::shared_ptr<const pairing::Session>& session,
                       std::uint64_t generation) {
  // Cancelled, or another pairing started, while this one was dialling.
  if (!pairing.install(conn, generation)) return false;
  // The exchange's messages are handled on the pipeline, as they arrive; the
  // link's exchange keeps its state between them, touched only there.
  const auto toPipeline = poster(executors, &Executors::pipeline);
  auto exchange = std::make_shared<pairing::ComputerExchange>(*session);
  const auto drain = [this, conn, session, exchange] { drainPairing(conn, session, exchange); };
  conn->Messages()->OnReady([toPipeline, drain] { toPipeline(drain); });
  toPipeline(drain);
  return true;
}

void App::CancelPairing() {
  if (auto conn = pairing.cancel()) conn->Close();
}

void App::drainPairing(const std::shared_ptr<relayclient::Conn>& conn,
                       const std::shared_ptr<const pairing::Session>& session,
                       const std::shared_ptr<pairing::ComputerExchange>& exchange) {
  executors->onPipeline.assertRunning();
  const std::shared_ptr<relayclient::FrameQueue> queue = conn->Messages();
  for (;;) {
    if (!pairing.isCurrent(conn)) return;  // cancelled, replaced or over
    bool finished = false;
    std::optional<relayclient::Frame> frame = queue->TryNext(finished);
    if (!frame) {
      if (finished) endPairing(conn, {});
      return;
    }
    PairingStep step = onPairingMessage(*frame, *conn, *session, *exchange);
    if (step.ended) return endPairing(conn, std::move(step.lastWords));
  }
}

void App::endPairing(const std::shared_ptr<relayclient::Conn>& conn, std::string lastWords) {
  pairing.release(conn);
  if (lastWords.empty()) {
    conn->Close();
    return;
  }
  // Closed once the last words are written: a close at once could drop them.
  conn->SendAsync(relayclient::kTextMessage, base::Bytes(lastWords.begin(), lastWords.end()),
                  [conn](base::Status) { conn->Close(); });
}

App::PairingStep App::onPairingMessage(const relayclient::Frame& frame, relayclient::Conn& conn,
                           const pairing::Session& session, pairing::ComputerExchange& exchange) {
  if (frame.Type != relayclient::kTextMessage) return PairingStep::goOn();
  const std::string_view text = base::asText(frame.Data);
  auto envelope = wire::readRelayMessage(text);
  if (!envelope) return PairingStep::goOn();
  if (envelope->Kind == wire::RelayMessageKind::kUnknown) {
    auto link = pairing::readLinkMessage(text);
    return link ? onLinkMessage(*link, conn, exchange) : PairingStep::goOn();
  }
  if (envelope->Kind == wire::RelayMessageKind::kError) {
    std::string code;
    wire::appendJsonString(code, envelope->Code);
    emit(BridgeEvent::kPairingError, std::move(code));
    return PairingStep::over();
  }
  if (envelope->Kind == wire::RelayMessageKind::kPeerLeft) {
    emit(BridgeEvent::kPairingPeerLeft);
    return PairingStep::over();
  }
  if (envelope->Kind == wire::RelayMessageKind::kPeerJoined) {
    emit(BridgeEvent::kPairingPeerJoined);
    return PairingStep::goOn();
  }
  if (envelope->Kind != wire::RelayMessageKind::kPairingConfirm) return PairingStep::goOn();

  // A phone that seals with the header authenticated says so; its frames are
  // then opened only that way. Any other sealing it names is one this
  // computer does not know: the ack names none, and the phone seals as
  // phones always have.
  const bool headerBound = crypto::sealingNamed(envelope->Sealing) == crypto::Sealing::kV2;
  const std::string sealing = headerBound ? std::string(crypto::kSealingV2Name) : std::string();
  return addPairedDevice(envelope->PhoneName, session.SharedSecret, sealing);
}

App::PairingStep App::onLinkMessage(const pairing::LinkMessage& message, relayclient::Conn& conn,
                        pairing::ComputerExchange& exchange) {
  // Any failure ends the pairing, so that the link is used once: a second
  // try needs a new code. The phone hears why, unless it gave up first.
  const auto fail = [&](std::string_view reason, std::string_view logged) {
    base::logLine("glimmerdock: pairing by link: " + std::string(logged));
    std::string code;
    wire::appendJsonString(code, reason);
    emit(BridgeEvent::kPairingError, std::move(code));
    if (message.Kind == pairing::LinkMessage::Kind::kFailed) return PairingStep::over();
    return PairingStep::over(pairing::encodeLinkFailed(reason));
  };
  switch (message.Kind) {
    case pairing::LinkMessage::Kind::kHello: {
      auto answer = exchange.Answer(message);
      if (!answer) return fail(pairing::kLinkCheckFailed, answer.error().message);
      sendPairingText(conn, *answer);
      return PairingStep::goOn();
    }
    case pairing::LinkMessage::Kind::kFinish: {
      auto agreed = exchange.Finish(message);
      if (!agreed) return fail(pairing::kLinkCheckFailed, "the phone's check did not match");
      return addPairedDevice(agreed->PhoneName, agreed->Secret, crypto::kSealingV2Name);
    }
    case pairing::LinkMessage::Kind::kFailed:
      return fail(pairing::kLinkCheckFailed, "the phone found this computer's answer changed");
  }
  return PairingStep::goOn();
}

App::PairingStep App::addPairedDevice(std::string_view phoneName,
                          base::ByteView secret, std::string_view sealing) {
  std::string name = trimSpace(phoneName);
  if (name.empty()) name = "iPhone";
  base::shortenAtCharBoundary(name, base::kMaxNameBytes);
  auto s = st.load();
  if (!s) return PairingStep::goOn();
  auto device = s->AddDevice(name, base::Bytes(secret.begin(), secret.end()), std::string(sealing));
  if (!device) {
    base::logLine("glimmerdock: add device: " + device.error().message);
    return PairingStep::goOn();
  }
  emit(BridgeEvent::kPairingPaired, toJson(DeviceInfo{device->ID, device->Name, device->PairedAt}));
  return PairingStep::over(wire::encodeRelayMessage(
      {.Kind = wire::RelayMessageKind::kPairingAck, .Sealing = std::string(sealing)}));
}

}  // namespace app
