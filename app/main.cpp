// glimmerdock: the desktop app. One window whose page is the whole user
// interface; the application object behind it does the work.

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/embedded_page.hpp"
#include "app/memory.hpp"
#include "internal/shell/shell.hpp"

int main() {
  app::returnLargeBuffersToTheSystem();
  auto port = std::make_shared<shell::Port>();
  app::Host host;
  host.emit = [port](std::string_view event, std::optional<std::string> payload) {
    shell::emit(*port, event, payload);
  };
  host.chooseFolder = [port] { return shell::chooseFolder(*port); };
  // The application lives until the process ends; its receiver and pairing
  // threads are never torn down.
  auto* application = new app::App(std::move(host));

  shell::Options options;
  options.Title = "Glimmerdock";
  options.Width = 900;
  options.Height = 700;
  options.Background = {20, 20, 24, 1};
  options.Page = app::embeddedPage();
  options.BridgeScript = std::string(app::embeddedBridgeScript());
  options.Startup = [application](relayclient::ContextPtr context) {
    application->startup(std::move(context));
  };
  options.Call = [application](std::string_view method, const boost::json::array& args) {
    return app::callBridge(*application, method, args);
  };
  options.Port = port;

  if (auto status = shell::run(options); !status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message.c_str());
  }
  return 0;
}
