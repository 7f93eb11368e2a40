#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/relayclient/context.hpp"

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

// Takes one request text of the page and answers it through `reply` (one
// reply text, from any thread, at any later time). The shell only carries the
// texts; what they mean is the bridge's (app/bridge_messages.hpp).
using RequestFunction =
    std::function<void(std::string request, std::function<void(std::string message)> reply)>;

// Gets the chosen folder's path, or "" when the user cancelled.
using FolderDone = std::function<void(base::Result<std::string> folder)>;

// How the back end reaches the window from any thread. It is made before the
// window exists (the application object needs it when it is created); the
// running window fills in `deliver`, `chooseFolder` and `present` and clears
// them when it ends, so what is sent outside that time is dropped.
struct Port {
  base::Mutex mu;
  // Hands one message text to the page, in the order given.
  std::function<void(std::string message)> deliver GUARDED_BY(mu);
  // Queues a folder dialog and returns at once.
  std::function<void(FolderDone done)> chooseFolder GUARDED_BY(mu);
  // Asks the UI thread to bring the window to the front; returns at once.
  std::function<void()> present GUARDED_BY(mu);
};

// Hands one message text (an event) to the page; dropped when no window is
// open.
void deliver(Port& port, std::string message);

// Shows the folder dialog and returns at once; `done` gets the chosen path,
// or "" when the user cancels, once the dialog has closed (on the UI thread).
// A dialog asked for while one is open waits for it to close.
void chooseFolder(Port& port, FolderDone done);

// Brings the window to the front (shows it, raises it, gives it the focus),
// from any thread. Before the window is open or after it has closed, nothing
// happens: a window that opens is at the front anyway.
void present(Port& port);

// A picture for the page: its media type and bytes.
struct Picture {
  std::string ContentType;
  std::string Bytes;
};

// Makes the picture called `name` at `size` pixels and hands it, or the
// error when there is none, to `done`: once, from any thread, at any later
// time. It must return at once.
using PictureFunction = std::function<void(std::string name, int size,
                                           std::function<void(base::Result<Picture>)> done)>;

struct Options {
  std::string Title;
  int Width = 0;
  int Height = 0;
  Rgba Background;
  PageFiles Page;
  // Script put at the top of index.html's head, before any of the page's.
  std::string BridgeScript;
  // Called once on the UI thread as the page begins to load; it must return
  // at once, handing the start-up to a task of its own.
  std::function<void(relayclient::ContextPtr context)> Startup;
  // Every request text from the app's page in the main frame.
  RequestFunction Receive;
  // The previews the app's page shows as glimmerdock-preview://photo/NAME
  // ?size=N, straight into an <img> without Base64 through the bridge; the
  // web view is told not to store them (Cache-Control: no-store).
  PictureFunction Preview;
  std::shared_ptr<shell::Port> Port;
};

// Opens the window and runs until the application quits. Fails only when the
// window cannot be opened (no display, for one).
base::Status run(const Options& options);

}  // namespace shell
