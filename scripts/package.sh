#!/usr/bin/env bash
# Builds the Debian packages into build/packages:
#   glimmerdock_VERSION_ARCH.deb        the window, glimmerdock-headless, the
#                                       menu entry, icon, AppStream metainfo
#   glimmerdock-relay_VERSION_ARCH.deb  the relay and its systemd unit (not
#                                       enabled on installation)
# They are made from the Release build in build/release, the one
# scripts/test.sh builds and tests; only what the packages hold is built, and
# nothing that is already built is compiled again. CPack computes each
# package's dependencies with dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

build=build/release
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMMERDOCK_WERROR=ON
fi
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  echo "package: $build is not a Release build" >&2
  exit 1
fi
cmake --build "$build" --target packaged_files -j "$(nproc)"
if [[ ! -x "$build/glimmerdock" ]]; then
  echo "package: the window (glimmerdock) is not built in $build (see its cmake output)" >&2
  exit 1
fi

rm -rf build/packages
cpack --config "$build/CPackConfig.cmake" -B build/packages
rm -rf build/packages/_CPack_Packages
ls -l build/packages/*.deb
