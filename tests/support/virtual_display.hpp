#pragma once

#include <memory>
#include <string>

#include "tests/support/subprocess.hpp"

namespace testsupport {

// A virtual X server (Xvfb) on a display number that nothing else uses,
// searched from `firstNumber` upwards; it stops with the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int firstNumber = 90);
  bool ready() const { return server_ != nullptr; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::unique_ptr<Subprocess> server_;
};

}  // namespace testsupport
