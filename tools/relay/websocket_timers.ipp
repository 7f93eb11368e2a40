// A WebSocket session's deadlines: keep-alive, registration, a text
// message's time, the answers a sender waits for, and a frame that keeps
// its receiver waiting. Compiled in websocket_session.cpp.

namespace relay {

// Only bytes read from the peer answer a challenge: a dead peer's kernel
// still takes writes into its buffer.
template <class Derived>
void WebSocketSession<Derived>::noteActivity(bool read) {
  keepAlive_.activity(Clock::now());
  if (read && challenged) hub_.onActivity(*this);
}

template <class Derived>
void WebSocketSession<Derived>::ping() {
  if (ended_ || closing_ || !upgraded_ || pingWriting_) return;
  pingWriting_ = true;
  derived().ws().async_ping({}, [me = self()](beast::error_code) { me->pingWriting_ = false; });
}

// True once the peer has shut its side of the connection down, even with
// bytes of it still unread. Asked only while the session has not ended, so
// before it closed its socket (Beast closes it on a failed close handshake
// too; the session then ends on that failure, whatever this says).
template <class Derived>
bool WebSocketSession<Derived>::peerHungUp() {
  pollfd waiting{descriptorOf(beast::get_lowest_layer(derived().ws())), POLLRDHUP, 0};
  return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

template <class Derived>
void WebSocketSession<Derived>::armTimer() {
  if (ended_) return;
  Clock::time_point deadline = keepAlive_.deadline();
  if (role == Role::kNone && !challenging && !closing_) {
    deadline = std::min(deadline, keepAlive_.openedAt() + limits_.registerTimeout);
  }
  if (reading_ == Reading::kCollect) deadline = std::min(deadline, collectingSince_ + kMessageTime);
  if (waitingForAnswers_ && !unanswered_.empty()) {
    deadline = std::min(deadline, unanswered_.front().expires);
    // Nothing is read from it meanwhile, so its going is looked for.
    deadline = std::min(deadline, Clock::now() + kHangUpCheck);
  }
  timer_.expires_at(deadline);
  timer_.async_wait(beast::bind_front_handler(&WebSocketSession::onTimer, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onTimer(beast::error_code ec) {
  if (ec || ended_) return;
  const Clock::time_point now = Clock::now();
  if (role == Role::kNone && !challenging && !closing_ &&
      now >= keepAlive_.openedAt() + limits_.registerTimeout) {
    drop("did not register within " + seconds(limits_.registerTimeout),
         DropReason::kRegisterTimeout);
    return;
  }
  if (reading_ == Reading::kCollect && !closing_ && now >= collectingSince_ + kMessageTime) {
    drop("message not finished within " + seconds(kMessageTime), DropReason::kSlow);
    return;
  }
  if (waitingForAnswers_ && peerHungUp()) {
    // Its unread frames would otherwise reach the receiver, eight every
    // half minute, long after the sender went.
    setEndReason("closed by the client while it waited for answers");
    end();
    return;
  }
  if (!unanswered_.empty()) expireUnanswered(now);
  switch (keepAlive_.check(now, readPending_ || closing_)) {
    case KeepAlive::Due::kDead:
      drop("no answer to a keep-alive ping", DropReason::kKeepAlive);
      return;
    case KeepAlive::Due::kPing:
      ping();
      break;
    case KeepAlive::Due::kNothing:
      break;
  }
  armTimer();
}

// While the frame whose turn it is waits for its sender.
template <class Derived>
void WebSocketSession<Derived>::startStallWatch() {
  if (stallArmed_) return;
  stallArmed_ = true;
  waitingSince_ = Clock::now();
  armStall();
}

template <class Derived>
void WebSocketSession<Derived>::stopStallWatch() {
  if (!stallArmed_) return;
  stallArmed_ = false;
  turnWaited_ += Clock::now() - waitingSince_;
  stallTimer_.cancel();
}

// A frame in its turn may keep the receiver waiting for its sender 10 s at
// a stretch, and 10 s in all while other senders wait for their turns.
template <class Derived>
void WebSocketSession<Derived>::armStall() {
  Clock::time_point deadline = waitingSince_ + kStallLimit;
  if (!turns_.empty()) {
    const auto left = turnWaited_ < kStallLimit ? kStallLimit - turnWaited_ : Clock::duration{};
    deadline = std::min(deadline, waitingSince_ + left);
  }
  stallTimer_.expires_at(deadline);
  stallTimer_.async_wait(beast::bind_front_handler(&WebSocketSession::onStall, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onStall(beast::error_code ec) {
  if (ec || ended_ || !stallArmed_) return;
  if (!current_ || !current_->frontWaits()) return;
  const Clock::time_point now = Clock::now();
  if (current_->senderWaitsForRoom()) {
    // The relay is not reading it (it waits for room): that time does not
    // count.
    waitingSince_ = now;
    armStall();
    return;
  }
  const auto waited = now - waitingSince_;
  if (waited < kStallLimit && (turns_.empty() || turnWaited_ + waited < kStallLimit)) {
    armStall();
    return;
  }
  stallArmed_ = false;
  // The sender stopped in the middle of its frame: the receiver's message
  // ends here, and the sender, which holds everyone up, is closed.
  current_->frontStalled();
  writeNext();
}

}  // namespace relay
