#!/usr/bin/env bash
# Builds Cargolane with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and
# runs every test. Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${CARGOLANE_TEST_BUILD:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCARGOLANE_SANITIZE=ON -DCARGOLANE_WERROR=ON -DCARGOLANE_BENCH=OFF >/dev/null
cmake --build "$BUILD"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
