// glimmerdock-phone: a simulated phone for tests, demos and benchmarks.
//
//   glimmerdock-phone pair (--qr-json TEXT | --qr-png FILE) --name NAME --state FILE
//                          [--timeout SECONDS] [--sealing SEALING]
//   glimmerdock-phone send --state FILE [--timeout SECONDS] [--window N]
//                          [--keep-frames DIR] [--show-held]
//                          (FILE... | --generate BYTES [--count N] | --resend FRAME...)
//
// `pair` joins the pairing room of a desktop's QR code, confirms under NAME and
// keeps what it needs in the state file. It offers the sealing
// "glimmerdock-photo-v2" (the frame's header authenticated with the photo),
// or SEALING, where an empty one plays a phone that names none; it seals
// that way only if the desktop's acknowledgement names it back, and as
// "glimmerdock-photo-v1" otherwise. `send` seals each photo under the
// pairing's secret, sends it as a photo frame and prints one line per photo
// with the acknowledgement it received: "ack STATUS FILENAME". A photo that
// the desktop holds for its user's review stays in flight until it is
// decided; `--show-held` prints "held FILENAME" when the desktop says so.
// `--keep-frames` writes each frame as sent into DIR (0001.frame, ...), and
// `--resend` sends such frames again unchanged, as a phone does that never got
// an acknowledgement.
// Both end with a message and status 1 when the relay, the room or an
// acknowledgement does not come in time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/relayclient/conn.hpp"
#include "internal/base/buffer_pool.hpp"
#include "internal/wire/relay_messages.hpp"
#include "internal/base/time.hpp"
#include "internal/wire/base64.hpp"
#include "tools/phone/deadline.hpp"
#include "tools/phone/phone_state.hpp"
#include "tools/phone/qr_reader.hpp"

namespace {

struct Options {
  std::string command;
  std::string qrJson, qrPng, name, statePath;
  std::chrono::milliseconds timeout{10'000};
  std::size_t window = 4;
  std::optional<std::size_t> generateSize;
  std::size_t count = 1;
  std::vector<std::string> files;
  std::string keepFrames;
  bool resend = false;
  bool showHeld = false;
  std::string sealing{crypto::kSealingV2Name};
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "glimmerdock-phone: %s\n", message.c_str());
  std::exit(1);
}

void usage() {
  std::fputs(
      "usage: glimmerdock-phone pair (--qr-json TEXT | --qr-png FILE) --name NAME --state FILE\n"
      "                              [--timeout SECONDS] [--sealing SEALING]\n"
      "       glimmerdock-phone send --state FILE [--timeout SECONDS] [--window N]\n"
      "                              [--keep-frames DIR] [--show-held]\n"
      "                              (FILE... | --generate BYTES [--count N] | --resend "
      "FRAME...)\n",
      stderr);
  std::exit(2);
}

std::size_t parseCount(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0')
    die(std::string("bad ") + what + ": " + text);
  return static_cast<std::size_t>(value);
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) usage();
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--qr-json")
      options.qrJson = value();
    else if (arg == "--qr-png")
      options.qrPng = value();
    else if (arg == "--name")
      options.name = value();
    else if (arg == "--state")
      options.statePath = value();
    else if (arg == "--timeout")
      options.timeout = std::chrono::milliseconds(parseCount(value(), "timeout") * 1000);
    else if (arg == "--window")
      options.window = std::max<std::size_t>(1, parseCount(value(), "window"));
    else if (arg == "--generate")
      options.generateSize = parseCount(value(), "size");
    else if (arg == "--count")
      options.count = parseCount(value(), "count");
    else if (arg == "--keep-frames")
      options.keepFrames = value();
    else if (arg == "--resend")
      options.resend = true;
    else if (arg == "--show-held")
      options.showHeld = true;
    else if (arg == "--sealing")
      options.sealing = value();
    else if (arg.starts_with("--"))
      usage();
    else
      options.files.push_back(arg);
  }
  if (options.statePath.empty()) usage();
  return options;
}

std::string readFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) die(base::systemError("open", path, errno).message);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    die(base::systemError("read", path, errno).message);
  }
  return bytes;
}

void writeFileOrDie(const std::string& path, base::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die(base::systemError("open", path, errno).message);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) die(base::systemError("write", path, errno).message);
}

std::shared_ptr<relayclient::Conn> dialOrDie(const std::string& url,
                                             std::chrono::milliseconds timeout) {
  phone::Deadline deadline(timeout);
  auto conn = relayclient::Dial(deadline.context(), url);
  if (!conn) die("dial " + url + ": " + conn.error().message);
  return *conn;
}

using Kind = wire::RelayMessageKind;

void sendOrDie(relayclient::Conn& conn, const wire::RelayMessage& message) {
  if (auto sent = conn.SendJSON(message); !sent) die("send: " + sent.error().message);
}

int pair(const Options& options) {
  if (options.name.empty()) usage();
  std::string payload = options.qrJson;
  if (payload.empty()) {
    if (options.qrPng.empty()) usage();
    auto image = phone::decodePng(readFileOrDie(options.qrPng));
    if (!image) die(options.qrPng + ": not a PNG image");
    auto text = phone::readQrText(*image);
    if (!text) die(options.qrPng + ": no QR code found");
    payload = *text;
  }
  auto offer = phone::readQrPayload(payload);
  if (!offer) die("QR payload: " + offer.error().message);

  auto conn = dialOrDie(offer->state.RelayURL, options.timeout);
  sendOrDie(*conn, {.Kind = Kind::kJoinPairing, .Room = offer->room});
  sendOrDie(*conn,
            {.Kind = Kind::kPairingConfirm, .PhoneName = options.name, .Sealing = options.sealing});

  phone::Deadline deadline(options.timeout);
  while (auto frame = conn->Messages()->Next(deadline.context())) {
    if (frame->Type != relayclient::kTextMessage) continue;
    auto envelope = wire::readRelayMessage(base::asText(frame->Data));
    if (!envelope) continue;
    if (envelope->Kind == Kind::kError) die("pairing refused by the relay: " + envelope->Code);
    if (envelope->Kind != Kind::kPairingAck) continue;
    phone::PhoneState state = offer->state;
    state.PhoneName = options.name;
    // Only a sealing this phone offered, and the desktop named back.
    if (!options.sealing.empty() && envelope->Sealing == options.sealing) {
      state.Sealing = envelope->Sealing;
    }
    if (auto saved = phone::saveState(options.statePath, state); !saved) die(saved.error().message);
    std::printf("paired with %s\n", state.DesktopName.c_str());
    conn->Close();
    return 0;
  }
  die(deadline.expired() ? "no pairing acknowledgement within the time-out"
                         : "the relay closed the connection before the pairing was acknowledged");
}

// Fills `out` with noise that looks like a JPEG to a file browser: SOI,
// APP0, noise, EOI. The noise is splitmix64, eight bytes at a time: a
// benchmark that sends generated photos must measure the app, not this.
void fillWithPhoto(std::span<std::uint8_t> out, std::uint64_t& state) {
  const std::size_t size = out.size();
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = (state += 0x9e3779b97f4a7c15ULL);
    word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9ULL;
    word = (word ^ (word >> 27)) * 0x94d049bb133111ebULL;
    word ^= word >> 31;
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  const std::uint8_t head[] = {0xff, 0xd8, 0xff, 0xe0};
  for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = head[i];
  if (size >= 6) {
    out[size - 2] = 0xff;
    out[size - 1] = 0xd9;
  }
}

// Reads exactly out.size() bytes of `fd` into `out`.
void readExactlyOrDie(int fd, const std::string& path, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(base::systemError("read", path, errno).message);
    if (n == 0) die("read " + path + ": the file became shorter while it was read");
    done += static_cast<std::size_t>(n);
  }
}

// A file opened for reading, with its size.
struct OpenFile {
  int fd = -1;
  std::size_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<OpenFile> openOrDie(const std::string& path) {
  auto file = std::make_unique<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) die(base::systemError("open", path, errno).message);
  struct stat info {};
  if (::fstat(file->fd, &info) != 0) die(base::systemError("stat", path, errno).message);
  file->size = static_cast<std::size_t>(info.st_size);
  return file;
}

std::string nowRfc3339() { return base::formatRfc3339(base::Time::now()); }

// One photo's frame, built where it is sent from: the header, then the photo
// read or made right where its ciphertext goes, and sealed there. The buffer
// comes from `pool`, whose pages the previous photo has already touched.
struct PhotoSource {
  std::string filename;
  std::size_t size = 0;
  std::function<void(std::span<std::uint8_t>)> fill;
};

base::PooledBuffer sealedFrameOrDie(base::BufferPool& pool, const phone::PhoneState& state,
                                    base::ByteView secret, const PhotoSource& photo,
                                    photoframe::Header& header) {
  auto nonce = crypto::NewNonce();
  if (!nonce) die("nonce: " + nonce.error().message);
  header = photoframe::Header{};
  header.DeviceName = state.PhoneName;
  header.Filename = photo.filename;
  header.Timestamp = nowRfc3339();
  header.Nonce = wire::base64Encode(*nonce);
  header.OriginalSize = static_cast<std::int64_t>(photo.size);
  const base::Bytes head = photoframe::EncodeHeader(header);

  base::PooledBuffer frame = pool.take();
  if (auto sized = frame.resize(head.size() + photo.size + crypto::kTagSize); !sized) {
    die("frame: " + sized.error().message);
  }
  std::memcpy(frame.data(), head.data(), head.size());
  const std::span<std::uint8_t> sealed = frame.bytes().subspan(head.size());
  photo.fill(sealed.first(photo.size));
  const crypto::SealedWith with{crypto::sealingNamed(state.Sealing),
                                base::ByteView(frame.bytes()).first(head.size())};
  if (auto encrypted = crypto::EncryptInPlace(secret, *nonce, sealed, with); !encrypted) {
    die("encrypt: " + encrypted.error().message);
  }
  return frame;
}

int send(const Options& options) {
  auto state = phone::loadState(options.statePath);
  if (!state) die(state.error().message);
  auto secret = wire::base64Decode(state->SharedSecret);
  if (!secret) die("shared secret: " + secret.error().message);

  std::vector<std::string> sources = options.files;
  if (options.resend && options.generateSize) usage();
  const std::size_t total = options.generateSize ? options.count : sources.size();
  if (total == 0) usage();
  std::uint64_t noise = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  // Send waits for each write, and its buffer is back here before Send
  // returns: one buffer serves every photo.
  const std::shared_ptr<base::BufferPool> framePool = base::BufferPool::make({.kept = 1});

  auto conn = dialOrDie(state->RelayURL, options.timeout);
  sendOrDie(*conn, {.Kind = Kind::kRegisterSender, .ReceiverID = state->ReceiverID});

  std::map<std::string, std::string> inFlight;  // nonce -> file name
  photoframe::Header header;
  std::size_t next = 0;
  bool allAcknowledged = true;
  while (next < total || !inFlight.empty()) {
    if (next < total && inFlight.size() < options.window) {
      base::PooledBuffer frame;
      if (options.resend) {
        const std::string& path = sources[next++];
        const auto file = openOrDie(path);
        frame = framePool->take();
        if (auto sized = frame.resize(file->size); !sized) die("frame: " + sized.error().message);
        readExactlyOrDie(file->fd, path, frame.bytes());
        auto decoded = photoframe::Decode(frame);
        if (!decoded) die(path + ": " + decoded.error().message);
        header = decoded->Header;
      } else if (options.generateSize) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.jpg", ++next);
        const PhotoSource photo{name, *options.generateSize, [&noise](std::span<std::uint8_t> out) {
                                  fillWithPhoto(out, noise);
                                }};
        frame = sealedFrameOrDie(*framePool, *state, *secret, photo, header);
      } else {
        const std::string& path = sources[next++];
        const std::size_t slash = path.find_last_of('/');
        const auto file = openOrDie(path);
        const PhotoSource photo{
            slash == std::string::npos ? path : path.substr(slash + 1), file->size,
            [&](std::span<std::uint8_t> out) { readExactlyOrDie(file->fd, path, out); }};
        frame = sealedFrameOrDie(*framePool, *state, *secret, photo, header);
      }
      if (!options.keepFrames.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04zu.frame", next);
        writeFileOrDie(options.keepFrames + name, frame);
      }
      if (auto sent = conn->Send(relayclient::kBinaryMessage, std::move(frame)); !sent) {
        die("send: " + sent.error().message);
      }
      inFlight.emplace(header.Nonce, header.Filename);
      continue;
    }
    phone::Deadline deadline(options.timeout);
    auto frame = conn->Messages()->Next(deadline.context());
    if (!frame) {
      die(deadline.expired() ? "no acknowledgement within the time-out"
                             : "the relay closed the connection");
    }
    if (frame->Type != relayclient::kTextMessage) continue;
    auto ack = wire::readRelayMessage(base::asText(frame->Data));
    if (!ack) continue;
    if (ack->Kind == Kind::kPhotoAck) {
      auto found = inFlight.find(ack->Nonce);
      if (found == inFlight.end()) continue;
      std::printf("ack %s %s\n", ack->Status.c_str(), found->second.c_str());
      std::fflush(stdout);
      inFlight.erase(found);
    } else if (ack->Kind == Kind::kPhotoHeld) {
      // Not an answer yet: the photo waits for the desktop's user.
      auto found = inFlight.find(ack->Nonce);
      if (found == inFlight.end() || !options.showHeld) continue;
      std::printf("held %s\n", found->second.c_str());
      std::fflush(stdout);
    } else if (ack->Kind == Kind::kError) {
      auto found = inFlight.find(ack->Message);
      if (found == inFlight.end()) die("relay error: " + ack->Code);
      std::printf("error %s %s\n", ack->Code.c_str(), found->second.c_str());
      std::fflush(stdout);
      inFlight.erase(found);
      allAcknowledged = false;
    }
  }
  conn->Close();
  return allAcknowledged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (options.command == "pair") return pair(options);
  if (options.command == "send") return send(options);
  usage();
}
