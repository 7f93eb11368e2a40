#include "app/window.hpp"

#include "app/bridge.hpp"
#include "internal/wire/log.hpp"

namespace app {

Host windowHost(const std::shared_ptr<shell::Port>& port) {
  Host host;
  host.emit = [port](std::string_view event, std::optional<std::string> payload) {
    shell::emit(*port, event, payload);
  };
  host.chooseFolder = [port] { return shell::chooseFolder(*port); };
  return host;
}

shell::Options windowOptions(App& application, const std::shared_ptr<shell::Port>& port) {
  shell::Options options;
  options.Title = "Glimmerdock";
  options.Width = 900;
  options.Height = 700;
  options.Background = {20, 20, 24, 1};
  options.Startup = [&application](relayclient::ContextPtr context) {
    application.startup(std::move(context));
  };
  options.Call = [&application](std::string_view method, const boost::json::array& args) {
    return callBridge(application, method, args);
  };
  options.Port = port;
  return options;
}

std::expected<Instance, int> claimWindowInstance(const std::shared_ptr<shell::Port>& port) {
  return claimInstance(InstanceKind::Window, [port] {
    wire::logLine("glimmerdock: activated");
    shell::present(*port);
  });
}

}  // namespace app
