// Opening a saved photo and showing it in its folder, for real: GIO finds a
// fake viewer through desktop files of this test's own, a fake xdg-open on
// PATH stands in for the desktop's, and a fake file manager serves
// org.freedesktop.FileManager1 on the session bus that dbus-run-session
// made for this program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/desktop/desktop.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// GIO reads the desktop's folders once per process, so they are set before
// anything runs: its own applications folder, with a fake viewer that is
// the default for PNG and nothing for JPEG, and the system's MIME database.
struct Desktop {
  TempDir root;
  fs::path viewerRecord = root / "viewer.txt";
  Desktop() {
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "system");
    fs::create_directories(root / "config");
    fs::create_symlink("/usr/share/mime", root / "system/mime");
    testsupport::writeScript(
        root / "fake-viewer",
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"" + viewerRecord.string() + "\"\n");
    writeFile(root / "data/applications/glimmerdock-test-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" +
                  (root / "fake-viewer").string() + " %f\nMimeType=image/png;\n");
    writeFile(root / "config/mimeapps.list",
              "[Default Applications]\nimage/png=glimmerdock-test-viewer.desktop\n");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  }
};

Desktop& desktopFolders() {
  static Desktop desktop;
  return desktop;
}
const bool kDesktopReady = (desktopFolders(), true);

// A file's content once a process started in the background has written it.
std::string awaitFile(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  // The writer appends in one go; give it the moment to finish.
  std::this_thread::sleep_for(50ms);
  return fs::exists(path) ? readFile(path) : std::string();
}

std::string nulJoined(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += f + '\0';
  return out;
}

class OpenAndShow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kDesktopReady);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0') << "run under dbus-run-session";
    savedPath_ = std::getenv("PATH");
    fs::create_directories(dir_ / "bin");
    testsupport::writeScript(dir_ / "bin/xdg-open",
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"" +
                                 xdgOpenRecord().string() + "\"\n");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    fs::remove(desktopFolders().viewerRecord);
    // A name no shell would leave alone.
    fs::create_directories(dir_ / "Sam's photos");
    png_ = (dir_ / "Sam's photos/Sam's-Pixel_20261217_180323_6adb74d9 $(touch x).png").string();
    jpeg_ = (dir_ / "Sam's photos/Sam's-Pixel_20261217_180324_0a1b2c3d `x`.jpg").string();
    writeFile(png_, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(jpeg_, "\xff\xd8\xff\xe0\0\x10JFIF\0");
  }

  void TearDown() override {
    if (fileManager_) fileManager_->signalAndWait(SIGTERM);
    ::setenv("PATH", savedPath_.c_str(), 1);
  }

  void startFileManager() {
    fileManager_ = std::make_unique<testsupport::Subprocess>(testsupport::Subprocess::Options{
        {FAKE_FILE_MANAGER, (dir_ / "shown.txt").string()}, {}, true});
    ASSERT_EQ(fileManager_->readLine(10s), "ready");
  }

  fs::path xdgOpenRecord() const { return dir_ / "xdg-open.txt"; }

  TempDir dir_;
  std::string savedPath_, png_, jpeg_;
  std::unique_ptr<testsupport::Subprocess> fileManager_;
};

TEST_F(OpenAndShow, OpenFileLaunchesGiosDefaultApplicationWithThePath) {
  ASSERT_TRUE(desktop::OpenFile(png_));
  EXPECT_EQ(awaitFile(desktopFolders().viewerRecord), nulJoined({png_}));
  EXPECT_FALSE(fs::exists(xdgOpenRecord()));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(OpenAndShow, OpenFileOfATypeGioHasNoApplicationForGoesToXdgOpen) {
  ASSERT_TRUE(desktop::OpenFile(jpeg_));
  EXPECT_EQ(awaitFile(xdgOpenRecord()), nulJoined({jpeg_}));
  EXPECT_FALSE(fs::exists(desktopFolders().viewerRecord));
}

TEST_F(OpenAndShow, OpenFileWithNeitherSaysWhy) {
  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  const auto opened = desktop::OpenFile(jpeg_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message.starts_with("open " + jpeg_ + ": ")) << opened.error().message;
  EXPECT_NE(opened.error().message.find("xdg-open"), std::string::npos) << opened.error().message;
}

TEST_F(OpenAndShow, ShowInFolderAsksTheFileManagerForTheFilesUri) {
  startFileManager();
  ASSERT_TRUE(desktop::ShowInFolder(png_));
  const std::string uri = desktop::fileUri(png_);
  EXPECT_NE(uri.find("Sam%27s%20photos/Sam%27s-Pixel_20261217_180323_6adb74d9%20%24%28touch"),
            std::string::npos);
  EXPECT_EQ(readFile(dir_ / "shown.txt"), nulJoined({uri, ""}) + "\n");
  EXPECT_FALSE(fs::exists(xdgOpenRecord()));
}

TEST_F(OpenAndShow, ShowInFolderWithoutAFileManagerOpensTheFolder) {
  ASSERT_TRUE(desktop::ShowInFolder(png_));
  EXPECT_EQ(awaitFile(xdgOpenRecord()), nulJoined({(dir_ / "Sam's photos").string()}));
}

TEST_F(OpenAndShow, ShowInFolderWithoutASessionBusOpensTheFolder) {
  startFileManager();
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);  // no "bus" socket in it
  const auto shown = desktop::ShowInFolder(jpeg_);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(awaitFile(xdgOpenRecord()), nulJoined({(dir_ / "Sam's photos").string()}));
  EXPECT_FALSE(fs::exists(dir_ / "shown.txt"));
}

}  // namespace
