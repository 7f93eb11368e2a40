// Reading a WebSocket session's messages: text collected whole for the hub,
// anything nobody takes thrown away. Compiled in websocket_session.cpp.

namespace relay {

template <class Derived>
void WebSocketSession<Derived>::readNext() {
  if (ended_) return;
  reading_ = Reading::kStart;
  readPending_ = true;
  // Empty, but not null: Beast's UTF-8 check does pointer arithmetic on it.
  static std::uint8_t nothing;
  derived().ws().async_read_some(net::mutable_buffer(&nothing, 0),
                                 beast::bind_front_handler(&WebSocketSession::onStart, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onStart(beast::error_code ec, std::size_t) {
  if (!readCompleted(ec, true)) return;
  auto& ws = derived().ws();
  const bool binary = ws.got_binary();
  frameDone_ = ws.is_message_done();
  if (closing_ || (binary && role != Role::kSender)) {
    // After a close the close handshake still needs reading; what comes is
    // thrown away. A binary message from anyone but a sender is refused
    // once it has been read (and thrown away): one above the size limit is
    // refused for its size, as Beast sees it.
    refuseWhenRead_ = !closing_;
    if (frameDone_) {
      if (std::exchange(refuseWhenRead_, false)) hub_.onBinaryStart(self());
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  if (binary) {
    startFrame();
    return;
  }
  reading_ = Reading::kCollect;
  collected_ = Held();
  if (frameDone_) {
    onCollect({}, 0);
    return;
  }
  collectingSince_ = Clock::now();
  armTimer();
  readCollect();
}

template <class Derived>
void WebSocketSession<Derived>::readCollect() {
  if (collected_.room() == 0) {
    const std::size_t capacity = collected_.capacity();
    const bool pairing = role == Role::kPairingDesktop || role == Role::kPairingPhone;
    const std::size_t limit = pairing ? kPairingTextMax : kControlTextMax;
    if (capacity >= limit) {
      refuseAndDiscard(Refusal::kTooBig, "text message too big");
      return;
    }
    const std::size_t larger = std::min(std::max(kCollectStart, 2 * capacity), limit);
    if (!hub_.budget().take(larger - capacity, capacity, share_.get())) {
      refuseAndDiscard(Refusal::kBudget);
      return;
    }
    if (!collected_) {
      collected_ = Held(hub_.budget(), larger, true, share_);
    } else {
      collected_.enlarge(larger);
    }
  }
  readPending_ = true;
  derived().ws().async_read_some(
      net::buffer(collected_.data() + collected_.size(), collected_.room()),
      beast::bind_front_handler(&WebSocketSession::onCollect, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onCollect(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  collected_.grew(bytes);
  const bool done = derived().ws().is_message_done();
  if (closing_) {
    // Closed while the message was still coming (too slow, say).
    collected_.release();
    if (done) {
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  if (!done) {
    readCollect();
    return;
  }
  reading_ = Reading::kNothing;
  if (!collected_) collected_ = Held(hub_.budget(), 1, false, share_);
  toHub(Message{false, std::make_shared<const Held>(std::move(collected_))});
}

// The hub takes the message, or keeps this connection from reading on: it
// waits for room at the message's destination (the message is parked) or
// for the hub to decide about its registration.
template <class Derived>
void WebSocketSession<Derived>::toHub(const Message& message) {
  if (hub_.onMessage(self(), message)) {
    readNext();
  } else if (!parked_) {
    readPaused_ = true;
  }
}

template <class Derived>
void WebSocketSession<Derived>::resumeParked() {
  if (ended_ || !parked_) return;
  Message message = std::move(*parked_);
  parked_.reset();
  toHub(message);
}

template <class Derived>
void WebSocketSession<Derived>::resumeReading() {
  if (ended_ || !readPaused_) return;
  readPaused_ = false;
  readNext();
}

template <class Derived>
void WebSocketSession<Derived>::refuseAndDiscard(Refusal refusal, std::string_view reason) {
  refuse(refusal, reason);
  collected_.release();
  abandonFrame();
  readDiscard();
}

template <class Derived>
void WebSocketSession<Derived>::readDiscard() {
  if (ended_) return;
  reading_ = Reading::kDiscard;
  readPending_ = true;
  derived().ws().async_read_some(discardSpace(),
                                 beast::bind_front_handler(&WebSocketSession::onDiscard, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onDiscard(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  if (derived().ws().is_message_done()) {
    if (std::exchange(refuseWhenRead_, false)) hub_.onBinaryStart(self());
    readNext();
  } else {
    readDiscard();
  }
}

template <class Derived>
bool WebSocketSession<Derived>::readCompleted(beast::error_code ec, bool signOfLife) {
  readPending_ = false;
  if (ended_) return false;
  if (ec) {
    readFailed(ec);
    return false;
  }
  if (signOfLife) noteActivity(true);
  return true;
}

template <class Derived>
void WebSocketSession<Derived>::readFailed(beast::error_code ec) {
  // Beast has already failed the connection with the right close code
  // (too big, not UTF-8, a protocol error).
  if (ec == websocket::error::closed) {
    setEndReason(closing_ ? "closed" : "closed by the client");
  } else if (lostConnection(ec)) {
    setEndReason("connection lost");
  } else if (ec == websocket::error::message_too_big) {
    setEndReason("message above its limit");
    hub_.countDrop(DropReason::kTooBig);
  } else {
    setEndReason(ec.message());
    hub_.countDrop(DropReason::kProtocol);
  }
  end();
}

}  // namespace relay
