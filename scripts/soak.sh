#!/usr/bin/env bash
# Crash soak for the receiver: kills glimmerdock-headless with SIGKILL at
# random moments while a phone sends and re-sends photos, restarts it, and
# checks what it left. Not part of the test command; it takes several
# minutes. Options: ROUNDS (20), PHOTOS (1000), PHOTO_BYTES (20000), BUILD
# (build/release, built first when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build/release}"
if [[ ! -x "$build/tools/headless/glimmerdock-headless" ]]; then
  ./scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target glimmerdock-headless glimmerdock-relay glimmerdock-phone

exec node scripts/soak.mjs "$build"
