// The real window around a small test page, with the real application object
// behind it. The page calls bound methods and listens for events; what it
// sees comes back through the bound method "Report" and is printed as
// "report: TEXT" lines on standard output.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/bridge_messages.hpp"
#include "app/window.hpp"
#include "internal/shell/shell.hpp"

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title>
<script src="/assets/test.js"></script></head>
<body style="background:#141418;color:#eee;font-family:sans-serif">
<h1>Glimmerdock window test</h1>
<iframe src="/frame.html" width="300" height="60"></iframe>
<iframe srcdoc="<script>window.webkit.messageHandlers.glimmerdock.postMessage(JSON.stringify({id:1,method:'Report',args:['from srcdoc frame']}))</script>" width="300" height="60"></iframe>
</body></html>
)";

constexpr std::string_view kScript = R"(
const report = (text) => glimmerdock.call("Report", text);
const seen = [];
glimmerdock.on("test:ping", (n) => {
  seen.push(n);
  if (seen.length === 3) report("events " + seen.join(","));
});
glimmerdock.call("GetReceiverID").then((id) => report("receiver " + id));
glimmerdock.call("RemoveDevice").catch((e) => report("rejected " + String(e)));
glimmerdock.call("Ping", 3);
window.addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => report("painted"))));
fetch("/missing.js").then((r) => report("missing " + r.status));
fetch("glimmerdock-preview://photo/no-such-photo?size=64").then(
  (r) => report("preview " + r.status + " " + r.headers.get("cache-control")),
  (e) => report("preview failed " + String(e)));
// A message past the window's own bridge script, straight to the handler.
const handler = window.webkit.messageHandlers.glimmerdock;
Object.getPrototypeOf(handler).postMessage.call(handler,
  JSON.stringify({ id: 99, method: "Report", args: ["forged in main frame"] }));
)";

// With "--dialog": the folder dialog is asked for twice, then another call is
// made while the dialogs wait for the user.
constexpr std::string_view kDialogScript = R"(
const report = (text) => glimmerdock.call("Report", text);
for (const n of [1, 2]) {
  glimmerdock.call("ChooseDestinationFolder").then(
      (folder) => report("chosen " + n + " " + folder), (e) => report("failed " + String(e)));
}
glimmerdock.call("GetReceiverID").then((id) => report("receiver " + id));
)";

constexpr std::string_view kFrame = R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.glimmerdock.postMessage(
  JSON.stringify({ id: 1, method: "Report", args: ["from same-scheme frame"] }));
</script></body></html>
)";

std::mutex outputMu;

void printLine(const std::string& line) {
  std::lock_guard lock(outputMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridgeScript;
  if (argc > 1) {
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) return 2;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      bridgeScript.append(buffer, n);
    }
    std::fclose(file);
  }

  auto port = std::make_shared<shell::Port>();
  // Started as the desktop app starts: one instance per data folder.
  auto instance = app::claimWindowInstance(port);
  if (!instance) return instance.error();
  auto* application = new app::App(app::windowHost(port));
  // Two methods of the test's own beside the app's.
  app::BridgeCalls calls([application, port](std::string_view method,
                                             const boost::json::array& args, app::BridgeDone done) {
    if (method == "Report" && args.size() == 1 && args[0].is_string()) {
      printLine("report: " + std::string(args[0].get_string()));
      return done(std::string("null"));
    }
    if (method == "Ping" && args.size() == 1 && args[0].is_int64()) {
      for (std::int64_t i = 1; i <= args[0].get_int64(); ++i) {
        shell::deliver(*port, app::bridgeEvent("test:ping", std::to_string(i)));
      }
      return done(std::string("null"));
    }
    app::callBridge(*application, method, args, std::move(done));
  });
  shell::Options options = app::windowOptions(*application, calls, port);
  const bool dialog = argc > 2 && std::string_view(argv[2]) == "--dialog";
  options.Page = {{"index.html", kIndex},
                  {"assets/test.js", dialog ? kDialogScript : kScript},
                  {"frame.html", kFrame}};
  options.BridgeScript = bridgeScript;

  if (auto status = shell::run(options); !status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message.c_str());
  }
  application->flushStore();
  printLine("quit");
  // The network thread and the application's workers still run: leave
  // without tearing down what they may be using, once the activation socket
  // is gone.
  instance->listener.reset();
  std::fflush(nullptr);
  ::_exit(0);
}
