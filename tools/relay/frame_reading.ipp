// A sender's photo frames, read chunk by chunk into its pipe to the
// receiver (or, with no receiver, read for the nonce and thrown away).
// Compiled in websocket_session.cpp.

namespace relay {

template <class Derived>
void WebSocketSession<Derived>::startFrame() {
  reading_ = Reading::kFrame;
  nonceSettled_ = false;
  nonce_.reset();
  const FrameRoute route = hub_.frameRoute(key);
  if (route == FrameRoute::kUnavailable) {
    // Only the cluster knows where the receiver is, and this node has lost
    // it: the phone comes back through a node that has not.
    close(websocket::close_code::try_again_later, kClusterUnavailableReceiver);
    readDiscard();
    return;
  }
  offline_ = route == FrameRoute::kOffline;
  if (offline_) {
    // Nobody takes it: read its header for the nonce, and no more.
    if (!hub_.budget().take(4, 0, share_.get())) {
      refuseAndDiscard(Refusal::kBudget);
      return;
    }
    chunk_ = Held(hub_.budget(), 4, true, share_);
    pumpOfflineFrame();
    return;
  }
  // A receiver may come and go between this node and another: a pipe with
  // nothing in it is replaced by one of the other kind.
  const bool remote = route == FrameRoute::kRemote;
  if (pipe_ && remotePipe_ != remote && pipe_->heldBytes() == 0 && !pipe_->feeding() &&
      (remotePipe_ || !pipe_->source()->frontReady())) {
    pipe_.reset();
  }
  if (!pipe_) {
    const std::size_t share = std::min(limits_.senderShare, share_->limit);
    remotePipe_ = remote;
    if (remote) {
      pipe_ = hub_.remotePipe(self(), std::weak_ptr<FrameSender>(self()), share);
    } else {
      pipe_ = std::make_shared<LocalFramePipe>(timer_.get_executor(),
                                               std::weak_ptr<FrameSender>(self()), share);
    }
  }
  pipe_->beginFrame();
  pumpFrame();
}

// A frame for nobody: its header is read for the nonce, then the sender
// hears that the receiver is offline and the rest is thrown away.
template <class Derived>
void WebSocketSession<Derived>::pumpOfflineFrame() {
  if (nonceSettled(chunk_)) {
    frameOffline();
    return;
  }
  if (chunk_.room() == 0) {
    // The length is known now: room for the whole header.
    const std::size_t wanted =
        photoframe::kHeaderLengthSize + *photoframe::HeaderLength({chunk_.data(), chunk_.size()});
    if (!hub_.budget().take(wanted - chunk_.capacity(), chunk_.capacity(), share_.get())) {
      refuseAndDiscard(Refusal::kBudget);
      return;
    }
    chunk_.enlarge(wanted);
  }
  readFrame();
}

// Reads the nonce from a frame's first bytes once the header is in them,
// or once it is clear that it never will be. True when settled.
template <class Derived>
bool WebSocketSession<Derived>::nonceSettled(const Held& first) {
  if (nonceSettled_) return true;
  const std::size_t size = first.size();
  if (const auto length = photoframe::HeaderLength({first.data(), size})) {
    if (*length > kFrameHeaderReadMax) {
      nonceSettled_ = true;
    } else if (size - photoframe::kHeaderLengthSize >= *length) {
      nonce_ = frameNonce({first.data(), size});
      nonceSettled_ = true;
    }
  }
  // A frame that ends first, or a first chunk full without a whole header.
  if (!nonceSettled_ && (frameDone_ || (!offline_ && first.room() == 0))) {
    nonce_ = frameNonce({first.data(), size});
    nonceSettled_ = true;
  }
  if (nonceSettled_ && nonce_ && !offline_) hub_.rememberNonce(self(), *nonce_);
  return nonceSettled_;
}

template <class Derived>
void WebSocketSession<Derived>::frameOffline() {
  hub_.receiverOffline(self(), nonce_);
  chunk_.release();
  reading_ = Reading::kNothing;
  if (frameDone_) {
    readNext();
  } else {
    readDiscard();
  }
}

template <class Derived>
void WebSocketSession<Derived>::pumpFrame() {
  if (ended_ || readPending_ || reading_ != Reading::kFrame) return;
  if (offline_) {
    pumpOfflineFrame();
    return;
  }
  if (closing_ || pipe_->frameDropped()) {
    // Closed, or its receiver went while it was still coming: the rest is
    // thrown away (the receiver's side has answered the sender).
    abandonFrame();
    if (frameDone_) {
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  pipe_->waitForRoom(false);
  // A frame in its turn whose receiver has written all it had goes on in
  // smaller pieces, so a slow sender keeps its receiver fed.
  const bool receiverWaits = pipe_->receiverWaits();
  if (chunk_ &&
      (chunk_.room() == 0 || frameDone_ || (receiverWaits && chunk_.size() >= kHandOverBytes))) {
    std::optional<std::string> nonce;
    if (pipe_->frameUntouched()) {
      nonceSettled(chunk_);
      nonce = nonce_;
    }
    pipe_->append(std::move(chunk_), nonce, frameDone_);
    if (frameDone_) {
      reading_ = Reading::kNothing;
      unanswered_.push_back({nonce_, Clock::now() + kAnswerWait});
      offerFrames();
      readAfterFrame();
      return;
    }
  }
  if (!chunk_ && !takeChunk()) {
    if (pipe_->heldBytes() > 0) {
      // What this sender holds goes on as the receiver writes it, and
      // reading goes on after. A frame that has bytes here takes its turn
      // with what it has.
      pipe_->waitForRoom(true);
      if (pipe_->readyEarly()) offerFrames();
      return;
    }
    refuseAndDiscard(Refusal::kBudget);
    return;
  }
  readFrame();
}

template <class Derived>
void WebSocketSession<Derived>::onPipeDrained() {
  if (parkedBehindFrames_ && !(pipe_ && pipe_->holdsFrames())) {
    parkedBehindFrames_ = false;
    resumeParked();
    return;
  }
  if (pipe_ && pipe_->waitingForRoom() && reading_ == Reading::kFrame) pumpFrame();
}

template <class Derived>
bool WebSocketSession<Derived>::parkBehindOwnFrames(Message message) {
  if (!pipe_ || !pipe_->holdsFrames()) return false;
  parked_ = std::move(message);
  parkedBehindFrames_ = true;
  return true;
}

template <class Derived>
void WebSocketSession<Derived>::frameUndelivered(const std::optional<std::string>& nonce) {
  hub_.receiverOffline(self(), nonce);
}

template <class Derived>
void WebSocketSession<Derived>::frameStalled() {
  close(websocket::close_code::policy_error,
        "frame kept its receiver waiting " + std::to_string(kStallLimit.count()) + " s",
        DropReason::kSlow);
}

template <class Derived>
void WebSocketSession<Derived>::readFrame() {
  readPending_ = true;
  derived().ws().async_read_some(net::buffer(chunk_.data() + chunk_.size(), chunk_.room()),
                                 beast::bind_front_handler(&WebSocketSession::onFrame, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onFrame(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  chunk_.grew(bytes);
  frameDone_ = derived().ws().is_message_done();
  pumpFrame();
}

template <class Derived>
bool WebSocketSession<Derived>::takeChunk() {
  Budget& budget = hub_.budget();
  const std::size_t holding = pipe_->heldBytes();
  // The first chunk holds the whole header (for its nonce); it and the
  // chunks of a frame that has its turn may dip into what is kept for small
  // holdings.
  const bool first = pipe_->frameUntouched();
  std::size_t size = first ? kSmallPieceBytes : kPieceBytes;
  // A frame that has not begun may start from what is kept for small
  // holdings only while its address holds nothing else: thousands of
  // unfinished frames must not take the last of the budget from photos of
  // other addresses.
  const std::size_t counted =
      first && share_->held > 0 ? std::max(holding, Budget::kSmallHolding) : holding;
  const auto fits = [&](std::size_t n) {
    return holding + n <= pipe_->share() && budget.take(n, counted, share_.get());
  };
  if (!fits(size)) {
    if (!first && !pipe_->frameStarted()) return false;
    size = kSmallPieceBytes;
    if (first || !fits(size)) return false;
  }
  chunk_ = Held(budget, size, true, share_);
  return true;
}

template <class Derived>
void WebSocketSession<Derived>::abandonFrame() {
  chunk_.release();
  if (!pipe_ || !pipe_->feeding()) return;
  // One the receiver has not begun leaves the pipe, and the frames behind
  // it may take their turn.
  const bool started = pipe_->frameStarted();
  pipe_->abandonFrame();
  if (!started) offerFrames();
}

template <class Derived>
void WebSocketSession<Derived>::offerFrames() {
  if (!pipe_) return;
  const std::shared_ptr<FrameSource> source = pipe_->source();
  if (!source) return;  // a pipe to another node sends as it goes
  if (source->frontReady() && !source->offered()) hub_.offerFrames(source, key);
}

template <class Derived>
void WebSocketSession<Derived>::readAfterFrame() {
  if (unanswered_.size() >= kUnansweredFramesMax) {
    // Answers free places; so does their time running out (a photo held for
    // review may wait for hours).
    waitingForAnswers_ = true;
    armTimer();
    return;
  }
  readNext();
}

template <class Derived>
void WebSocketSession<Derived>::frameAnswered(const std::string& nonce) {
  const auto found = std::find_if(unanswered_.begin(), unanswered_.end(),
                                  [&nonce](const Unanswered& u) { return u.nonce == nonce; });
  if (found == unanswered_.end()) return;
  unanswered_.erase(found);
  if (waitingForAnswers_ && unanswered_.size() < kUnansweredFramesMax && !ended_) {
    waitingForAnswers_ = false;
    readNext();
  }
}

template <class Derived>
void WebSocketSession<Derived>::expireUnanswered(Clock::time_point now) {
  while (!unanswered_.empty() && unanswered_.front().expires <= now) unanswered_.pop_front();
  if (waitingForAnswers_ && unanswered_.size() < kUnansweredFramesMax && !closing_) {
    waitingForAnswers_ = false;
    readNext();
  }
}

}  // namespace relay
