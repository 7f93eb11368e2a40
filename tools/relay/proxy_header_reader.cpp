/*
 * Decides whether a fresh connection opens with a PROXY header and passes the socket on with the
 * answer. ProxyHeaderReads::read creates one reader, whose start arms the deadline and waits for
 * readability; peek then looks again until the parser decides, take removes a whole header, and
 * finish calls done_. The pending handlers own the reader and reads_ holds only weak pointers, so
 * a reader goes once its last handler has run.
 */
#include "tools/relay/proxy_header_reader.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <utility>

namespace relay {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A header that came in pieces is looked at again after this pause: the
// bytes already there keep the socket readable, so waiting for readiness
// would not wait at all.
constexpr auto kPiecePause = std::chrono::milliseconds(10);

// Truncates to whole seconds: 1500 ms reads "1 s".
std::string seconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

// One connection's header: waits for its first bytes, peeks, and hands the
// socket on once it knows whether (and which) header leads them.
class ProxyHeaderReader : public std::enable_shared_from_this<ProxyHeaderReader> {
 public:
  ProxyHeaderReader(tcp::socket socket, ProxyHeaderDone done)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        pause_(socket_.get_executor()),
        done_(std::move(done)) {}

  // Calls shared_from_this, so a shared_ptr must already own the reader; the constructor could not
  // do this work.
  void start(std::chrono::steady_clock::duration timeout) {
    timeout_ = timeout;
    boost::system::error_code ec;
    // Peeking must never block the relay's one thread.
    socket_.non_blocking(true, ec);
    if (ec) {
      finish(std::unexpected("socket: " + ec.message()));
      return;
    }
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code waitError) {
      if (!waitError) self->onDeadline();
    });
    awaitBytes();
  }

  // Closes the socket instead of handing it on. finished_ is set first, so handlers still queued
  // return without calling done_.
  void cancel() {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    pause_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void awaitBytes() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         self->onReadable(ec);
                       });
  }

  void onReadable(boost::system::error_code ec) {
    // The wait that finish or cancel broke off still completes, with an error; going on would call
    // done_ a second time.
    if (finished_) return;
    if (ec) {
      finish(std::unexpected("waiting for its first bytes: " + ec.message()));
      return;
    }
    peek();
  }

  void peek() {
    boost::system::error_code ec;
    const std::size_t size =
        socket_.receive(net::buffer(bytes_), tcp::socket::message_peek, ec);
    // Readiness can be reported with nothing to read, so this goes back to waiting.
    if (ec == net::error::would_block || ec == net::error::try_again) {
      awaitBytes();
      return;
    }
    if (ec == net::error::eof) {
      finish(std::unexpected(std::string("closed before sending anything")));
      return;
    }
    if (ec) {
      finish(std::unexpected("reading its first bytes: " + ec.message()));
      return;
    }
    const ProxyHeader header = parseProxyHeader(std::span(bytes_.data(), size));
    switch (header.status) {
      case ProxyHeaderStatus::kAbsent:
        finish(header);
        return;
      case ProxyHeaderStatus::kInvalid:
        finish(std::unexpected("PROXY header: " + header.problem));
        return;
      case ProxyHeaderStatus::kNeedMore:
        // The next peek starts again at the first byte and overwrites bytes_, so the parser sees
        // the header from its start each time. Only the deadline bounds these rounds.
        pause_.expires_after(kPiecePause);
        pause_.async_wait([self = shared_from_this()](boost::system::error_code waitError) {
          // The pause may have expired, with its handler already queued, before it was cancelled;
          // waitError is then clear and finished_ alone stops the peek.
          if (!waitError && !self->finished_) self->peek();
        });
        return;
      case ProxyHeaderStatus::kComplete:
        take(header);
        return;
    }
  }

  // The header's bytes are all there (peeking saw them); only they are
  // taken off, and the connection's own bytes stay for the session.
  void take(const ProxyHeader& header) {
    std::size_t taken = 0;
    while (taken < header.length) {
      boost::system::error_code ec;
      // The buffer is cut to what is left of the header: with 100 bytes waiting and a 28-byte
      // header, at most 28 are taken and 72 stay. One receive may give fewer, hence the loop.
      taken += socket_.receive(net::buffer(bytes_.data() + taken, header.length - taken), 0, ec);
      if (ec) {
        finish(std::unexpected("taking its PROXY header: " + ec.message()));
        return;
      }
    }
    finish(header);
  }

  void onDeadline() {
    if (finished_) return;
    finish(std::unexpected("neither a PROXY header nor a request within " + seconds(timeout_)));
  }

  // Does not check finished_ itself, so callers must. The wait is cancelled and blocking mode
  // restored while socket_ is still owned here; after the move nothing may touch it.
  void finish(ProxyHeaderOutcome outcome) {
    finished_ = true;
    deadline_.cancel();
    pause_.cancel();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.non_blocking(false, ignored);
    done_(std::move(socket_), std::move(outcome));
  }

  // Must stay declared before the timers, which are built from its executor.
  tcp::socket socket_;
  net::steady_timer deadline_;
  net::steady_timer pause_;
  ProxyHeaderDone done_;
  std::chrono::steady_clock::duration timeout_{};
  std::array<std::uint8_t, kProxyHeaderMax> bytes_{};
  bool finished_ = false;
};

void ProxyHeaderReads::read(tcp::socket socket, ProxyHeaderDone done,
                            std::chrono::steady_clock::duration timeout) {
  // Forgets readers that have ended, so the list does not grow with each connection.
  std::erase_if(reads_, [](const std::weak_ptr<ProxyHeaderReader>& read) { return read.expired(); });
  auto reader = std::make_shared<ProxyHeaderReader>(std::move(socket), std::move(done));
  reads_.push_back(reader);
  reader->start(timeout);
}

// cancel never calls done_, so no callback can change reads_ during the loop.
void ProxyHeaderReads::cancelAll() {
  for (const auto& read : reads_) {
    if (auto reader = read.lock()) reader->cancel();
  }
  reads_.clear();
}

}  // namespace relay
