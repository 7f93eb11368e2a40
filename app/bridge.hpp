#pragma once

#include <boost/json/array.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/bridge_messages.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace boost::asio {
class thread_pool;
}

namespace app {

// Takes a bound method's outcome: its JSON result ("null" for none) or its
// error. Called exactly once, from any thread.
using BridgeDone = std::function<void(base::Result<std::string> result)>;

// A bound method as the page calls it: JSON arguments in, and `done` called
// once with the outcome, before it returns or later from another thread (a
// method that waits for the user, say, returns at once and calls `done` when
// the answer comes).
using BridgeHandler =
    std::function<void(App& app, const boost::json::array& args, BridgeDone done)>;

// Every method the page may call, by name. The window and the headless host
// both dispatch through this one table.
const std::map<std::string, BridgeHandler, std::less<>>& bridgeMethods();

// Calls `method` with `args`. An unknown method, or a wrong number or type of
// arguments, is refused with an error and nothing is run.
void callBridge(App& app, std::string_view method, const boost::json::array& args, BridgeDone done);


// How a host runs one call: callBridge on its App, or a test host's own
// methods in front of it.
using BridgeCall =
    std::function<void(std::string_view method, const boost::json::array& args, BridgeDone done)>;

// Runs the page's calls, and the start-up, on one small pool of threads that
// it owns; both hosts (the window and glimmerdock-headless) go through it.
// Destroying it waits for the tasks that are running.
struct BridgeCalls {
  explicit BridgeCalls(BridgeCall call);
  ~BridgeCalls();
  BridgeCalls(const BridgeCalls&) = delete;
  BridgeCalls& operator=(const BridgeCalls&) = delete;

  // Runs `task` on the pool.
  void post(std::function<void()> task);
  // Reads one request text and runs its call on the pool. `reply` gets the
  // reply text once the call is done, from any thread, so replies may come
  // in any order; a text that is no request gets its refusal at once.
  void handle(std::string_view text, std::function<void(std::string message)> reply);
  // Returns once every call handled so far has replied.
  void waitIdle();

  // Calls under way, shared with their completions, which may outlive this.
  struct InFlight {
    base::Mutex mu;
    base::CondVar idle;
    int count GUARDED_BY(mu) = 0;
  };

 private:
  BridgeCall call_;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace app
