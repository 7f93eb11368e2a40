#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time
# (FUZZ_SECONDS, 30 by default), starting from the seeds in fuzz/<target>/seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMMERDOCK_FUZZ=ON -DGLIMMERDOCK_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++-16
cmake --build build/fuzz -j "$(nproc)"

# One target per core at a time: each is single-threaded.
run_one() {
  local target=$1 name seeds corpus log
  name=$(basename "$target")
  seeds=fuzz/$(basename "$(dirname "$target")")/seeds
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  local args=("$corpus")
  [[ -d "$seeds" ]] && args+=("$seeds")
  log=build/fuzz/$name.log
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "${args[@]}" > "$log" 2>&1; then
    cat "$log"
    echo "fuzz: $name failed; the input that broke it is named above" >&2
    return 1
  fi
  echo "-- $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$log" || echo done)"
}

targets=()
for target in build/fuzz/fuzz/*/fuzz_*; do
  [[ -x "$target" ]] && targets+=("$target")
done
slots=$(nproc)
pids=()
failed=0
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  if (( ${#pids[@]} >= slots )); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
