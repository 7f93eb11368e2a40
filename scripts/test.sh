#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the normal
# build, Clang's thread-safety analysis of every source (no code generated),
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the relay on several threads under ThreadSanitizer,
# the Debian packages made from the normal build, then each fuzz target for a
# short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
# Each step's start, with the time spent so far.
phase() { echo "== $1 (at ${SECONDS} s)"; }

phase "build and test (Release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGLIMMERDOCK_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

phase "thread-safety analysis (clang)"
./scripts/thread-safety.sh

phase "build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
# Line tables (-g1) are all the sanitizers' reports need, and much quicker to
# build than full debug information.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DGLIMMERDOCK_SANITIZE=ON -DGLIMMERDOCK_BENCH=OFF -DGLIMMERDOCK_WERROR=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

phase "relay under ThreadSanitizer"
./scripts/tsan.sh

phase "Debian packages"
./scripts/package.sh
./scripts/check-packages.sh

phase "fuzz"
./scripts/fuzz.sh

phase "all tests passed"
