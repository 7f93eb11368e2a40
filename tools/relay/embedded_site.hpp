#pragma once

#include "tools/relay/site.hpp"

namespace relay {

// The phone web app's build (phone-web), compiled into the executable; empty
// when the build had no npm.
SiteFiles embeddedSite();

}  // namespace relay
