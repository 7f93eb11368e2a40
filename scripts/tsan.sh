#!/usr/bin/env bash
# The relay under ThreadSanitizer: the lean TLS stream's tests, and the relay
# tests that run each relay process on four threads (ctest's Threads4.*).
# Builds only the relay, those two test programs and what they need, in
# build/tsan.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Line tables (-g1) are all TSan's reports need, and much quicker to build
# than full debug information.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DGLIMMERDOCK_TSAN=ON -DGLIMMERDOCK_BENCH=OFF -DGLIMMERDOCK_WERROR=ON "${launcher[@]}"
cmake --build build/tsan -j "$jobs" --target glimmerdock-relay relay_test lean_tls_stream_test

# The relay processes the tests start inherit TSAN_OPTIONS: a race in one
# ends it, and the test that started it fails.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
# Left out: the memory-under-load suite, which holds hundreds of connections
# and measures the relay's memory, neither of which means anything at
# ThreadSanitizer's cost in time and memory.
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 \
  -R '^(LeanTlsStreamTest\.|Threads4\.)' -E '^Threads4\.RelayMemoryUnderLoad\.'
