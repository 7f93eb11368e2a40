#include "internal/notify/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "internal/base/mutex.hpp"

namespace notify {
namespace {

// One private connection to the session bus, made on first use and kept;
// made again when it has closed or the address has changed. Private, so that
// the bus going away never ends the process (GIO's shared connection exits
// on close) and nothing else in the process shares its state.
struct BusConnection {
  base::Mutex mu;
  std::string address GUARDED_BY(mu);
  GDBusConnection* connection GUARDED_BY(mu) = nullptr;
};

BusConnection& busConnection() {
  static BusConnection bus;
  return bus;
}

}  // namespace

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

GDBusConnection* connectToBus(const std::string& address, GError** error) {
  BusConnection& bus = busConnection();
  GDBusConnection* stale = nullptr;
  {
    base::MutexLock lock(bus.mu);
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
    base::MutexLock lock(bus.mu);
    replaced = std::exchange(bus.connection, G_DBUS_CONNECTION(g_object_ref(made)));
    bus.address = address;
  }
  if (replaced != nullptr) g_object_unref(replaced);
  return made;
}

std::string dbusErrorText(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

base::Result<bool> callSessionService(const char* service, const char* objectPath,
                                      const char* interface, const char* method,
                                      GVariant* arguments, const GVariantType* replyType,
                                      std::chrono::milliseconds timeout, const std::string& what) {
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    g_variant_unref(g_variant_ref_sink(arguments));
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* connection = connectToBus(address, &error);
  if (connection == nullptr) {
    // No bus to be reached there after all: as if there were none.
    g_error_free(error);
    g_variant_unref(g_variant_ref_sink(arguments));
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service, objectPath, interface, method, arguments, replyType,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
  g_object_unref(connection);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return true;
  }
  // Nobody serves the name on this bus, and none can be started.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_error_free(error);
    return false;
  }
  std::string text = what + ": " + dbusErrorText(error);
  g_error_free(error);
  return base::fail(std::move(text));
}

}  // namespace notify
