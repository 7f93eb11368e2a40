#include <gio/gio.h>

#include <string>
#include <utility>

#include "internal/desktop/desktop.hpp"
#include "internal/notify/session_bus.hpp"

namespace desktop {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Takes the error's message and frees it.
std::string takeMessage(GError* error) {
  std::string text = error != nullptr ? error->message : "failed";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Starts `xdg-open TARGET`, found on the executable search path, with no
// shell, and does not wait for it: some desktops run the viewer itself in
// its place. GLib reaps it (through an intermediate child), so it leaves no
// zombie behind. An error when it cannot be started.
base::Status startXdgOpen(const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  const gboolean started =
      g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDIN_FROM_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  if (started) return {};
  return base::fail("xdg-open " + target + ": " + takeMessage(error));
}

// ShowItems over the session bus: true once the file manager has it; false,
// having asked nobody, when there is no bus or nobody serves the name (and
// none can be started); an error when the call failed otherwise.
base::Result<bool> showItemsOverDBus(const std::string& path) {
  const std::string uri = fileUri(path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  // ShowItems(as uris, s startupId).
  return notify::callSessionService(kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                    g_variant_new("(^ass)", uris, ""), nullptr, kCallTimeout,
                                    "show " + path + ": ShowItems " + kFileManager);
}

}  // namespace

base::Status OpenFile(const std::string& path) {
  const std::string uri = fileUri(path);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // No application for the file's type as GIO sees the desktop, or one that
  // could not be launched: xdg-open may know the desktop better.
  const std::string why = takeMessage(error);
  if (auto started = startXdgOpen(path); !started) {
    return base::fail("open " + path + ": " + why + "; " + started.error().message);
  }
  return {};
}

base::Status ShowInFolder(const std::string& path) {
  auto shown = showItemsOverDBus(path);
  if (!shown) return std::unexpected(shown.error());
  if (*shown) return {};
  // No file manager on the bus: its folder opens, without the selection.
  if (auto started = startXdgOpen(folderOf(path)); !started) {
    return base::fail("show " + path + ": " + started.error().message);
  }
  return {};
}

}  // namespace desktop
