// glimmerdock: the desktop app. One window whose page is the whole user
// interface; the application object behind it does the work.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/embedded_page.hpp"
#include "app/window.hpp"
#include "internal/shell/shell.hpp"

int main() {
  auto port = std::make_shared<shell::Port>();
  // One instance per data folder: a second start brings this window to the
  // front instead, and ends.
  auto instance = app::claimWindowInstance(port);
  if (!instance) return instance.error();
  // The application lives until the process ends; its receiver and pairing
  // threads are never torn down.
  auto* application = new app::App(app::windowHost(port));
  // The page's calls and the start-up run on its pool.
  app::BridgeCalls calls(
      [application](std::string_view method, const boost::json::array& args, app::BridgeDone done) {
        app::callBridge(*application, method, args, std::move(done));
      });
  shell::Options options = app::windowOptions(*application, calls, port);
  options.Page = app::embeddedPage();
  options.BridgeScript = std::string(app::embeddedBridgeScript());

  if (auto status = shell::run(options); !status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message.c_str());
  }
  application->flushStore();
  // The receiver and pairing threads still run: leave without tearing down
  // what they may be using, once the activation socket is gone.
  instance->listener.reset();
  std::fflush(nullptr);
  ::_exit(0);
}
