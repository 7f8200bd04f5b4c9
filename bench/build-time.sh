#!/usr/bin/env bash
# Prints the CPU time of a clean build in the test command's configuration (AddressSanitizer and
# UBSan, -O1 with line tables, warnings as errors, no benchmarks), compiled without the compiler
# cache.
# Usage: bench/build-time.sh [--no-ui] [--tsan] [--tests] [BUILD_DIR]
#   --no-ui  leaves the Qt desktop client out
#   --tsan   also the ThreadSanitizer build of the thread tests, as scripts/test.sh makes it
#   --tests  also runs the tests of each build and prints their wall time
#   CARGOLANE_BUILD_JOBS  parallel jobs (the number of processors); run under "taskset -c 0,1" to
#   see a 2-core machine. BUILD_DIR (build/build-time) is removed first.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
tests=0
ui=ON
dir=build/build-time
for arg in "$@"; do
  case "$arg" in
    --no-ui) ui=OFF ;;
    --tsan) tsan=1 ;;
    --tests) tests=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done
jobs=${CARGOLANE_BUILD_JOBS:-$(nproc)}
test_jobs=$(( jobs < 8 ? 8 : jobs ))  # as scripts/test.sh: the tests mostly wait
# The flags of scripts/test.sh.
SANITIZE_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
export CCACHE_DISABLE=1
fmt='%e %U %S'

# Runs a command under /usr/bin/time and prints "label: W s wall, U s user + S s sys = C CPU-s".
timed() {
  local label=$1
  shift
  local out
  out=$(mktemp)
  local rc=0
  /usr/bin/time -f "$fmt" -o "$out" "$@" >"$out.log" 2>&1 || rc=$?
  read -r wall user sys < <(tail -n 1 "$out")
  rm -f "$out"
  printf '%s: %s s wall, %s s user + %s s sys = %s CPU-s' "$label" "$wall" "$user" "$sys" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')"
  if [[ $rc != 0 ]]; then
    printf ' (exit status %d, output in %s.log)\n' "$rc" "$out"
  else
    printf '\n'
    rm -f "$out.log"
  fi
}

rm -rf "$dir" "$dir-tsan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SANITIZE_FLAGS[@]}" -DCARGOLANE_SANITIZE=ON \
  -DCARGOLANE_WERROR=ON -DCARGOLANE_BENCH=OFF -DCARGOLANE_UI=$ui >/dev/null
# -k 0: a file that fails to compile does not cut the figure short (the exit status shows it).
timed "clean sanitizer build (-j$jobs)" cmake --build "$dir" -j "$jobs" -- -k 0
if [[ $tests == 1 ]]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  timed "sanitizer tests (ctest -j$test_jobs)" ctest --test-dir "$dir" -j "$test_jobs"
fi
if [[ $tsan == 1 ]]; then
  cmake -S . -B "$dir-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SANITIZE_FLAGS[@]}" -DCARGOLANE_TSAN=ON \
    -DCARGOLANE_TEST_THREADS_ONLY=ON -DCARGOLANE_UI=OFF -DCARGOLANE_BENCH=OFF >/dev/null
  timed "clean ThreadSanitizer thread-test build (-j$jobs)" cmake --build "$dir-tsan" -j "$jobs" --target thread_tests -- -k 0
  if [[ $tests == 1 ]]; then
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    timed "ThreadSanitizer tests (ctest -j$test_jobs)" ctest --test-dir "$dir-tsan" -j "$test_jobs"
  fi
fi
