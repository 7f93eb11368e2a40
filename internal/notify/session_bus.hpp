#pragma once

#include <gio/gio.h>

#include <string>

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

}  // namespace notify
