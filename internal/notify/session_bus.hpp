#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>

#include "internal/base/error.hpp"

// The session bus as the desktop's services are reached over it: the
// notification service here, the file manager in internal/desktop.
namespace notify {

// The session bus's address, or empty when there is none. GIO would start a
// bus of its own (autolaunch) when it finds none; a notification, or a file
// shown, is not worth a new daemon, so this only looks where a running bus
// is announced.
std::string sessionBusAddress();

// A reference to the process's kept connection to `address`, or to a new
// one, which is then kept; null with `error` set when none can be made.
// Release it with g_object_unref.
GDBusConnection* connectToBus(const std::string& address, GError** error);

// The message of a failed D-Bus call, without GIO's remote-error prefix.
std::string dbusErrorText(GError* error);

// A call to a desktop service on the session bus: `method` of `interface` at
// `service`'s `objectPath`, with `arguments` (floating, taken). True once the
// service has answered with a reply of `replyType` (null: any); false, having
// asked nobody or nobody able to answer, when there is no session bus, or
// nobody serves `service` on it and none can be started; an error beginning
// with `what` when the call failed otherwise.
base::Result<bool> callSessionService(const char* service, const char* objectPath,
                                      const char* interface, const char* method,
                                      GVariant* arguments, const GVariantType* replyType,
                                      std::chrono::milliseconds timeout, const std::string& what);

}  // namespace notify
