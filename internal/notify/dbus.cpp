#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "internal/notify/notify.hpp"

namespace notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

// The session bus's address, or empty when there is none. GIO would start a
// bus of its own (autolaunch) when it finds none; a notification is not
// worth a new daemon, so this only looks where a running bus is announced.
std::string sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// One private connection to the session bus, made on first use and kept;
// made again when it has closed or the address has changed. Private, so that
// the bus going away never ends the process (GIO's shared connection exits
// on close) and nothing else in the process shares its state.
struct BusConnection {
  std::mutex mu;  // guards the fields below
  std::string address;
  GDBusConnection* connection = nullptr;
};

BusConnection& busConnection() {
  static BusConnection bus;
  return bus;
}

// A reference to the kept connection to `address`, or to a new one.
GDBusConnection* connectTo(const std::string& address, GError** error) {
  BusConnection& bus = busConnection();
  GDBusConnection* stale = nullptr;
  {
    std::lock_guard lock(bus.mu);
    if (bus.connection != nullptr && bus.address == address &&
        !g_dbus_connection_is_closed(bus.connection)) {
      return G_DBUS_CONNECTION(g_object_ref(bus.connection));
    }
    stale = std::exchange(bus.connection, nullptr);
  }
  if (stale != nullptr) g_object_unref(stale);
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (made == nullptr) return nullptr;
  GDBusConnection* replaced = nullptr;
  {
    std::lock_guard lock(bus.mu);
    replaced = std::exchange(bus.connection, G_DBUS_CONNECTION(g_object_ref(made)));
    bus.address = address;
  }
  if (replaced != nullptr) g_object_unref(replaced);
  return made;
}

std::string messageOf(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

}  // namespace

wire::Result<bool> showOverDBus(std::string_view title, std::string_view message,
                                std::chrono::milliseconds timeout) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* connection = connectTo(address, &error);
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
  std::string text = std::string("Notify ") + kService + ": " + messageOf(error);
  g_error_free(error);
  return wire::fail(std::move(text));
}

}  // namespace notify
