// The window's activation socket, with real sockets in a temporary folder.
#include "app/activation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A raw client: connects to `path` and sends `bytes` (perhaps none).
class RawClient {
 public:
  RawClient(const std::string& path, const std::string& bytes) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, so that a path shorter than sun_path still ends in a null byte though only its
    // characters are copied.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The listener may close before a long text is sent in full; without MSG_NOSIGNAL the
    // resulting SIGPIPE would end the test process.
    if (connected_ && !bytes.empty()) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Everything the listener sends until it closes the connection.
  std::string answer() {
    std::string text;
    char buffer[64];
    // Stops at 0, the orderly close, and at -1, so a connection that is reset counts as whatever
    // arrived before.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(ActivationListener, AnswersTheRequestAndIgnoresEverythingElse) {
  testsupport::TempDir dir;
  const std::string path = app::activationSocketPath(dir.path().string());
  // Atomic because the callback may run on another thread than the test's.
  std::atomic<int> activations = 0;
  auto listener = app::ActivationListener::start(path, [&] { ++activations; });
  ASSERT_TRUE(listener) << listener.error().message;

  const struct {
    std::string name, bytes;
  } garbage[] = {
      {"nothing", ""},
      {"another word", "present\n"},
      {"no newline", "activate"},
      {"binary", std::string("\0\xff\x01\n", 4)},
      {"long", std::string(100000, 'a')},
  };
  // The client keeps its sending side open while answer() waits. The listener therefore has to
  // close by itself, even for "nothing" and "no newline", where no complete request ever comes.
  for (const auto& g : garbage) {
    RawClient client(path, g.bytes);
    ASSERT_TRUE(client.connected()) << g.name;
    EXPECT_EQ(client.answer(), "") << g.name;  // closed unanswered
  }
  EXPECT_EQ(activations, 0);

  // The count is compared right after the second call returns, so a true result must mean that the
  // callback has already run. Two requests also show that the listener goes on after serving one.
  EXPECT_TRUE(app::requestActivation(path));
  EXPECT_TRUE(app::requestActivation(path));
  EXPECT_EQ(activations, 2);
}

TEST(ActivationListener, ASilentClientDoesNotStopTheNextRequest) {
  testsupport::TempDir dir;
  const std::string path = app::activationSocketPath(dir.path().string());
  std::atomic<int> activations = 0;
  auto listener = app::ActivationListener::start(path, [&] { ++activations; });
  ASSERT_TRUE(listener) << listener.error().message;
  // Stays connected until the end of the test, so its connection is still open while the request
  // below is made.
  RawClient silent(path, "");  // connects and never writes
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(app::requestActivation(path));
  EXPECT_EQ(activations, 1);
}

TEST(ActivationListener, ReplacesAStaleSocketAndRemovesItsOwnAtTheEnd) {
  testsupport::TempDir dir;
  const std::string path = app::activationSocketPath(dir.path().string());
  EXPECT_FALSE(app::requestActivation(path));  // no socket file

  // A socket file whose listener has gone, as a killed window leaves it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // bind creates the socket file, and without a listen any connection to it is refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // the file stays, nobody listens
  // Now the file exists, so this false comes from the refused connection and not from a missing
  // path.
  EXPECT_FALSE(app::requestActivation(path));

  std::atomic<int> activations = 0;
  auto listener = app::ActivationListener::start(path, [&] { ++activations; });
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE(app::requestActivation(path));
  EXPECT_EQ(activations, 1);
  // Ends the listener while the folder is still there; otherwise the removal of the socket file
  // could not be told from that of the folder.
  listener->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(ActivationListener, APathTooLongForASocketIsAnError) {
  testsupport::TempDir dir;
  // A folder name of 120 bytes is allowed, but it alone exceeds the 108 bytes that sun_path has on
  // Linux.
  const std::string deep = (dir / std::string(120, 'd')).string();
  fs::create_directory(deep);
  const std::string path = app::activationSocketPath(deep);
  // No callback is needed, since the start is expected to fail before a request could arrive.
  auto listener = app::ActivationListener::start(path, nullptr);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message, "bind " + path + ": File name too long");
  EXPECT_FALSE(app::requestActivation(path));
}

}  // namespace
