#!/usr/bin/env bash
# Clang's thread-safety analysis over every library and program source: each
# translation unit is only parsed and checked (-fsyntax-only), none is
# compiled, so the whole program takes a short while. A field GUARDED_BY a
# base::Mutex touched without it, or a function that REQUIRES one called
# without it, is an error. Configures build/thread-safety with clang++-16 for
# its compile commands; the tests and benchmarks are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

clang=${CLANGXX:-clang++-16}
jobs=${JOBS:-$(nproc)}
dir=build/thread-safety

# -U/-D__cpp_concepts: clang (up to 18) still reports concepts as 201907L
# although it implements what libstdc++'s <expected> needs; without it
# <expected> stays empty (as in the fuzz build, CMakeLists.txt).
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DGLIMMERDOCK_TESTS=OFF -DGLIMMERDOCK_BENCH=OFF -DGLIMMERDOCK_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" > "$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }

# One line per translation unit: its folder, then its command with the object
# output (-o FILE, -c) swapped for -fsyntax-only and the analysis as errors.
# Sources the build generates (embedded web pages: data, no locks) are left out.
commands=$(mktemp)
trap 'rm -f "$commands"' EXIT
jq -r --arg build "$PWD/$dir/" '
  .[] | select(.file | startswith($build) | not)
  | .directory + "\t" + (.command | sub(" -o [^ ]+"; "") | sub(" -c "; " "))
    + " -fsyntax-only -Wthread-safety -Werror=thread-safety"' \
  "$dir/compile_commands.json" > "$commands"

echo "checking $(wc -l < "$commands") translation units with $clang -Wthread-safety"
# Only a unit that fails shows its output (the analysis' errors and, with
# them, clang's other warnings for that unit).
check() {
  local dir=${1%%$'\t'*} command=${1#*$'\t'} out
  if ! out=$(cd "$dir" && eval "$command" 2>&1); then
    printf '%s\n' "$out"
    return 1
  fi
}
export -f check
tr '\n' '\0' < "$commands" | xargs -0 -P "$jobs" -I{} bash -c 'check "$1"' _ {}
echo "thread-safety analysis: no errors"
