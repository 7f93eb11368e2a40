#!/usr/bin/env bash
# Builds in release mode and runs every benchmark; ratios are printed as
# counters beside each benchmark's baseline.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
for b in build/release/bench/*/bench_*; do
  [[ -x "$b" ]] || continue
  # Helper programs that a benchmark starts itself.
  [[ "$b" == *_receiver || "$b" == *_host ]] && continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The phone web app in Chromium against the real relay and back end.
echo "== phoneweb"
node bench/phoneweb/phoneweb.mjs build/release
echo "== phoneweb batch memory"
node bench/phoneweb/batch_memory.mjs build/release
# The desktop page in Chromium: the review queue's previews.
echo "== page review previews"
node bench/page/review_previews.mjs build/release
