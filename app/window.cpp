/*
 * Joins the back end to the shell's window in both directions: events and folder requests go out
 * through the port, while start-up, page requests and preview requests come in through callbacks.
 * The callbacks share ownership of the port but hold the application and its calls by reference,
 * so those two must outlive the callbacks.
 */
#include "app/window.hpp"

#include "app/bridge_messages.hpp"
#include "internal/base/log.hpp"

namespace app {

Host windowHost(const std::shared_ptr<shell::Port>& port) {
  Host host;
  host.emit = [port](std::string_view event, std::optional<std::string> payload) {
    shell::deliver(*port, bridgeEvent(event, payload));
  };
  host.chooseFolder = [port](std::function<void(base::Result<std::string>)> done) {
    shell::chooseFolder(*port, std::move(done));
  };
  return host;
}

shell::Options windowOptions(App& application, BridgeCalls& calls,
                             const std::shared_ptr<shell::Port>& port) {
  shell::Options options;
  options.Title = "Glimmerdock";
  options.Width = 900;
  options.Height = 700;
  options.Background = {20, 20, 24, 1};
  options.Startup = [&application, &calls](relayclient::ContextPtr context) {
    // The context is moved into the posted task, which owns it until start-up runs.
    calls.post([&application, context = std::move(context)] { application.startup(context); });
  };
  options.Receive = [&calls](std::string request, std::function<void(std::string)> reply) {
    calls.handle(request, std::move(reply));
  };
  // Made on the previews executor, as GetPhotoPreview's are.
  options.Preview = [&application](std::string id, int size,
                                   std::function<void(base::Result<shell::Picture>)> done) {
    application.GetPhotoPreviewAsync(
        std::move(id), size, [done = std::move(done)](base::Result<preview::Preview> made) {
          // An error goes to the same callback as a picture, so the shell gets an answer either
          // way.
          if (!made) return done(std::unexpected(made.error()));
          done(shell::Picture{made->MimeType, std::string(base::asText(made->Bytes))});
        });
  };
  options.Port = port;
  return options;
}

std::expected<Instance, int> claimWindowInstance(const std::shared_ptr<shell::Port>& port) {
  // Captured by value, so the port stays alive as long as the claim can still call back.
  return claimInstance(InstanceKind::kWindow, [port] {
    base::logLine("glimmerdock: activated");
    shell::present(*port);
  });
}

}  // namespace app
