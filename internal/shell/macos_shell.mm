// The window on macOS: not written yet. A WKWebView shell goes here, built
// only on Apple platforms (see CMakeLists.txt); it implements shell::run with
// the same contract as gtk_shell.cpp, using WKScriptMessage's frameInfo to
// accept bridge messages only from the main frame of the app's own page, and
// fills in the Port's deliver, chooseFolder (an NSOpenPanel sheet that calls
// back when it closes) and present (on the main queue: NSApp
// activateIgnoringOtherApps and the window's makeKeyAndOrderFront).

#include "internal/shell/shell.hpp"

namespace shell {

base::Status run(const Options&) { return base::fail("shell: the macOS window is not built yet"); }

}  // namespace shell
