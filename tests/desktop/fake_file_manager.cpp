// A stand-in for the desktop's file manager, for tests run under
// dbus-run-session: owns org.freedesktop.FileManager1 on the session bus,
// prints "ready" once it does, and appends the arguments of every ShowItems
// call to RECORD_FILE: each URI, then the startup ID, each ended by a NUL,
// and a newline after the call.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// GIO checks incoming calls against this description before onMethodCall runs, so a method or
// argument type not listed here is answered with an error.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// Set by main before the loop starts, then read by onMethodCall.
std::string recordFile;

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const gchar* startupID = nullptr;
    // "as" allocates an iterator that must be freed below, while "&s" only borrows the string from
    // `parameters`.
    g_variant_get(parameters, "(as&s)", &uris, &startupID);
    std::string line;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      line += uri;
      line += '\0';
    }
    g_variant_iter_free(uris);
    line += startupID;
    line += '\0';
    line += '\n';
    // The record is written and closed before the reply goes out, so a caller that has its answer
    // can read the file at once. One URI with an empty startup ID gives the URI, two NULs and a
    // newline.
    if (FILE* out = std::fopen(recordFile.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fclose(out);
    }
  }
  // The two methods that are not recorded are answered as well; without a reply the caller would
  // wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  // Output to a pipe is buffered in full, so without the flush a waiting test would not see the
  // line.
  std::fflush(stdout);
}

// Also runs when another process already owns the name, because main asks not to be queued for it.
void onNameLost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fprintf(stderr, "fake_file_manager: lost the name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_file_manager RECORD_FILE\n");
    return 2;
  }
  recordFile = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
    return 1;
  }
  const GDBusInterfaceVTable vtable{onMethodCall, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a call made right after "ready"
  // finds it. An ID of 0 means failure.
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired, onNameLost,
                               loop, nullptr);
  g_main_loop_run(loop);
  // The loop ends only through onNameLost, so getting here is a failure.
  return 1;
}
