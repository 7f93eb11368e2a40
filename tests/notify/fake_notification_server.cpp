// A stand-in for the desktop's notification service, for tests run under
// dbus-run-session: owns org.freedesktop.Notifications on the session bus,
// prints "ready" once it does, and appends the arguments of every Notify call
// to RECORD_FILE: app_name, replaces_id, app_icon, summary, body and
// expire_timeout, each ended by a NUL. With --hang it never answers Notify,
// as a hung service would not.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GDBus checks calls and replies against this description, so it has to agree with the format
// strings below: the inputs of Notify add up to (susssasa{sv}i) and its output to (u). Calls to
// methods not listed here are refused before they reach the handler.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

std::string recordFile;
bool hang = false;
guint32 lastID = 0;
// Invocations kept without a reply under --hang. They are held until the process ends, so their
// callers go on waiting.
std::vector<GDBusMethodInvocation*> unanswered;

void record(GVariant* parameters) {
  const gchar *appName, *icon, *summary, *body;
  guint32 replaces;
  gint32 timeout;
  // The & formats borrow strings that belong to parameters, so they are not freed and are valid
  // only as long as it is. The two null pointers skip the actions and the hints.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body,
                nullptr, nullptr, &timeout);
  std::string line;
  for (const std::string& field :
       {std::string(appName), std::to_string(replaces), std::string(icon), std::string(summary),
        std::string(body), std::to_string(timeout)}) {
    line += field;
    // Appended as a single character, since adding "\0" as a string would add nothing. An empty
    // field still leaves its NUL, so each call adds exactly six and a reader can split the file
    // into groups of six.
    line += '\0';
  }
  // Opened and closed for each call, so the record is out of this process's buffers before the
  // reply is sent.
  FILE* out = std::fopen(recordFile.c_str(), "ab");
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
}

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    // Recorded before the hang check, so a call that is never answered still shows up in the file.
    record(parameters);
    if (hang) {
      unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    // The counter is raised before use, so the first notification gets ID 1; 0 is not a valid ID.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++lastID));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // Only GetServerInformation can arrive here, because the description lists just three methods.
    // The four strings are name, vendor, version and specification version.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake", "glimmerdock-tests", "1", "1.2"));
  }
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  // Stdout is fully buffered when it is a pipe, so without the flush a test waiting for "ready"
  // would not see it.
  std::fflush(stdout);
}

// Also called when the name could not be acquired in the first place, for instance because another
// service owns it.
void onNameLost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fprintf(stderr, "fake_notification_server: lost the name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks wrong usage, while failures on the bus end with 1.
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_notification_server RECORD_FILE [--hang]\n");
    return 2;
  }
  recordFile = argv[1];
  hang = argc > 2 && std::strcmp(argv[2], "--hang") == 0;

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_notification_server: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "fake_notification_server: %s\n", error->message);
    return 1;
  }
  const GDBusInterfaceVTable vtable{onMethodCall, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that finds the name can
  // call Notify at once. A return value of 0 means failure, as real registration IDs are above 0.
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "fake_notification_server: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name that is already taken is reported as lost straight away, and the
  // process ends instead of waiting for its turn.
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired, onNameLost,
                               loop, nullptr);
  g_main_loop_run(loop);
  // Only onNameLost ends the loop, so getting here is a failure. In normal use the server runs
  // until it is killed or its session ends.
  return 1;
}
