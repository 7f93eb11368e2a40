#include <gio/gio.h>

#include <string>

#include "internal/notify/notify.hpp"
#include "internal/notify/session_bus.hpp"

namespace notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

}  // namespace

// False when nobody serves notifications on the session bus: the caller
// leaves it to notify-send, which some systems point elsewhere.
base::Result<bool> showOverDBus(std::string_view title, std::string_view message,
                                std::chrono::milliseconds timeout) {
  const std::string summary = summaryText(title);
  const std::string body = bodyText(message);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout (-1: the server's default).
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Glimmerdock", 0u, "", summary.c_str(),
                                      body.c_str(), &actions, &hints, -1);
  return callSessionService(kService, kObjectPath, kService, "Notify", arguments,
                            G_VARIANT_TYPE("(u)"), timeout, std::string("Notify ") + kService);
}

}  // namespace notify
