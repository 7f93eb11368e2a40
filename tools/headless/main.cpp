// glimmerdock-headless: the Glimmerdock back end without a window. It starts
// exactly as the desktop app does (same data folder, receiver and
// notifications) and speaks the bridge's messages as JSON lines:
//   in:  {"id":1,"method":"GetSettings","args":[]}
//   out: {"id":1,"result":{...}} or {"id":1,"error":"text"}
//        {"event":"relay:status","payload":[true]}
// A line that is no request is answered with a null id. Requests run on the
// bridge's pool, so replies may come out of order. End of input waits for
// the requests under way, then ends with status 0.
// Like the window it runs once per data folder: when another instance holds
// the folder it prints "glimmerdock: already running for DIR" on standard
// error and ends with status 1.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/bridge_messages.hpp"
#include "app/command_line.hpp"
#include "app/instance_lock.hpp"
#include "internal/base/mutex.hpp"

namespace {

// Keeps each line whole among the threads that write them.
base::Mutex outputMu;

void writeLine(const std::string& line) EXCLUDES(outputMu) {
  base::MutexLock lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

constexpr std::string_view kUsage =
    "usage: glimmerdock-headless [--help | --version]\n"
    "\n"
    "The Glimmerdock back end without a window: bridge requests as JSON lines\n"
    "on standard input, replies and events on standard output.\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto answered =
          app::answerCommandLine("glimmerdock-headless", kUsage, {argv + 1, argv + argc})) {
    return *answered;
  }
  // Held until the process ends (the system lets it go at _exit, too).
  auto instance = app::claimInstance(app::InstanceKind::kHeadless, nullptr);
  if (!instance) return instance.error();
  app::Host host;
  host.emit = [](std::string_view event, std::optional<std::string> payload) {
    writeLine(app::bridgeEvent(event, payload));
  };
  // No dialog to show: every choice is cancelled.
  host.chooseFolder = [](std::function<void(base::Result<std::string>)> done) {
    done(std::string());
  };

  // The app lives until the process ends, as in the window.
  auto* application = new app::App(std::move(host));
  app::BridgeCalls calls(
      [application](std::string_view method, const boost::json::array& args, app::BridgeDone done) {
        app::callBridge(*application, method, args, std::move(done));
      });
  calls.post([application, context = std::make_shared<relayclient::Context>()] {
    application->startup(context);
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    calls.handle(line, writeLine);
  }
  calls.waitIdle();
  application->flushStore();
  std::fflush(stdout);
  // The application's executors (the network thread, the workers that run
  // the pipeline and recorder strands, the notices worker, the preview
  // threads) run for the life of the process; leave without tearing them
  // down.
  ::_exit(0);
}
