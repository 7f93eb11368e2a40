// Writing a WebSocket session's messages: the relay's own, queued in its
// outbox, and for a receiver the frames whose turn it is, piece by piece
// from their pipes. Compiled in websocket_session.cpp.

namespace relay {

template <class Derived>
void WebSocketSession<Derived>::send(Message message) {
  if (closing()) return;
  if (outbox_.bytes() >= limits_.maxBacklogBytes) {
    drop("not reading: " + std::to_string(outbox_.bytes()) + " bytes wait",
         DropReason::kNotReading);
    return;
  }
  enqueue(std::move(message));
}

// A fast sender is slowed to the pace of its reader: what it passes on
// waits with it while this connection's backlog is full.
template <class Derived>
bool WebSocketSession<Derived>::queueOrWait(Message message, std::weak_ptr<Connection> waiter) {
  if (outbox_.bytes() >= limits_.maxBacklogBytes) {
    outbox_.addWaiter(std::move(waiter));
    return false;
  }
  enqueue(std::move(message));
  return true;
}

template <class Derived>
void WebSocketSession<Derived>::offerTurn(const std::shared_ptr<FrameSource>& source) {
  source->offerTo(self());
  turns_.push_back(source);
  // Someone now waits behind a frame whose sender keeps the receiver
  // waiting: its time may be shorter.
  if (stallArmed_ && turns_.size() == 1) armStall();
  writeNext();
}

template <class Derived>
void WebSocketSession<Derived>::onPipeFed() {
  if (current_) writeNext();
}

template <class Derived>
void WebSocketSession<Derived>::challengeSettled() {
  challenged = false;
  writeNext();
}

template <class Derived>
void WebSocketSession<Derived>::enqueue(Outbox::Item item) {
  outbox_.push(std::move(item));
  writeNext();
}

// What goes out next: the rest of a frame already begun (a WebSocket message
// cannot be interrupted by another), then the relay's own messages, then
// the next frame whose turn it is, one sender after another.
template <class Derived>
void WebSocketSession<Derived>::writeNext() {
  while (!writing_ && !ended_) {
    if (current_) {
      writeFramePiece();
      return;
    }
    if (!outbox_.empty()) {
      auto& ws = derived().ws();
      Outbox::Item& item = outbox_.front();
      writing_ = true;
      if (auto* frame = std::get_if<Outbox::CloseFrame>(&item)) {
        ws.async_close(frame->reason,
                       beast::bind_front_handler(&WebSocketSession::onClosed, self()));
        return;
      }
      const Message& message = std::get<Message>(item);
      ws.binary(message.binary);
      ws.async_write(net::buffer(message.bytes->data(), message.bytes->size()),
                     beast::bind_front_handler(&WebSocketSession::onWritten, self()));
      return;
    }
    // A holder under challenge may be dead: a write into its socket says
    // nothing, and the frames go to whoever holds the ID after.
    if (closing_ || challenged || turns_.empty()) return;
    current_ = std::move(turns_.front());
    turns_.pop_front();
    turnWaited_ = {};
    if (!current_->frontReady()) {
      current_->withdraw();
      current_.reset();
    }
  }
}

template <class Derived>
void WebSocketSession<Derived>::onWritten(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (!writeCompleted(ec)) return;
  outbox_.popMessage();
  if (outbox_.bytes() < limits_.maxBacklogBytes) outbox_.wakeWaiters(timer_.get_executor());
  writeNext();
}

template <class Derived>
void WebSocketSession<Derived>::onClosed(beast::error_code) {
  writing_ = false;
  end();
}

template <class Derived>
void WebSocketSession<Derived>::writeFramePiece() {
  const FramePiece piece = current_->next();
  switch (piece.kind) {
    case FramePiece::Kind::kNone:
      finishTurn();
      writeNext();
      return;
    case FramePiece::Kind::kSkip:
      current_->skipFront();
      finishTurn();
      writeNext();
      return;
    case FramePiece::Kind::kWait:
      // Waits for its sender, but not for ever.
      startStallWatch();
      return;
    case FramePiece::Kind::kBytes:
    case FramePiece::Kind::kCut:
      break;
  }
  stopStallWatch();
  // From here the frame is the receiver's message: a sender that goes now
  // leaves it cut short, not forgotten, and the bytes being written stay.
  current_->pieceBegun();
  writing_ = true;
  auto& ws = derived().ws();
  ws.binary(true);
  ws.async_write_some(piece.fin, net::const_buffer(piece.bytes.data(), piece.bytes.size()),
                      [me = self(), piece](beast::error_code ec, std::size_t) {
                        me->onPieceWritten(piece, ec);
                      });
}

template <class Derived>
void WebSocketSession<Derived>::onPieceWritten(FramePiece piece, beast::error_code ec) {
  writing_ = false;
  if (!writeCompleted(ec)) return;
  if (const auto relayed = current_->pieceWritten(piece)) hub_.frameRelayed(*relayed);
  if (piece.fin) finishTurn();
  if (closing_) releaseTurns();
  writeNext();
}

// The frame whose turn it was is done; its sender's next ready frame waits
// behind every other sender's.
template <class Derived>
void WebSocketSession<Derived>::finishTurn() {
  const std::shared_ptr<FrameSource> source = std::exchange(current_, nullptr);
  source->turnEnded();
  if (source->frontReady() && !closing_) {
    source->offerTo(self());
    turns_.push_back(source);
  } else if (source->frontReady()) {
    hub_.offerFrames(source, key);
  }
}

template <class Derived>
void WebSocketSession<Derived>::releaseTurns() {
  std::deque<std::shared_ptr<FrameSource>> sources = std::exchange(turns_, {});
  if (current_ && (!writing_ || ended_)) {
    current_->receiverGone();
    current_->withdraw();
    sources.push_front(std::exchange(current_, nullptr));
  }
  for (const auto& source : sources) {
    source->withdraw();
    hub_.offerFrames(source, key);
  }
}

template <class Derived>
bool WebSocketSession<Derived>::writeCompleted(beast::error_code ec) {
  if (ended_) return false;
  if (ec) {
    setEndReason(lostConnection(ec) ? "connection lost" : "write: " + ec.message());
    end();
    return false;
  }
  noteActivity(false);
  return true;
}

}  // namespace relay
