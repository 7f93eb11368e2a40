#!/usr/bin/env bash
# Sets up a fresh machine, builds Glimmerdock and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)"

if [[ -x build/release/glimmerdock ]]; then
  exec build/release/glimmerdock
fi
echo "Glimmerdock's libraries and tools are built in build/release; the desktop window is not part of this build yet."
