#!/usr/bin/env bash
# Checks the product's include graph (scripts/include_graph.py: no circle of folders or of units,
# no folder above 15% of the lines); builds Cargolane with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test; then builds the engine's
# layers, the runner, the front-end logic and their tests with Clang (warnings as errors) and runs
# those tests (CARGOLANE_TEST_CLANG=0 leaves that out);
# then builds every fuzz target and runs each for a few seconds (scripts/fuzz.sh;
# CARGOLANE_TEST_FUZZ=0 leaves that out); then builds the tests of the folders whose code runs
# threads with ThreadSanitizer and runs them (CARGOLANE_TEST_TSAN=0 leaves that out); then builds
# the Debian packages and checks them in a scratch root (scripts/package.sh;
# CARGOLANE_TEST_PACKAGES=0 leaves that out). Each step reports how long it took.
# Usage: scripts/test.sh [ctest arguments...]
#   CARGOLANE_TEST_BUILD  the sanitizer build directory (build/test); the ThreadSanitizer build is
#                         CARGOLANE_TSAN_BUILD (the same name with "-tsan"), the Clang build
#                         CARGOLANE_CLANG_BUILD (the same name with "-clang")
#   CARGOLANE_TEST_JOBS   parallel compile jobs and tests (the number of processors; tests at
#                         least 8)
#   CARGOLANE_FUZZ_SECONDS  how long each fuzz target runs (3)
set -euo pipefail
cd "$(dirname "$0")/.."
# Clang and its fuzzer runtime too: the Clang build and the fuzz targets need them.
export CARGOLANE_FUZZ_TOOLS=1
bash scripts/setup.sh

BUILD=${CARGOLANE_TEST_BUILD:-build/test}
TSAN_BUILD=${CARGOLANE_TSAN_BUILD:-$BUILD-tsan}
CLANG_BUILD=${CARGOLANE_CLANG_BUILD:-$BUILD-clang}
JOBS=${CARGOLANE_TEST_JOBS:-$(nproc)}
# Most tests wait on peers and timers rather than compute: run at least 8 at once.
TEST_JOBS=${CARGOLANE_TEST_JOBS:-$(( $(nproc) < 8 ? 8 : $(nproc) ))}
# The sanitizers want -O1; line tables are all their reports need. Both halve the compile time.
SANITIZE_FLAGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

# Runs a step and reports its time: "test: <step> took N s".
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test: $name took $((SECONDS - start)) s"
}

# The include graph before any build: a circle or an overgrown folder fails at once.
step "include graph" python3 scripts/include_graph.py

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SANITIZE_FLAGS[@]}" \
  -DCARGOLANE_SANITIZE=ON -DCARGOLANE_WERROR=ON -DCARGOLANE_BENCH=OFF >/dev/null
step "sanitizer build" cmake --build "$BUILD" -j "$JOBS"

# The tests talk to programs on loopback only: a proxy of the environment would stand between them.
unset https_proxy HTTPS_PROXY http_proxy HTTP_PROXY no_proxy NO_PROXY

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "sanitizer tests" ctest --test-dir "$BUILD" --output-on-failure -j "$TEST_JOBS" "$@"

if [[ "${CARGOLANE_TEST_CLANG:-1}" != 0 ]]; then
  # A second compiler on the engine's layers, the runner and the front-end logic (and the service
  # their tests run), optimised and without sanitizers: other warnings, other timing.
  CC=clang CXX=clang++ cmake -S . -B "$CLANG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DCARGOLANE_WERROR=ON -DCARGOLANE_UI=OFF -DCARGOLANE_BENCH=OFF \
    -DCARGOLANE_TEST_FOLDERS="platform;log;model;store;package;codec;engine;net;control;transfer;foldersync;runner;frontend" \
    >/dev/null
  step "clang build" cmake --build "$CLANG_BUILD" -j "$JOBS"
  step "clang tests" ctest --test-dir "$CLANG_BUILD" --output-on-failure -j "$TEST_JOBS" "$@"
fi

if [[ "${CARGOLANE_TEST_FUZZ:-1}" != 0 ]]; then
  step "fuzz targets" bash scripts/fuzz.sh "${CARGOLANE_FUZZ_SECONDS:-3}"
fi

if [[ "${CARGOLANE_TEST_TSAN:-1}" != 0 ]]; then
  # GCC's -Warray-bounds misfires inside std::string under -fsanitize=thread: no -Werror here.
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SANITIZE_FLAGS[@]}" \
    -DCARGOLANE_TSAN=ON -DCARGOLANE_TEST_THREADS_ONLY=ON -DCARGOLANE_UI=OFF -DCARGOLANE_BENCH=OFF >/dev/null
  step "thread sanitizer build" cmake --build "$TSAN_BUILD" -j "$JOBS" --target thread_tests
  # Races inside OpenSSL, which is not built for the tool, are left out (tests/tsan.supp says why).
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/tests/tsan.supp"
  step "thread sanitizer tests" ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$TEST_JOBS" "$@"
fi

if [[ "${CARGOLANE_TEST_PACKAGES:-1}" != 0 ]]; then
  step "packages" env CARGOLANE_PACKAGE_JOBS="$JOBS" bash scripts/package.sh "$BUILD-packages"
fi
