#include <gio/gio.h>

#include <string>

#include "internal/notify/notify.hpp"
#include "internal/notify/session_bus.hpp"

namespace notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

}  // namespace

wire::Result<bool> showOverDBus(std::string_view title, std::string_view message,
                                std::chrono::milliseconds timeout) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(address, &error);
  if (connection == nullptr) {
    // No bus to be reached there after all: as if there were none.
    g_error_free(error);
    return false;
  }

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
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kService, kObjectPath, kService, "Notify", arguments, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
  g_object_unref(connection);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return true;
  }
  // Nobody serves notifications on this bus, and none can be started: leave
  // it to notify-send, which some systems point elsewhere.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_error_free(error);
    return false;
  }
  std::string text = std::string("Notify ") + kService + ": " + dbusErrorText(error);
  g_error_free(error);
  return wire::fail(std::move(text));
}

}  // namespace notify
