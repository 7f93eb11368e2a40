#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/relay/embedded_site.hpp"
#include "tools/relay/relay.hpp"

int main(int argc, char** argv) {
  // Standard output is a pipe when another program reads the URL line; a
  // reader that went away must not kill the relay.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = relay::parseOptions(args);
  if (!options) {
    std::cerr << "glimmerdock-relay: " << options.error().message << "\n\n" << relay::usage();
    return 2;
  }
  if (options->help) {
    std::cout << relay::usage();
    return 0;
  }
  if (options->version) {
    std::cout << relay::versionLine();
    return 0;
  }
  return relay::run(*options, relay::embeddedSite());
}
