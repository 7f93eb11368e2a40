#!/usr/bin/env bash
# Sets up a fresh machine, builds Glimmerdock and starts it. Without a
# display (a server, a container) the window opens on a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"

if [[ ! -x build/release/glimmerdock ]]; then
  echo "Glimmerdock's libraries and tools are built in build/release; the window was not built (see the cmake output above)."
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]] && command -v xvfb-run >/dev/null 2>&1; then
  echo "run: no display; starting Glimmerdock on a virtual X server (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/release/glimmerdock
fi
exec build/release/glimmerdock
