#include <utility>

#include "internal/shell/shell.hpp"
#include "internal/wire/json_writer.hpp"

namespace shell {

void emit(Port& port, std::string_view name, const std::optional<std::string>& payload) {
  std::function<void(std::string)> deliver;
  {
    std::lock_guard lock(port.mu);
    deliver = port.deliver;
  }
  if (!deliver) return;
  std::string message = "{\"event\":";
  wire::appendJsonString(message, name);
  message += ",\"payload\":[";
  if (payload) message += *payload;
  message += "]}";
  deliver(std::move(message));
}

wire::Result<std::string> chooseFolder(Port& port) {
  std::function<wire::Result<std::string>()> choose;
  {
    std::lock_guard lock(port.mu);
    choose = port.chooseFolder;
  }
  if (!choose) return wire::fail("shell: the window is not open");
  return choose();
}

void present(Port& port) {
  std::function<void()> bringToFront;
  {
    std::lock_guard lock(port.mu);
    bringToFront = port.present;
  }
  if (bringToFront) bringToFront();
}

}  // namespace shell
