#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/relayclient/context.hpp"
#include "internal/wire/error.hpp"

namespace shell {

// A colour as four bytes: red, green, blue, alpha (0 to 255).
struct Rgba {
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;
  std::uint8_t Alpha = 255;
};

// A page tree held in memory: paths relative to the web root ("index.html",
// "assets/app-1a2b.js") to the files' bytes. The bytes must outlive the run.
using PageFiles = std::map<std::string, std::string_view, std::less<>>;

// A bound-method call of the page: the method's JSON result, or its error.
using CallFunction = std::function<wire::Result<std::string>(std::string_view method,
                                                             const boost::json::array& args)>;

// How the back end reaches the window from any thread. It is made before the
// window exists (the application object needs it when it is created); the
// running window fills in `deliver`, `chooseFolder` and `present` and clears
// them when it ends, so what is sent outside that time is dropped.
struct Port {
  std::mutex mu;  // guards the fields below
  // Hands one bridge message (JSON text) to the page, in the order given.
  std::function<void(std::string message)> deliver;
  std::function<wire::Result<std::string>()> chooseFolder;
  // Asks the UI thread to bring the window to the front; returns at once.
  std::function<void()> present;
};

// Sends the event `name` with its one JSON payload value, or none.
void emit(Port& port, std::string_view name, const std::optional<std::string>& payload);

// Shows the folder dialog and waits for it: the chosen path, or "" when the
// user cancels.
wire::Result<std::string> chooseFolder(Port& port);

// Brings the window to the front (shows it, raises it, gives it the focus),
// from any thread. Before the window is open or after it has closed, nothing
// happens: a window that opens is at the front anyway.
void present(Port& port);

struct Options {
  std::string Title;
  int Width = 0;
  int Height = 0;
  Rgba Background;
  PageFiles Page;
  // Script put at the top of index.html's head, before any of the page's.
  std::string BridgeScript;
  // Runs once on a thread of its own as the page begins to load.
  std::function<void(relayclient::ContextPtr context)> Startup;
  // The bound methods; each call runs on a thread of its own.
  CallFunction Call;
  std::shared_ptr<shell::Port> Port;
};

// Opens the window and runs until the application quits. Fails only when the
// window cannot be opened (no display, for one).
wire::Status run(const Options& options);

}  // namespace shell
