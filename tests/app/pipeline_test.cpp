// The incoming photo pipeline in process: an App started in a temporary home,
// fed frames directly as its receiver would feed them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/base64.hpp"
#include "tests/relayclient/loopback_server.hpp"
#include "tests/support/openssl_fault.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

const base::Bytes kFirstSecret(32, 0x11);

// The app takes each frame it handles and decrypts the photo where it lies,
// as it does with the buffer a message was read into; a frame handled more
// than once is handed over as a copy, from a pool as the connection's are.
relayclient::Frame frameOf(int type, base::ByteView bytes) {
  static const auto pool = base::BufferPool::make({.kept = 2});
  base::PooledBuffer data = pool->take();
  EXPECT_TRUE(data.resize(bytes.size()));
  if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
  return {type, std::move(data)};
}

relayclient::Frame copy(const relayclient::Frame& frame) { return frameOf(frame.Type, frame.Data); }

const base::Bytes kSecondSecret(32, 0x22);

struct Emitted {
  std::string event;
  std::optional<std::string> payload;
  app::App::Executor executor;  // that emitted it
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // No session bus: notifications go to the fake notify-send below.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    savedPath_ = std::getenv("PATH");
    fs::create_directories(home_ / "bin");
    testsupport::writeScript(home_ / "bin/notify-send",
                             "printf '%s|' \"$@\" >> \"" + (home_ / "notify.log").string() +
                                 "\"\necho >> \"" + (home_ / "notify.log").string() + "\"\n");
    ::setenv("PATH", ((home_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    // Log lines go to a file for the test to read.
    savedStderr_ = ::dup(STDERR_FILENO);
    const int log = ::open((home_ / "app.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }

  void TearDown() override {
    if (app_) {
      context_->cancel();
      app_.reset();
    }
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    ::setenv("HOME", savedHome_.c_str(), 1);
    ::setenv("PATH", savedPath_.c_str(), 1);
  }

  void start(const std::string& confirmMode = "auto", const std::string& logJson = "[]",
             const std::string& relayAddress = "ws://127.0.0.1:1/ws") {
    fs::create_directories(home_ / ".config/Glimmerdock");
    std::ofstream(home_ / ".config/Glimmerdock/config.json")
        << R"({"receiverId":"r","devices":[)"
        << R"({"id":"a","name":"First","sharedSecret":")" << wire::base64Encode(kFirstSecret)
        << R"(","pairedAt":"2025-01-01T00:00:00Z"},)"
        << R"({"id":"b","name":"Second","sharedSecret":")" << wire::base64Encode(kSecondSecret)
        << R"(","pairedAt":"2025-01-01T00:00:00Z"}],"settings":{"destinationFolder":")"
        << destination().string() << R"(","confirmMode":")" << confirmMode
        << R"(","relayAddress":")" << relayAddress << R"("},"log":)" << logJson << "}";
    app::Host host;
    host.emit = [this](std::string_view event, std::optional<std::string> payload) {
      if (event == "relay:status" || event == "relay:state") return;
      std::lock_guard lock(mu_);
      emitted_.push_back({std::string(event), std::move(payload), app_->currentExecutor()});
    };
    app_ = std::make_unique<app::App>(std::move(host));
    app_->startup(context_);
  }

  fs::path destination() const { return home_ / "Pictures/Glimmerdock"; }

  // Hands the frame to the pipeline as the receiver does, and waits until
  // its photo, if any, is recorded and acknowledged.
  void feed(const relayclient::Frame& frame) {
    app_->receive(copy(frame));
    app_->waitRecorded();
  }

  // The fake notify-send's record once it has `calls` calls in it;
  // notifications are shown on a worker of their own.
  std::string notifications(std::size_t calls) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = fs::exists(home_ / "notify.log") ? readFile(home_ / "notify.log") : "";
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= calls) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }

  static relayclient::Frame photoFrame(const base::Bytes& secret, const std::string& deviceName,
                                       std::string_view photo, std::int64_t originalSize = 0) {
    auto sealed = crypto::Encrypt(secret, base::asBytes(photo));
    photoframe::Header header;
    header.DeviceName = deviceName;
    header.Filename = "IMG_1.jpg";
    header.Nonce = wire::base64Encode(sealed->Nonce);
    header.OriginalSize = originalSize;
    return frameOf(relayclient::kBinaryMessage, photoframe::Encode(header, sealed->Ciphertext));
  }

  static relayclient::Frame rawFrame(const std::string& headerJson) {
    base::Bytes data;
    const auto n = static_cast<std::uint32_t>(headerJson.size());
    data.insert(data.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                             std::uint8_t(n)});
    data.insert(data.end(), headerJson.begin(), headerJson.end());
    return frameOf(relayclient::kBinaryMessage, data);
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(home_ / "app.log"));
    for (std::string line; std::getline(in, line);) {
      // Drop the date and time in front of each line.
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
          << line;
      lines.push_back(line.substr(20));
    }
    return lines;
  }

  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : emitted_) names.push_back(e.event);
    return names;
  }

  std::size_t eventsNamed(std::string_view name) {
    return static_cast<std::size_t>(std::ranges::count(eventNames(), name));
  }

  std::vector<std::string> pictures() const {
    std::vector<std::string> names;
    if (!fs::exists(destination())) return names;
    for (const auto& entry : fs::directory_iterator(destination())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir home_;
  std::shared_ptr<relayclient::Context> context_ = std::make_shared<relayclient::Context>();
  std::unique_ptr<app::App> app_;
  std::mutex mu_;
  std::vector<Emitted> emitted_;

 private:
  std::string savedHome_, savedPath_;
  int savedStderr_ = -1;
};

// How many acknowledgements the app tried to send, by status. Nobody is
// connected, so each attempt leaves one log line.
int ackAttempts(const std::vector<std::string>& lines) {
  return static_cast<int>(
      std::count(lines.begin(), lines.end(), "glimmerdock: send ack: relayclient: not connected"));
}

TEST_F(Pipeline, FramesThatCannotBeReadAreLoggedAndDropped) {
  start();
  const struct {
    relayclient::Frame frame;
    std::string logLine;
  } cases[] = {
      {frameOf(relayclient::kTextMessage, base::Bytes{'h', 'i'}), ""},
      {frameOf(relayclient::kBinaryMessage, base::Bytes{0, 0, 1}),
       "glimmerdock: decode frame: photoframe: message too short to contain a header length"},
      {rawFrame(R"({"nonce":"not base64!"})"),
       "glimmerdock: decode nonce: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    ::ftruncate(STDERR_FILENO, 0);
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
    feed(c.frame);
    EXPECT_EQ(logLines(),
              c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
  }
  EXPECT_TRUE(app_->ListTransferLog().empty());
  EXPECT_TRUE(eventNames().empty());
}

TEST_F(Pipeline, APhotoNoSecretOpensIsRecordedWithItsDeclaredSize) {
  start();
  const relayclient::Frame frames[] = {
      photoFrame(base::Bytes(32, 0x99), "First", "photo", 4321),
      rawFrame(R"({"nonce":"AAAA","originalSize":4321})"),  // a 3-byte nonce
      photoFrame(kFirstSecret, "First", "", 4321),          // an empty photo
  };
  for (const auto& frame : frames) feed(frame);
  EXPECT_EQ(logLines(), std::vector<std::string>(
                            3, "glimmerdock: no paired device could decrypt an incoming photo"));
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.Status, "error");
    EXPECT_EQ(entry.Size, 4321);
  }
  EXPECT_TRUE(pictures().empty());
}

// A fault of OpenSSL says nothing about the photo: the search ends with a
// line that names the fault, and the phone hears "error" so that it may send
// the photo again, which then opens.
TEST_F(Pipeline, ADecryptionFaultIsLoggedAndAnsweredWithError) {
  start();
  feed(photoFrame(kFirstSecret, "First", "before"));  // the key derivation is prepared
  const relayclient::Frame photo = photoFrame(kSecondSecret, "Second", "during", 6);
  {
    testsupport::OpenSSLWithoutAlgorithms broken;
    feed(photo);
  }
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("glimmerdock: decrypt photo: crypto: ")) << lines[1];
  EXPECT_EQ(ackAttempts(lines), 2);  // "received" for the first photo, "error" for this one
  auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, "error");
  EXPECT_EQ(log[0].Size, 6);
  EXPECT_EQ(log[0].DeviceID, "");
  EXPECT_EQ(pictures().size(), 1u);

  feed(photo);
  EXPECT_EQ(pictures().size(), 2u);
  log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Status, "received");
  EXPECT_EQ(log[0].DeviceID, "b");
}

TEST_F(Pipeline, TheSecondDevicesSecretOpensAndTheHeaderNameNamesTheFile) {
  start();
  feed(photoFrame(kSecondSecret, "a/b\\c:d e", "jpeg bytes"));
  const auto names = pictures();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("a-b-c-d-e_")) << names[0];
  EXPECT_EQ(readFile(destination() / names[0]), "jpeg bytes");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"log:appended", "photo:received"}));
  EXPECT_EQ(notifications(1),
            "--app-name=Glimmerdock|--|Glimmerdock|Received photo from a/b\\c:d e|\n");
  // Nobody is connected to take the acknowledgement.
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"glimmerdock: send ack: relayclient: not connected"});
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].DeviceName, "a/b\\c:d e");
  EXPECT_EQ(log[0].Size, 10);
  EXPECT_EQ(log[0].Status, "received");
}

TEST_F(Pipeline, APhotoFromTheSecondDeviceOpensAfterTheFirstSecretFailed) {
  // Each photo is decrypted where it lies. The first device's secret is
  // tried first here (the header names it, or no device), fails, and must
  // leave the ciphertext as it was for the second device's secret.
  const struct {
    std::string headerName;
    std::size_t size;
    std::string mode;
  } cases[] = {
      {"First", 1, "auto"}, {"First", 300 * 1024 + 5, "auto"}, {"Unknown", 1 << 20, "auto"},
      {"", 17, "auto"},     {"First", 64 * 1024, "manual"},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerName + " " + std::to_string(c.size) + " " + c.mode);
    start(c.mode);
    std::string photo(c.size, '\0');
    for (auto& byte : photo)
      byte = static_cast<char>(seed = static_cast<std::uint8_t>(seed * 5 + 3));
    feed(photoFrame(kSecondSecret, c.headerName, photo));
    if (c.mode == "manual") {
      const auto held = app_->ListPendingPhotos();
      ASSERT_EQ(held.size(), 1u);
      ASSERT_TRUE(app_->AcceptPendingPhoto(held[0].ID));
    }
    const auto names = pictures();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readFile(destination() / names[0]), photo);
    const auto log = app_->ListTransferLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].DeviceID, "b");
    EXPECT_EQ(log[0].Status, "received");
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
    fs::remove_all(destination());
    fs::remove_all(home_ / ".config");
  }
}

TEST_F(Pipeline, OnlyExactlyManualHoldsPhotos) {
  for (const std::string mode : {"Manual", "", "auto", "whatever"}) {
    SCOPED_TRACE(mode);
    start(mode);
    feed(photoFrame(kFirstSecret, "", "x"));
    EXPECT_TRUE(app_->ListPendingPhotos().empty());
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
  }
  EXPECT_EQ(pictures().size(), 4u);
  for (const auto& name : pictures()) EXPECT_TRUE(name.starts_with("device_")) << name;

  start("manual");
  feed(photoFrame(kFirstSecret, "First", "held"));
  EXPECT_EQ(app_->ListPendingPhotos().size(), 1u);
  EXPECT_EQ(pictures().size(), 4u);
}

TEST_F(Pipeline, ABrokenRandomSourceStillSavesEveryPhoto) {
  start();
  const relayclient::Frame one = photoFrame(kFirstSecret, "cam", "one");
  const relayclient::Frame two = photoFrame(kFirstSecret, "cam", "two");
  base::RandomFailureForTesting broken;
  feed(one);
  feed(two);
  const auto names = pictures();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) EXPECT_NE(name.find("_00000000"), std::string::npos) << name;
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ID, "00000000");
}

TEST_F(Pipeline, APhotoSentAgainIsSavedOnceAndAnsweredEveryTime) {
  start();
  const relayclient::Frame photo = photoFrame(kFirstSecret, "First", "only once");
  // The copies come while the first is on its way to the history, or after.
  for (int i = 0; i < 12; ++i) app_->receive(copy(photo));
  app_->waitRecorded();
  ASSERT_EQ(pictures().size(), 1u);
  EXPECT_EQ(app_->ListTransferLog().size(), 1u);
  EXPECT_EQ(ackAttempts(logLines()), 12);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"log:appended", "photo:received"}));
}

TEST_F(Pipeline, AHeldPhotoSentAgainWaitsWithTheFirstCopy) {
  for (const std::string decision : {"accept", "reject"}) {
    SCOPED_TRACE(decision);
    start("manual");
    const relayclient::Frame photo = photoFrame(kFirstSecret, "First", decision + " me");
    for (int i = 0; i < 3; ++i) feed(photo);
    const auto held = app_->ListPendingPhotos();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(ackAttempts(logLines()), 0);

    const auto decided = decision == "accept" ? app_->AcceptPendingPhoto(held[0].ID)
                                              : app_->RejectPendingPhoto(held[0].ID);
    ASSERT_TRUE(decided);
    EXPECT_EQ(ackAttempts(logLines()), 1);
    // Decided photos are final, whatever the mode is now.
    feed(photo);
    EXPECT_EQ(ackAttempts(logLines()), 2);
    EXPECT_TRUE(app_->ListPendingPhotos().empty());
    EXPECT_EQ(app_->ListTransferLog().size(), 1u);
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
    ::ftruncate(STDERR_FILENO, 0);
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
  }
  EXPECT_EQ(pictures().size(), 1u);
}

TEST_F(Pipeline, APhotoThatEndedInAnErrorIsHandledAfreshWhenSentAgain) {
  start();
  const relayclient::Frame photo = photoFrame(kFirstSecret, "First", "second try");
  fs::remove_all(destination());
  testsupport::writeFile(destination(), "in the way");
  feed(photo);
  fs::remove(destination());
  feed(photo);
  feed(photo);
  EXPECT_EQ(pictures().size(), 1u);
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, "received");
  EXPECT_EQ(log[1].Status, "error");
}

TEST_F(Pipeline, AJunkFrameWithACopiedNonceNeverBlocksTheRealPhoto) {
  start();
  const relayclient::Frame photo = photoFrame(kSecondSecret, "Second", "the real one");
  relayclient::Frame junk = copy(photo);
  junk.Data[junk.Data.size() - 1] ^= 0x01;  // same header and nonce, broken tag
  for (int i = 0; i < 3; ++i) feed(junk);
  feed(photo);
  ASSERT_EQ(pictures().size(), 1u);
  EXPECT_EQ(readFile(destination() / pictures()[0]), "the real one");
}

TEST_F(Pipeline, AFloodOfFramesNoDeviceOpensKeepsEveryRealEntry) {
  start();
  for (int i = 0; i < 20; ++i) {
    feed(photoFrame(kFirstSecret, "First", "real " + std::to_string(i)));
  }
  const relayclient::Frame junk = photoFrame(base::Bytes(32, 0x99), "Mallory", "junk", 1024);
  for (int i = 0; i < 10'000; ++i) feed(junk);
  feed(photoFrame(kFirstSecret, "First", "after the flood"));

  const auto countStatus = [](const std::vector<store::LogEntry>& log, const std::string& status) {
    return std::count_if(log.begin(), log.end(),
                         [&](const store::LogEntry& e) { return e.Status == status; });
  };
  const auto log = app_->ListTransferLog();
  EXPECT_EQ(countStatus(log, "received"), 21);
  EXPECT_EQ(countStatus(log, "error"), static_cast<long>(store::kMaxUnauthenticatedLogEntries));
  EXPECT_EQ(log.front().Status, "received");
  EXPECT_EQ(pictures().size(), 21u);

  // The deferred entries reach the file with the store's next write at the
  // latest; stopping the app makes that happen.
  context_->cancel();
  app_.reset();
  auto file = wire::parseJson(readFile(home_ / ".config/Glimmerdock/config.json"));
  ASSERT_TRUE(file);
  long received = 0, errors = 0;
  for (const auto& entry : file->at("log").as_array()) {
    (entry.at("status").as_string() == "received" ? received : errors)++;
  }
  EXPECT_EQ(received, 21);
  EXPECT_EQ(errors, static_cast<long>(store::kMaxUnauthenticatedLogEntries));
}

// The queue's bounds count the frames kept on disk: how many, their bytes
// together, and the room the disk keeps free beside them. The three photos'
// frames differ only in their photo's length, 6, 5 and 4 bytes.
TEST_F(Pipeline, TheReviewQueueRefusesAPhotoBeyondItsBounds) {
  const relayclient::Frame frames[] = {photoFrame(kFirstSecret, "First", "123456"),
                                       photoFrame(kFirstSecret, "First", "78901"),
                                       photoFrame(kFirstSecret, "First", "2345")};
  const std::uint64_t frameBytes = frames[0].Data.size();
  const std::uint64_t unbounded = std::uint64_t{1} << 62;
  const struct {
    std::string name;
    std::size_t maxPhotos;
    std::uint64_t maxBytes;
    std::uint64_t minFree;
    std::vector<std::string> held;
    std::string logLine;
    std::vector<std::int64_t> refusedSizes;  // newest first
  } cases[] = {
      {"photos",
       2,
       unbounded,
       0,
       {"123456", "78901"},
       "glimmerdock: hold photo: 2 photos wait for review already",
       {4}},
      // The first and third fit together, the first and second do not.
      {"bytes",
       1000,
       2 * frameBytes - 2,
       0,
       {"123456", "2345"},
       "glimmerdock: hold photo: the photos waiting for review would take more than " +
           std::to_string(2 * frameBytes - 2) + " bytes",
       {5}},
      {"free disk",
       1000,
       unbounded,
       unbounded,
       {},
       "glimmerdock: hold photo: the disk would keep less than " + std::to_string(unbounded) +
           " bytes free",
       {4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("manual");
    app_->maxHeldPhotos = c.maxPhotos;
    app_->maxHeldBytes = c.maxBytes;
    app_->minFreeDiskBytes = c.minFree;
    for (const auto& frame : frames) feed(frame);
    std::vector<std::string> held;
    for (const auto& photo : app_->ListPendingPhotos()) {
      ASSERT_TRUE(app_->AcceptPendingPhoto(photo.ID));
    }
    for (const auto& name : pictures()) held.push_back(readFile(destination() / name));
    std::sort(held.begin(), held.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    EXPECT_EQ(held, c.held);
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logLine),
              static_cast<long>(c.refusedSizes.size()))
        << testing::PrintToString(lines);
    // Every photo is answered: "error" when refused, "received" once accepted.
    EXPECT_EQ(ackAttempts(lines), static_cast<int>(c.held.size() + c.refusedSizes.size()));
    std::vector<std::int64_t> refused;
    for (const auto& entry : app_->ListTransferLog()) {
      if (entry.Status == "error") refused.push_back(entry.Size);
    }
    EXPECT_EQ(refused, c.refusedSizes);
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
    fs::remove_all(destination());
    fs::remove_all(home_ / ".config");
    ::ftruncate(STDERR_FILENO, 0);
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
  }
}

TEST_F(Pipeline, TheDestinationFolderMustBeAnAbsolutePath) {
  start();
  const struct {
    std::string folder;
    std::string error;
  } cases[] = {
      {"Pictures/Glimmerdock",
       "glimmerdock: the destination folder must be an absolute path, not "
       "\"Pictures/Glimmerdock\""},
      {"./here", "glimmerdock: the destination folder must be an absolute path, not \"./here\""},
      {"", "mkdir: No such file or directory"},
      {(home_ / "elsewhere").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    store::Settings settings = app_->GetSettings();
    settings.DestinationFolder = c.folder;
    const auto saved = app_->SetSettings(settings);
    EXPECT_EQ(saved ? "" : saved.error().message, c.error);
  }
  EXPECT_EQ(app_->GetSettings().DestinationFolder, (home_ / "elsewhere").string());
}

TEST_F(Pipeline, PicturesRecordedButNotYetNamedWhenTheAppDiedAreNamedAtStart) {
  // What a crash between a history write and the final renames leaves: the
  // entries of a whole recorder turn, each with its complete picture under
  // its temporary name, with older entries in front of them.
  fs::create_directories(destination());
  std::string log = "[";
  const std::size_t recorded = app::kMaxUnrecordedPhotos + 1;
  for (std::size_t i = 0; i < recorded; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", i);
    testsupport::writeFile(destination() / (".glimmerdock-" + std::string(id) + "-0.part"),
                           "recorded " + std::to_string(i));
    log += std::string(i == 0 ? "" : ",") + R"({"id":")" + id +
           R"(","deviceName":"First","filename":"IMG.jpg","size":10,)"
           R"("receivedAt":"2025-01-01T00:00:00Z","status":"received","deviceId":"a",)"
           R"("nonce":"AAAAAAAAAAAAAAA)" +
           std::to_string(i % 10) + R"("})";
  }
  testsupport::writeFile(destination() / ".glimmerdock-99999999aabbccdd-0.part", "not recorded");
  start("auto", log + "]");
  const auto names = pictures();
  ASSERT_EQ(names.size(), recorded);
  std::set<std::string> contents;
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("First_")) << name;
    contents.insert(readFile(destination() / name));
  }
  EXPECT_EQ(contents.size(), recorded);
  EXPECT_FALSE(contents.contains("not recorded"));
}

// A notify-send that records its call and then waits until the test lets it
// end, as a notification service that hangs would.
void writeHangingNotifySend(const fs::path& home) {
  testsupport::writeScript(home / "bin/notify-send",
                           "printf '%s|' \"$@\" >> \"" + (home / "notify.log").string() +
                               "\"\necho >> \"" + (home / "notify.log").string() +
                               "\"\nwhile [ ! -e \"" + (home / "release").string() +
                               "\" ]; do sleep 0.05; done\n");
}

TEST_F(Pipeline, AHungNotificationServiceHoldsUpNoPhoto) {
  writeHangingNotifySend(home_.path());
  start();
  feed(photoFrame(kFirstSecret, "First", "photo 0"));
  ASSERT_EQ(notifications(1), "--app-name=Glimmerdock|--|Glimmerdock|Received photo from First|\n");
  // The first notification hangs; photos still go through at once.
  for (int i = 1; i < 6; ++i) feed(photoFrame(kFirstSecret, "First", "photo " + std::to_string(i)));
  EXPECT_EQ(pictures().size(), 6u);
  EXPECT_EQ(app_->ListTransferLog().size(), 6u);
  EXPECT_EQ(ackAttempts(logLines()), 6);
  EXPECT_EQ(readFile(home_ / "notify.log"),
            "--app-name=Glimmerdock|--|Glimmerdock|Received photo from First|\n");
  testsupport::writeFile(home_ / "release", "");
}

TEST_F(Pipeline, ABurstOfPhotosIsAnnouncedInOneNotificationPerSender) {
  writeHangingNotifySend(home_.path());
  start();
  feed(photoFrame(kFirstSecret, "Anna", "first"));
  ASSERT_EQ(notifications(1), "--app-name=Glimmerdock|--|Glimmerdock|Received photo from Anna|\n");
  // While that notification is on its way: 29 more from Anna, 5 from Bob and
  // one each from ten other phones, more senders than wait by name.
  const auto numbered = [](const char* prefix, int i) {
    return std::string(prefix).append(std::to_string(i));
  };
  for (int i = 0; i < 29; ++i) feed(photoFrame(kFirstSecret, "Anna", numbered("a", i)));
  for (int i = 0; i < 5; ++i) feed(photoFrame(kFirstSecret, "Bob", numbered("b", i)));
  for (int i = 0; i < 10; ++i) {
    feed(photoFrame(kFirstSecret, numbered("Phone ", i), numbered("p", i)));
  }
  testsupport::writeFile(home_ / "release", "");
  std::string expected = "--app-name=Glimmerdock|--|Glimmerdock|Received photo from Anna|\n";
  for (const std::string text :
       {"Received 29 photos from Anna", "Received 5 photos from Bob", "Received photo from Phone 0",
        "Received photo from Phone 1", "Received photo from Phone 2", "Received photo from Phone 3",
        "Received photo from Phone 4", "Received photo from Phone 5", "Received 4 photos"}) {
    expected += "--app-name=Glimmerdock|--|Glimmerdock|" + std::string(text) + "|\n";
  }
  EXPECT_EQ(notifications(10), expected);
  EXPECT_EQ(pictures().size(), 45u);
}

// What start-up makes of the frames it finds waiting: each case holds one
// photo, stops the app, changes what the app left behind, and starts again.
TEST_F(Pipeline, StartUpRestoresTheFramesThatCanStillBeDecided) {
  const relayclient::Frame photo = photoFrame(kFirstSecret, "First", "kept sealed");
  const std::string nonce = photoframe::Decode(photo.Data)->Header.Nonce;
  const fs::path spool = home_ / ".config/Glimmerdock/waiting-photos";
  const auto onlyFile = [&] { return fs::directory_iterator(spool)->path(); };
  const struct {
    std::string name;
    std::function<void()> change;
    std::string log;  // the history at the second start
    bool restored;
    std::string accepted;  // the error accepting it gives, "" for none
  } cases[] = {
      {"untouched", [] {}, "[]", true, ""},
      {"its device unpaired meanwhile",
       [&] {
         // The same frame under the name of a device the state file lacks.
         std::string name = onlyFile().filename().string();
         name = name.substr(0, name.rfind('-') + 1) + "676f6e65.frame";  // "gone"
         fs::rename(onlyFile(), spool / name);
       },
       "[]", false, ""},
      {"decided before a crash took its frame", [] {},
       R"([{"id":"e1","deviceName":"First","filename":"IMG_1.jpg","size":11,)"
       R"("receivedAt":"2025-01-01T00:00:00Z","status":"rejected","deviceId":"a","nonce":")" +
           nonce + R"("}])",
       false, ""},
      {"with a torn write and a stray file beside it",
       [&] {
         testsupport::writeFile(spool / (onlyFile().filename().string() + ".1234.tmp"), "torn");
         testsupport::writeFile(spool / "notes.frame", "not a frame");
       },
       "[]", true, ""},
      {"altered on disk",
       [&] {
         std::string bytes = readFile(onlyFile());
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         testsupport::writeFile(onlyFile(), bytes);
       },
       "[]", true, "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("manual");
    feed(photo);
    const auto held = app_->ListPendingPhotos();
    ASSERT_EQ(held.size(), 1u);
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
    c.change();
    start("manual", c.log);
    const auto restored = app_->ListPendingPhotos();
    std::size_t files = std::distance(fs::directory_iterator(spool), fs::directory_iterator());
    if (!c.restored) {
      EXPECT_TRUE(restored.empty());
      EXPECT_EQ(files, 0u);
    } else {
      ASSERT_EQ(restored.size(), 1u);
      EXPECT_EQ(restored[0].ID, held[0].ID);
      EXPECT_EQ(files, 1u);
      const auto accepted = app_->AcceptPendingPhoto(held[0].ID);
      EXPECT_EQ(accepted ? "" : accepted.error().message, c.accepted);
      EXPECT_EQ(pictures().size(), c.accepted.empty() ? 1u : 0u);
      EXPECT_EQ(app_->ListTransferLog().at(0).Status, c.accepted.empty() ? "received" : "error");
      files = std::distance(fs::directory_iterator(spool), fs::directory_iterator());
      EXPECT_EQ(files, 0u);
    }
    context_->cancel();
    app_.reset();
    context_ = std::make_shared<relayclient::Context>();
    fs::remove_all(destination());
    fs::remove_all(home_ / ".config");
  }
}

// Photos held for review are announced as waiting, a burst in one
// notification per sender, as received photos are.
TEST_F(Pipeline, ABurstOfWaitingPhotosIsAnnouncedInOneNotificationPerSender) {
  writeHangingNotifySend(home_.path());
  start("manual");
  feed(photoFrame(kFirstSecret, "Anna", "first"));
  const std::string prefix = "--app-name=Glimmerdock|--|Glimmerdock|";
  ASSERT_EQ(notifications(1), prefix + "Photo from Anna is waiting for your review|\n");
  const struct {
    std::string sender;
    int photos;
  } burst[] = {{"Anna", 4}, {"Bob", 2}, {"Carol", 1}};
  for (const auto& b : burst) {
    for (int i = 0; i < b.photos; ++i) {
      feed(photoFrame(kFirstSecret, b.sender, b.sender + std::to_string(i)));
    }
  }
  testsupport::writeFile(home_ / "release", "");
  std::string expected = prefix + "Photo from Anna is waiting for your review|\n";
  for (const std::string text : {"4 photos from Anna are waiting for your review",
                                 "2 photos from Bob are waiting for your review",
                                 "Photo from Carol is waiting for your review"}) {
    expected += prefix + text + "|\n";
  }
  EXPECT_EQ(notifications(4), expected);
  EXPECT_EQ(app_->ListPendingPhotos().size(), 8u);
}

// A frame of this header text and ciphertext.
relayclient::Frame frameWithHeader(const std::string& headerJson, base::ByteView ciphertext) {
  base::Bytes data;
  const auto n = static_cast<std::uint32_t>(headerJson.size());
  data.insert(data.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)});
  data.insert(data.end(), headerJson.begin(), headerJson.end());
  data.insert(data.end(), ciphertext.begin(), ciphertext.end());
  return frameOf(relayclient::kBinaryMessage, data);
}

// A header beyond 4 KiB is refused before any of it is kept: one "decode
// frame" line, as for any malformed frame, and no history entry, event,
// picture or acknowledgement. One of exactly 4 KiB is read.
TEST_F(Pipeline, AHeaderOverFourKilobytesIsRefusedAsMalformed) {
  start();
  auto sealed = crypto::Encrypt(kFirstSecret, base::asBytes("photo"));
  ASSERT_TRUE(sealed);
  const std::string nonce = wire::base64Encode(sealed->Nonce);
  // A header of `size` bytes that the first device's secret opens.
  const auto header = [&](std::size_t size, const std::string& name) {
    std::string json = R"({"deviceName":")" + name + R"(","filename":")" + name + R"(","nonce":")" +
                       nonce + R"(","pad":")";
    json += std::string(size - json.size() - 2, ' ') + R"("})";
    return json;
  };
  const std::string refused =
      "glimmerdock: decode frame: photoframe: header longer than 4096 bytes";
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      {"4097 bytes", header(4097, "First")},
      {"2 MiB names", header((std::size_t{4} << 20) + 200, std::string(std::size_t{2} << 20, 'j'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::ftruncate(STDERR_FILENO, 0);
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
    feed(frameWithHeader(c.header, sealed->Ciphertext));
    EXPECT_EQ(logLines(), std::vector<std::string>{refused});
  }
  EXPECT_TRUE(app_->ListTransferLog().empty());
  EXPECT_TRUE(eventNames().empty());
  EXPECT_TRUE(pictures().empty());

  ::ftruncate(STDERR_FILENO, 0);
  ::lseek(STDERR_FILENO, 0, SEEK_SET);
  feed(frameWithHeader(header(4096, "First"), sealed->Ciphertext));
  EXPECT_EQ(pictures().size(), 1u);
  EXPECT_EQ(app_->ListTransferLog().size(), 1u);
  EXPECT_EQ(ackAttempts(logLines()), 1);
}

// Names longer than 255 bytes are cut, at a character boundary, before the
// history, the review queue, the file name or a notification gets them.
TEST_F(Pipeline, LongNamesAreCutBeforeAnythingKeepsThem) {
  const std::string e = "\xc3\xa9";  // é
  std::string letters;
  for (int i = 0; i < 600; ++i) letters += e;
  const struct {
    const char* name;
    std::string sent;
    std::string kept;
  } cases[] = {
      {"ASCII", std::string(1800, 'n'), std::string(255, 'n')},
      {"two-byte letters", letters, letters.substr(0, 254)},
      {"short", "Anna", "Anna"},
  };
  for (const std::string mode : {"auto", "manual"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ", " + c.name);
      fs::remove_all(destination());
      fs::remove(home_ / "notify.log");
      start(mode);
      auto sealed = crypto::Encrypt(kFirstSecret, base::asBytes("photo"));
      ASSERT_TRUE(sealed);
      photoframe::Header header;
      header.DeviceName = c.sent;
      header.Filename = c.sent;
      header.Nonce = wire::base64Encode(sealed->Nonce);
      feed(frameOf(relayclient::kBinaryMessage, photoframe::Encode(header, sealed->Ciphertext)));
      if (mode == "manual") {
        const auto held = app_->ListPendingPhotos();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].DeviceName, c.kept);
        EXPECT_EQ(held[0].Filename, c.kept);
        ASSERT_TRUE(app_->AcceptPendingPhoto(held[0].ID));
      }
      const auto log = app_->ListTransferLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].DeviceName, c.kept);
      EXPECT_EQ(log[0].Filename, c.kept);
      auto file = wire::parseJson(readFile(home_ / ".config/Glimmerdock/config.json"));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->at("log").at(0).at("deviceName").as_string(), c.kept);
      EXPECT_EQ(file->at("log").at(0).at("filename").as_string(), c.kept);
      ASSERT_EQ(pictures().size(), 1u);
      EXPECT_LE(pictures()[0].size(), 255u);
      // A held photo is announced as waiting, and as received once accepted.
      // An accept within the notices' batching second may put the two in
      // one turn of the worker, in either order.
      std::vector<std::string> expected{
          "--app-name=Glimmerdock|--|Glimmerdock|Received photo from " + c.kept + "|"};
      if (mode == "manual") {
        expected.push_back("--app-name=Glimmerdock|--|Glimmerdock|Photo from " + c.kept +
                           " is waiting for your review|");
      }
      std::vector<std::string> shown;
      std::istringstream lines(notifications(expected.size()));
      for (std::string line; std::getline(lines, line);) shown.push_back(line);
      std::sort(expected.begin(), expected.end());
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(shown, expected);
      context_->cancel();
      app_.reset();
      context_ = std::make_shared<relayclient::Context>();
      std::lock_guard lock(mu_);
      emitted_.clear();
    }
  }
}

TEST_F(Pipeline, AStateFileWithLongNamesOpensWithThemCut) {
  const std::string huge(std::size_t{2} << 20, 'h');
  start("auto", R"([{"id":"1","deviceName":")" + huge + R"(","filename":")" + huge +
                    R"(","size":1,"receivedAt":"2025-01-01T00:00:00Z","status":"received"}])");
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].DeviceName, std::string(255, 'h'));
  EXPECT_EQ(log[0].Filename, std::string(255, 'h'));
}

// Makes the store's writes fail while it lives: the state file becomes a
// folder, so that renaming a new one over it fails.
class BlockedStateFile {
 public:
  explicit BlockedStateFile(fs::path stateFile) : path_(std::move(stateFile)) {
    fs::rename(path_, saved());
    fs::create_directories(path_ / "x");
  }
  ~BlockedStateFile() {
    fs::remove_all(path_);
    fs::rename(saved(), path_);
  }
  BlockedStateFile(const BlockedStateFile&) = delete;
  BlockedStateFile& operator=(const BlockedStateFile&) = delete;

 private:
  fs::path saved() const { return path_.string() + ".saved"; }
  fs::path path_;
};

int countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); }));
}

// A photo counts as received only once its history entry is on disk. When
// the history cannot be written, the photos leave no picture (not even a
// temporary one) and no entry, and are answered "error"; sent again once
// the history can be written, each is saved once.
TEST_F(Pipeline, PhotosWhoseHistoryWriteFailsLeaveNothingAndAreSavedOnceWhenSentAgain) {
  start();
  const fs::path statePath = home_ / ".config/Glimmerdock/config.json";
  const relayclient::Frame photos[] = {
      photoFrame(kFirstSecret, "First", "one"),
      photoFrame(kFirstSecret, "First", "two"),
      photoFrame(kSecondSecret, "Second", "three"),
  };
  {
    BlockedStateFile blocked(statePath);
    // Together, as a burst is recorded.
    for (const auto& photo : photos) app_->receive(copy(photo));
    app_->waitRecorded();
    EXPECT_TRUE(pictures().empty());
    EXPECT_TRUE(app_->ListTransferLog().empty());
    EXPECT_TRUE(eventNames().empty());
    const auto lines = logLines();
    EXPECT_GE(countLines(lines, "glimmerdock: append log entry: rename "), 1);
    EXPECT_EQ(ackAttempts(lines), 3);
  }
  for (const auto& photo : photos) feed(photo);
  for (const auto& photo : photos) feed(photo);  // and once more: answered, not saved
  ASSERT_EQ(pictures().size(), 3u);
  std::multiset<std::string> contents;
  for (const auto& name : pictures()) contents.insert(readFile(destination() / name));
  EXPECT_EQ(contents, (std::multiset<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ackAttempts(logLines()), 9);

  context_->cancel();
  app_.reset();
  auto file = wire::parseJson(readFile(statePath));
  ASSERT_TRUE(file);
  const auto& log = file->at("log").as_array();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) EXPECT_EQ(entry.at("status").as_string(), "received");
}

TEST_F(Pipeline, AnAcceptedPhotoWhoseHistoryWriteFailsIsNotSavedAndCanComeAgain) {
  start("manual");
  const fs::path statePath = home_ / ".config/Glimmerdock/config.json";
  const relayclient::Frame photo = photoFrame(kFirstSecret, "First", "accept me");
  feed(photo);
  auto held = app_->ListPendingPhotos();
  ASSERT_EQ(held.size(), 1u);
  {
    BlockedStateFile blocked(statePath);
    auto accepted = app_->AcceptPendingPhoto(held[0].ID);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().message.starts_with("rename ")) << accepted.error().message;
    EXPECT_TRUE(pictures().empty());
    EXPECT_TRUE(app_->ListTransferLog().empty());
    EXPECT_TRUE(app_->ListPendingPhotos().empty());
    EXPECT_EQ(ackAttempts(logLines()), 1);
  }
  // Sent again, it is new to the app: held for the user once more.
  feed(photo);
  held = app_->ListPendingPhotos();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(app_->AcceptPendingPhoto(held[0].ID));
  ASSERT_EQ(pictures().size(), 1u);
  EXPECT_EQ(readFile(destination() / pictures()[0]), "accept me");
  const auto log = app_->ListTransferLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Status, "received");
}

// The phone hears "photo_held" as soon as its photo is held, and again for
// every copy it sends while the photo waits; nobody is connected here, so
// each attempt leaves a line.
TEST_F(Pipeline, AHeldPhotoIsAnnouncedAtOnceAndForEveryCopyWhileItWaits) {
  start("manual");
  const std::string heldLine = "glimmerdock: send held: relayclient: not connected";
  const relayclient::Frame photo = photoFrame(kFirstSecret, "First", "wait for me");
  feed(photo);
  EXPECT_EQ(countLines(logLines(), heldLine), 1);
  feed(photo);
  EXPECT_EQ(countLines(logLines(), heldLine), 2);
  EXPECT_EQ(ackAttempts(logLines()), 0);
  const auto held = app_->ListPendingPhotos();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(app_->RejectPendingPhoto(held[0].ID));
  feed(photo);  // decided: answered, not held again
  EXPECT_EQ(countLines(logLines(), heldLine), 2);
  EXPECT_EQ(ackAttempts(logLines()), 2);
}

}  // namespace

TEST_F(Pipeline, EachStepRunsOnTheExecutorMeantForIt) {
  using Executor = app::App::Executor;
  start();
  feed(photoFrame(kFirstSecret, "First", "saved at once"));
  ASSERT_TRUE(app_->SetSettings({.DestinationFolder = destination().string(),
                                 .ConfirmMode = std::string(store::kConfirmManual),
                                 .RelayAddress = "ws://127.0.0.1:1/ws"}));
  feed(photoFrame(kFirstSecret, "First", "held for review"));
  const auto pendingList = app_->ListPendingPhotos();
  ASSERT_EQ(pendingList.size(), 1u);
  ASSERT_TRUE(app_->RejectPendingPhoto(pendingList[0].ID));

  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Executor>> seen;
  for (const Emitted& e : emitted_) seen.emplace_back(e.event, e.executor);
  // The history write, the final name and their events on the recorder; the
  // photo that waits is announced by the pipeline; the user's decision runs
  // on the caller's thread.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Executor>>{
                      {"log:appended", Executor::kRecorder},
                      {"photo:received", Executor::kRecorder},
                      {"photo:pending", Executor::kPipeline},
                      {"log:appended", Executor::kOther},
                  }));
}

// A relay that hands the app photos and never reads what the app sends back:
// the acknowledgements soon fill the way to it, and the first that waits
// for long fails ("send ack: write: i/o timeout"). Every photo is saved before
// that, none waiting for an acknowledgement before it.
TEST_F(Pipeline, AnAcknowledgementTheRelayDoesNotReadHoldsUpNoPhoto) {
  constexpr std::size_t kPhotos = 2000;
  std::vector<relayclient::Frame> photos;
  for (std::size_t i = 0; i < kPhotos; ++i) {
    photos.push_back(photoFrame(kFirstSecret, "First", "photo " + std::to_string(i)));
  }
  relaytest::Signal go, done;
  relaytest::LoopbackServer relay(
      [&](relaytest::tcp::socket& socket) {
        relaytest::ServerWebSocket ws(socket);
        ws.accept();
        boost::beast::flat_buffer registration;
        ws.read(registration);
        if (go.wait() && !done.raised()) {
          ws.binary(true);
          for (const relayclient::Frame& photo : photos) {
            ws.write(boost::asio::buffer(photo.Data.data(), photo.Data.size()));
          }
        }
        done.wait();
      },
      /*narrow=*/true);
  start("auto", "[]", relay.url("ws", "127.0.0.1", "/ws"));
  // The pictures go to memory where there is a memory file system, so that
  // saving them takes far less than the write's time limit.
  std::optional<TempDir> fast;
  if (fs::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    fast.emplace();
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(app_->SetSettings({.DestinationFolder = fast->path().string(),
                                   .ConfirmMode = "auto",
                                   .RelayAddress = relay.url("ws", "127.0.0.1", "/ws")}));
  }
  ASSERT_TRUE(relaytest::eventually([&] { return app_->GetConnectionStatus(); }));
  go.raise();

  const auto ackFailed = [&] {
    const auto lines = logLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("glimmerdock: send ack: ");
    });
  };
  const bool allSaved =
      relaytest::eventually([&] { return eventsNamed("photo:received") == kPhotos; });
  const bool failedBefore = ackFailed();
  done.raise();
  EXPECT_TRUE(allSaved) << eventsNamed("photo:received") << " of " << kPhotos << " saved";
  EXPECT_FALSE(failedBefore) << "a photo waited for an acknowledgement before it";
}
