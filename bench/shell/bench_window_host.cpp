// The desktop app as glimmerdock's main builds it, with the page read from a
// folder (the page build in the build tree) and two marks on standard output
// for the start-up measures: "page" at the page's first bound-method call
// (its script is running) and "registered" at the first "relay:status" true.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/window.hpp"
#include "internal/shell/shell.hpp"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mark(std::atomic<bool>& done, const char* text) {
  if (done.exchange(true)) return;
  std::fprintf(stdout, "%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_window_host PAGE_DIR BRIDGE_SCRIPT\n", stderr);
    return 2;
  }
  // The page's bytes live as long as the process.
  auto* contents = new std::vector<std::pair<std::string, std::string>>();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    contents->emplace_back(std::filesystem::relative(entry.path(), argv[1]).generic_string(),
                           readFile(entry.path()));
  }
  static std::atomic<bool> pageMarked{false};
  static std::atomic<bool> registeredMarked{false};

  auto port = std::make_shared<shell::Port>();
  app::Host host = app::windowHost(port);
  host.emit = [emit = host.emit](std::string_view event, std::optional<std::string> payload) {
    if (event == "relay:status" && payload == "true") mark(registeredMarked, "registered");
    emit(event, std::move(payload));
  };
  auto* application = new app::App(std::move(host));

  app::BridgeCalls calls(
      [application](std::string_view method, const boost::json::array& args, app::BridgeDone done) {
        mark(pageMarked, "page");
        app::callBridge(*application, method, args, std::move(done));
      });
  shell::Options options = app::windowOptions(*application, calls, port);
  for (const auto& [path, bytes] : *contents) options.Page.emplace(path, bytes);
  options.BridgeScript = readFile(argv[2]);
  if (auto status = shell::run(options); !status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message.c_str());
  }
  return 0;
}
