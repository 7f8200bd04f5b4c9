#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each benchmark script of bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${CARGOLANE_BENCH_BUILD:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCARGOLANE_TESTS=OFF >/dev/null
cmake --build "$BUILD"
export CARGOLANE_BENCH_DIR="$PWD/$BUILD/bench"
for script in bench/*.sh; do
  [[ -e "$script" ]] || continue
  echo "== $script"
  bash "$script"
done
