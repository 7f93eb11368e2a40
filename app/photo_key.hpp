#pragma once

#include <string>
#include <utility>

namespace app {

// A photo as the paired device that sent it knows it: a device never uses a
// nonce twice, so a second frame with the same key is the same photo.
using PhotoKey = std::pair<std::string, std::string>;  // device ID, nonce text

}  // namespace app
