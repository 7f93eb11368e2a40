#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/store/store.hpp"

namespace app {

// Removes the temporary pictures (".glimmerdock-*.part") in `folder` that
// writing left behind when a process died mid-photo. A picture still being
// written is locked by its writer, which may be another instance that shares
// the folder, so only the ones this call can lock go; links, folders and
// other files of such names stay. A folder that is not there has nothing to
// remove. The first failure is returned after every other file was tried.
base::Status removeLeftoverPictures(const std::string& folder);

// Start-up's clean-up, for a process that holds its data folder's instance
// lock: pictures already recorded as received whose move to their final name
// a crash cut short get that name; then the store's leftover temporary files
// and the destination folder's leftover pictures go. Failures are logged;
// none stops start-up.
void removeLeftovers(store::Store& st, const std::string& destinationFolder);

}  // namespace app
