#pragma once

#include <memory>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/instance_lock.hpp"
#include "internal/shell/shell.hpp"

namespace app {

// The back end's way to the window: events and the folder dialog go through
// the shell's port, from any thread.
Host windowHost(const std::shared_ptr<shell::Port>& port);

// The window as the desktop app opens it: title, size and background, with
// `application`'s start-up and the page's requests run on `calls`. The page
// and the bridge script are left to the caller (the embedded ones, or a
// test's).
shell::Options windowOptions(App& application, BridgeCalls& calls,
                             const std::shared_ptr<shell::Port>& port);

// The window's claim on its data folder (claimInstance): a later start of the
// window logs "glimmerdock: activated" here and brings this window to the
// front through `port`.
std::expected<Instance, int> claimWindowInstance(const std::shared_ptr<shell::Port>& port);

}  // namespace app
