/*
 * Sends queued frames and status questions to a receiver on another node, working only on the
 * front of frames_. Queuing calls pump, which takes one step and marks it with looking or writing;
 * onHolder, onWritten or onStreamEnd clears the mark and pump runs again. A frame leaves the queue
 * when its stream ends, when it is abandoned or when it fails. The state has no lock, so calls and
 * callbacks must not run at the same time.
 */
#include "tools/relay/remote_frame_pipe.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace relay {

RemoteFramePipe::RemoteFramePipe(boost::asio::any_io_executor executor,
                                 std::weak_ptr<FrameSender> sender, std::size_t share,
                                 std::string receiverId, std::string senderToken,
                                 HolderLookup lookup, QuestionRoute questions,
                                 std::weak_ptr<cluster::NodeChannel> channel)
    : executor_(std::move(executor)),
      sender_(std::move(sender)),
      share_(share),
      receiverId_(std::move(receiverId)),
      senderToken_(std::move(senderToken)),
      lookup_(std::move(lookup)),
      questions_(std::move(questions)),
      channel_(std::move(channel)) {}

void RemoteFramePipe::attachSender(std::weak_ptr<FrameSender> sender, std::size_t share) {
  sender_ = std::move(sender);
  share_ = share;
}

// Marked complete though it has no bytes, since pump holds back an empty frame that is not
// complete. The nonce must be set: onHolder reads it unchecked.
void RemoteFramePipe::askStatus(const std::string& nonce) {
  auto question = std::make_shared<Frame>();
  question->question = true;
  question->complete = true;
  question->nonce = nonce;
  frames_.push_back(std::move(question));
  pump();
}

// Frames that ended well have left frames_, so only streams still open are aborted.
RemoteFramePipe::~RemoteFramePipe() {
  auto channel = channel_.lock();
  if (!channel) return;
  for (const auto& frame : frames_) {
    if (frame->opened && !frame->dropped) channel->abort(frame->stream);
  }
}

std::string RemoteFramePipe::opening(const std::string& senderToken, const std::string& nonce) {
  return senderToken + "\n" + nonce;
}

// Splits at the first newline: "tok\nn1" gives "tok" and "n1", and "tok" alone gives an empty
// nonce. The token must therefore hold no newline. A frame without a nonce also arrives with an
// empty one.
std::pair<std::string, std::string> RemoteFramePipe::readOpening(const std::string& opening) {
  const std::size_t newline = opening.find('\n');
  if (newline == std::string::npos) return {opening, {}};
  return {opening.substr(0, newline), opening.substr(newline + 1)};
}

// The frame takes its place before it has any bytes, so a question asked while it is being read
// waits behind it.
void RemoteFramePipe::beginFrame() {
  feeding_ = std::make_shared<Frame>();
  frames_.push_back(feeding_);
}

// Needs a frame being fed: feeding_ is null before beginFrame and after the last chunk.
bool RemoteFramePipe::frameUntouched() const { return feeding_->appended == 0; }

// The other node has the frame's stream open and everything handed over so
// far has gone: small pieces keep it fed.
bool RemoteFramePipe::receiverWaits() const {
  // A chunk being written stays in chunks until onWritten, so an empty queue means that no write
  // is outstanding either.
  return feeding_->opened && feeding_->chunks.empty() && !frames_.empty() &&
         frames_.front() == feeding_;
}

// The nonce is taken only while no bytes have been counted; later values are ignored. heldBytes_
// counts capacity, the memory really held, so whatever lets a chunk go must subtract its capacity,
// not its size.
void RemoteFramePipe::append(Held chunk, const std::optional<std::string>& nonce, bool last) {
  Frame& frame = *feeding_;
  if (frame.appended == 0) frame.nonce = nonce;
  frame.appended += chunk.size();
  heldBytes_ += chunk.capacity();
  frame.chunks.push_back(std::move(chunk));
  frame.complete = last;
  if (last) feeding_.reset();
  pump();
}

void RemoteFramePipe::abandonFrame() {
  if (!feeding_) return;
  const std::shared_ptr<Frame> frame = std::exchange(feeding_, nullptr);
  if (frame->opened && !frame->dropped) {
    // Set before the abort, so that a stream end reported because of it finds the frame dropped
    // and tells the sender nothing.
    frame->dropped = true;
    if (auto channel = channel_.lock()) channel->abort(frame->stream);
  }
  frame->dropped = true;
  release(*frame);
  std::erase(frames_, frame);
  notifyDrained();
  pump();
}

void RemoteFramePipe::pump() {
  if (frames_.empty()) return;
  // A copy, not a reference into the queue: undelivered erases the frame from frames_ while still
  // using it.
  const std::shared_ptr<Frame> frame = frames_.front();
  if (frame->looking || frame->writing || frame->dropped) return;
  const auto channel = channel_.lock();
  if (!channel) return undelivered(frame);
  if (!frame->opened) {
    // Nothing goes before the nonce is known: the other node routes the
    // answers by it.
    if (frame->appended == 0 && !frame->complete) return;
    // A question is looked up afresh even when a holder is kept, and its answer does not replace
    // holder_.
    if (holder_ && !frame->question) return openStream(frame, *holder_);
    // Set before the call, so that an answer given at once clears it and is not overwritten.
    frame->looking = true;
    lookup_(receiverId_, [self = shared_from_this(), frame](auto holder) {
      self->onHolder(frame, std::move(holder));
    });
    return;
  }
  if (!frame->chunks.empty()) {
    const Held& chunk = frame->chunks.front();
    frame->writing = true;
    // One chunk is in flight at a time. It stays at the front until the write succeeds, so a frame
    // of which nothing went can be sent again whole on another stream.
    channel->write(frame->stream,
                   std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size()),
                   [self = shared_from_this(), frame, stream = frame->stream](base::Status status) {
                     // A write to a stream given up for another is over.
                     if (frame->stream != stream) return;
                     self->onWritten(frame, std::move(status));
                   });
    return;
  }
  if (frame->complete) {
    // Its end goes with an empty last piece; the stream's end is heard
    // through onStreamEnd.
    frame->writing = true;
    // writing stays set until onStreamEnd, which keeps pump from finishing the stream twice.
    channel->finish(frame->stream);
  }
}

void RemoteFramePipe::onHolder(const std::shared_ptr<Frame>& frame,
                               base::Result<std::optional<std::string>> holder) {
  frame->looking = false;
  // The frame was given up during the look-up; the answer is ignored and the queue moves on.
  if (frame->dropped) return pump();
  const auto channel = channel_.lock();
  if (frame->question) {
    std::erase(frames_, frame);
    if (channel && holder && *holder) {
      questions_.askAt(**holder, *frame->nonce);
    } else {
      questions_.nobodyToAsk(*frame->nonce);
    }
    return pump();
  }
  if (!channel || !holder || !*holder) return undelivered(frame);
  holder_ = **holder;
  openStream(frame, **holder);
}

void RemoteFramePipe::openStream(const std::shared_ptr<Frame>& frame, const std::string& node) {
  const auto channel = channel_.lock();
  if (!channel) return undelivered(frame);
  frame->opened = true;
  frame->keptHolder = holder_ == node;
  frame->stream = channel->openStream(
      node, receiverId_, opening(senderToken_, frame->nonce.value_or("")),
      [self = shared_from_this(), frame](base::Status status, bool stalled) {
        self->onStreamEnd(frame, std::move(status), stalled);
      });
  pump();
}

// For a chunk of 10 bytes in a capacity of 16, sentBytes grows by 10 and heldBytes_ falls by 16.
// After a failed write the chunk stays queued and onStreamEnd decides what becomes of the frame.
void RemoteFramePipe::onWritten(const std::shared_ptr<Frame>& frame, base::Status status) {
  frame->writing = false;
  if (!status || frame->dropped) return;  // onStreamEnd tells
  if (!frame->chunks.empty()) {
    frame->sentBytes += frame->chunks.front().size();
    heldBytes_ -= frame->chunks.front().capacity();
    frame->chunks.pop_front();
    notifyDrained();
  }
  pump();
}

void RemoteFramePipe::onStreamEnd(const std::shared_ptr<Frame>& frame, base::Status status,
                                  bool stalled) {
  frame->writing = false;
  if (frame->dropped) return;
  if (stalled) return undelivered(frame, true);
  if (!status) {
    const bool retry = frame->keptHolder && frame->sentBytes == 0;
    // Forgotten before pump runs again, which would otherwise open a stream to the same node
    // without a look-up.
    holder_.reset();
    if (retry) {
      // The node kept from an earlier frame no longer has the receiver, and
      // none of this frame went: it asks where the receiver is now.
      frame->opened = false;
      frame->keptHolder = false;
      return pump();
    }
    return undelivered(frame);
  }
  release(*frame);
  std::erase(frames_, frame);
  pump();
}

// Acts once per frame, as dropped guards it. A frame that was begun but has no bytes yet is
// dropped without a word to the sender, since its nonce is not known.
void RemoteFramePipe::undelivered(const std::shared_ptr<Frame>& frame, bool stalled) {
  if (frame->dropped) return;
  frame->dropped = true;
  release(*frame);
  // One still being read stays until its sender sees it dropped and gives
  // it up; the frames behind it go on meanwhile.
  if (frame != feeding_) std::erase(frames_, frame);
  if (auto sender = sender_.lock()) {
    if (stalled) {
      sender->frameStalled();
    } else if (frame->appended > 0 || frame->complete) {
      sender->frameUndelivered(frame->nonce);
    }
  }
  notifyDrained();
  // Posted, not called: with the channel gone, pump comes straight back here for the next frame,
  // and a long queue would nest one call in another.
  boost::asio::post(executor_, [self = shared_from_this()] { self->pump(); });
}

// The capacity is read before the chunk gives up its memory, so that heldBytes_ falls by what
// append added.
void RemoteFramePipe::release(Frame& frame) {
  for (Held& chunk : frame.chunks) {
    heldBytes_ -= chunk.capacity();
    chunk.release();
  }
  frame.chunks.clear();
}

void RemoteFramePipe::notifyDrained() {
  if (auto sender = sender_.lock()) {
    // Posted so that the sender does not call back into the pipe in the middle of a step; the
    // handler keeps the sender alive until it runs.
    boost::asio::post(executor_, [sender] { sender->onPipeDrained(); });
  }
}

}  // namespace relay
