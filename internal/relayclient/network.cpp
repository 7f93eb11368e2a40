#include "internal/relayclient/network.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

#include "internal/base/log.hpp"

namespace relayclient {
namespace {

namespace asio = boost::asio;

struct Network {
  Network() : thread([this] { run(); }) {}

  void run() {
    runningHere = true;
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // Connections turn their own failures into errors; whatever still
        // escapes a handler must not end every other connection with it.
        base::logLine(std::string("relayclient: network handler: ") + e.what());
      }
    }
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
  static thread_local bool runningHere;
  std::thread thread;
};

thread_local bool Network::runningHere = false;

}  // namespace

asio::io_context& network() {
  // Lives as long as the process: connections may be let go, and their
  // handlers end, up to the very end, after static destructors have begun.
  static Network* const shared = new Network;
  return shared->io;
}

bool onNetworkThread() { return Network::runningHere; }

}  // namespace relayclient
