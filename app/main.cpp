// glimmerdock: the desktop app. One window whose page is the whole user
// interface; the application object behind it does the work.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/command_line.hpp"
#include "app/embedded_page.hpp"
#include "app/window.hpp"
#include "internal/shell/shell.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: glimmerdock [--help | --version]\n"
    "\n"
    "Receives photos from paired phones through a relay and saves them into\n"
    "your folder. Everything else happens in the window.\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = app::answerCommandLine("glimmerdock", kUsage, {argv + 1, argv + argc})) {
    return *answered;
  }
  auto port = std::make_shared<shell::Port>();
  // One instance per data folder: a second start brings this window to the
  // front instead, and ends.
  auto instance = app::claimWindowInstance(port);
  if (!instance) return instance.error();
  // The application lives until the process ends; its executors (the network
  // thread, the workers that run the pipeline and recorder strands, the
  // notices worker, the preview threads) are never torn down.
  auto* application = new app::App(app::windowHost(port));
  // The page's calls and the start-up run on its pool.
  app::BridgeCalls calls(
      [application](std::string_view method, const boost::json::array& args, app::BridgeDone done) {
        app::callBridge(*application, method, args, std::move(done));
      });
  shell::Options options = app::windowOptions(*application, calls, port);
  options.Page = app::embeddedPage();
  options.BridgeScript = std::string(app::embeddedBridgeScript());

  const auto status = shell::run(options);
  if (!status) std::fprintf(stderr, "glimmerdock: %s\n", status.error().message.c_str());
  application->flushStore();
  // The network thread and the application's workers still run: leave
  // without tearing down what they may be using, once the activation socket
  // is gone.
  instance->listener.reset();
  std::fflush(nullptr);
  ::_exit(status ? 0 : 1);
}
