#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the normal
# build, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the Debian packages made from the normal build, then each fuzz target for a
# short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)

echo "== build and test (Release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMMERDOCK_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGLIMMERDOCK_SANITIZE=ON -DGLIMMERDOCK_BENCH=OFF -DGLIMMERDOCK_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Debian packages"
./scripts/package.sh
./scripts/check-packages.sh

echo "== fuzz"
./scripts/fuzz.sh

echo "== all tests passed"
