#pragma once

#include <boost/json/array.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "internal/wire/error.hpp"

namespace app {

// A bound method as the page calls it: JSON arguments in, one JSON value out
// ("null" for none) or an error text.
using BridgeHandler =
    std::function<wire::Result<std::string>(App& app, const boost::json::array& args)>;

// Every method the page may call, by name. The window and the headless host
// both dispatch through this one table.
const std::map<std::string, BridgeHandler, std::less<>>& bridgeMethods();

// Calls `method` with `args`. An unknown method, or a wrong number or type of
// arguments, is refused with an error and nothing is run.
wire::Result<std::string> callBridge(App& app, std::string_view method,
                                     const boost::json::array& args);

// The events the back end sends to the page.
const std::vector<std::string_view>& bridgeEvents();

}  // namespace app
