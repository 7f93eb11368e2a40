#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "internal/base/buffer_pool.hpp"
#include "internal/base/error.hpp"
#include "internal/store/store.hpp"

namespace benchapp {

// The paired device numbered `n`: its name "Phone NN", and a secret of 32
// bytes of value n.
store::Device pairedDevice(int n);

// An app started in this process as the desktop starts it, on its own home
// folder (a written config.json, auto mode, pictures in home/pictures, 500
// history entries, a relay address nobody answers) with these devices
// paired; cancels its context and goes away at the end.
class StartedApp {
 public:
  static base::Result<std::unique_ptr<StartedApp>> start(
      const std::filesystem::path& home, const std::vector<store::Device>& devices);
  ~StartedApp();

  // Hands `message` to the app as its receiver does and waits until it is
  // handled and recorded; gives the wall-clock seconds that took.
  double secondsToHandle(base::ByteView message);
  // Hands each message over without waiting, then waits once for them all.
  void handleAll(const std::vector<base::ByteView>& messages);
  std::size_t pictures() const;

 private:
  explicit StartedApp(std::filesystem::path home);

  std::filesystem::path home_;
  relayclient::ContextPtr context_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<base::BufferPool> pool_ = base::BufferPool::make({.kept = 256});
};

}  // namespace benchapp
