#include "tools/relay/lean_tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace relay {

using boost::beast::error_code;
namespace lean_tls {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

// A socket read takes up to this much: a few full records at once while data
// streams in.
constexpr std::size_t kInputBlock = 32 * 1024;
// Blocks kept for reuse by each thread, so that a busy connection does not
// allocate for every read. What they hold is the thread's, not a connection's.
constexpr std::size_t kPooledBlocks = 8;

thread_local std::vector<std::unique_ptr<unsigned char[]>> pooledBlocks;

std::unique_ptr<unsigned char[]> takeBlock() {
  if (pooledBlocks.empty()) return std::make_unique_for_overwrite<unsigned char[]>(kInputBlock);
  auto block = std::move(pooledBlocks.back());
  pooledBlocks.pop_back();
  return block;
}

void giveBlock(std::unique_ptr<unsigned char[]> block) {
  if (pooledBlocks.size() < kPooledBlocks) pooledBlocks.push_back(std::move(block));
}

// The BIO OpenSSL reads and writes through: reads take from the core's
// input (or ask to be retried when it is empty), writes append to its queue.
int bioWrite(BIO* bio, const char* data, int size) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  core->queued.insert(core->queued.end(), data, data + size);
  return size;
}

int bioRead(BIO* bio, char* out, int size) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Input& input = core->input;
  const std::size_t available = input.end - input.begin;
  if (available == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t taken = std::min(available, static_cast<std::size_t>(size));
  std::memcpy(out, input.block.get() + input.begin, taken);
  input.begin += taken;
  return static_cast<int>(taken);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* bioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lean_tls");
    if (made == nullptr || BIO_meth_set_write(made, bioWrite) != 1 ||
        BIO_meth_set_read(made, bioRead) != 1 || BIO_meth_set_ctrl(made, bioControl) != 1 ||
        BIO_meth_set_create(made, bioCreate) != 1) {
      throw std::bad_alloc();
    }
    return made;
  }();
  return method;
}

error_code lastSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return net::ssl::error::stream_truncated;
  return error_code(static_cast<int>(code), net::error::get_ssl_category());
}

// A strand of its own for a connection: on the io_context behind the socket's
// executor, not on that executor, which may be a strand its owner shares
// with others.
net::any_io_executor strandFor(const net::any_io_executor& executor) {
  using IoExecutor = net::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return net::make_strand(io->context());
  if (const auto* shared = executor.target<net::strand<IoExecutor>>()) {
    return net::make_strand(shared->get_inner_executor().context());
  }
  return net::make_strand(executor);
}

}  // namespace

Transport::Transport(boost::beast::tcp_stream&& stream, Core& core)
    : boost::beast::tcp_stream(std::move(stream)),
      core_(core),
      descriptor_(socket().native_handle()) {}

template <class Change>
void Transport::onStrand(Change change) {
  net::post(core_.strand, [core = core_.shared_from_this(), change = std::move(change)] {
    change(static_cast<boost::beast::tcp_stream&>(core->next));
  });
}

void Transport::close() {
  net::post(core_.strand, [core = core_.shared_from_this()] { core->closeSocket(); });
}

void Transport::expires_after(std::chrono::steady_clock::duration after) {
  onStrand([after](boost::beast::tcp_stream& stream) { stream.expires_after(after); });
}

void Transport::expires_never() {
  onStrand([](boost::beast::tcp_stream& stream) { stream.expires_never(); });
}

Core::Core(boost::beast::tcp_stream&& nextLayer, net::ssl::context& context)
    : strand(strandFor(nextLayer.get_executor())),
      next(std::move(nextLayer), *this),
      wake(strand, std::chrono::steady_clock::time_point::max()) {
  ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) {
    throw boost::system::system_error(lastSslError(), "SSL_new");
  }
  BIO* bio = BIO_new(bioMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    throw boost::system::system_error(lastSslError(), "BIO_new");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation would make a write wait for a read; TLS 1.2 peers get none.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
}

Core::~Core() {
  SSL_free(ssl);
  if (input.block) giveBlock(std::move(input.block));
}

void Core::clearErrors() { ERR_clear_error(); }

void Core::closeSocket() {
  static_cast<boost::beast::tcp_stream&>(next).close();
  wakeAll();
}

Step Core::classify(int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {Want::kRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Want::kWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::kClosed, 0, {}};
    default:
      return {Want::kFailed, 0, lastSslError()};
  }
}

std::size_t Core::readAvailable(error_code& ec) {
  auto& socket = next.socket();
  const std::size_t waiting = socket.available(ec);
  if (ec || waiting == 0) return 0;
  if (!input.block) {
    input.block = takeBlock();
    input.begin = input.end = 0;
  } else if (input.begin > 0) {
    std::memmove(input.block.get(), input.block.get() + input.begin, input.end - input.begin);
    input.end -= input.begin;
    input.begin = 0;
  }
  const std::size_t room = std::min(waiting, kInputBlock - input.end);
  if (room == 0) return 0;
  const std::size_t got = socket.read_some(net::buffer(input.block.get() + input.end, room), ec);
  input.end += got;
  return got;
}

void Core::addPeeked(std::size_t bytes) {
  if (!input.block) {
    input.block = takeBlock();
    input.begin = input.end = 0;
  }
  std::memcpy(input.block.get() + input.end, peek.data(), bytes);
  input.end += bytes;
}

void Core::releaseInputIfEmpty() {
  if (input.block && input.begin == input.end) {
    giveBlock(std::move(input.block));
    input.begin = input.end = 0;
  }
}

error_code Core::endOfStream() const {
  if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return net::error::eof;
  return net::ssl::error::stream_truncated;
}

Step writeGathered(Core& core, const net::const_buffer* pieces, std::size_t count) {
  if (count == 0) return {};
  if (count == 1 || pieces[0].size() >= kGatherMax) {
    const int size = static_cast<int>(std::min(pieces[0].size(), kWriteMax));
    return core.call([&] { return SSL_write(core.ssl, pieces[0].data(), size); });
  }
  // A WebSocket frame header and its payload, say: one record, not two.
  std::array<unsigned char, kGatherMax> gathered;
  std::size_t size = 0;
  for (std::size_t i = 0; i < count && size < gathered.size(); ++i) {
    const std::size_t part = std::min(pieces[i].size(), gathered.size() - size);
    std::memcpy(gathered.data() + size, pieces[i].data(), part);
    size += part;
  }
  return core.call([&] { return SSL_write(core.ssl, gathered.data(), static_cast<int>(size)); });
}

Step ShutdownAction::attempt(Core& core) {
  if ((SSL_get_shutdown(core.ssl) & SSL_SENT_SHUTDOWN) == 0) {
    Step sent = core.call([&] { return SSL_shutdown(core.ssl); });
    if (sent.want == Want::kDone) return sent;  // the peer's had come already
    // 0 means sent, the peer's still to come; anything else is a failure.
    if (sent.want == Want::kFailed && (SSL_get_shutdown(core.ssl) & SSL_SENT_SHUTDOWN) == 0) {
      return sent;
    }
  }
  if ((SSL_get_shutdown(core.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return {};
  std::array<unsigned char, 4096> dropped;
  for (;;) {
    Step step = core.call([&] {
      return SSL_read(core.ssl, dropped.data(), static_cast<int>(dropped.size()));
    });
    if (step.want != Want::kDone) return step;
  }
}

error_code ShutdownAction::ended(Core& core) const {
  if ((SSL_get_shutdown(core.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return {};
  return net::ssl::error::stream_truncated;
}

}  // namespace lean_tls

LeanTlsStream::~LeanTlsStream() { close(); }

LeanTlsStream& LeanTlsStream::operator=(LeanTlsStream&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

// Pending operations hold the core; closing the socket makes them finish.
// The close runs on the connection's strand, where they run; the core lives
// until it has.
void LeanTlsStream::close() noexcept {
  if (!core_) return;
  boost::asio::post(core_->strand, [core = core_] { core->closeSocket(); });
}

void LeanTlsStream::shutdown(error_code& ec) {
  ec = {};
  lean_tls::Core& core = *core_;
  if ((SSL_get_shutdown(core.ssl) & SSL_SENT_SHUTDOWN) == 0) {
    lean_tls::Step step = core.call([&] { return SSL_shutdown(core.ssl); });
    if (step.want == lean_tls::Want::kFailed &&
        (SSL_get_shutdown(core.ssl) & SSL_SENT_SHUTDOWN) == 0) {
      ec = step.error;
      return;
    }
  }
  if (core.flushing) {
    // An operation is sending; the close_notify goes out behind its bytes.
    return;
  }
  boost::asio::write(core.next.socket(), boost::asio::buffer(core.queued), ec);
  std::vector<unsigned char>().swap(core.queued);
}

std::size_t LeanTlsStream::bufferedBytes() const {
  const lean_tls::Core& core = *core_;
  return (core.input.block ? lean_tls::kInputBlock : 0) + core.queued.capacity() +
         core.sending.capacity();
}

void teardown(boost::beast::role_type, LeanTlsStream& stream, boost::beast::error_code& ec) {
  stream.shutdown(ec);
  boost::beast::error_code ignored;
  stream.next_layer().socket().close(ignored);
}

}  // namespace relay
