#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time in a scratch folder.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name...]
set -euo pipefail
cd "$(dirname "$0")/.."
CARGOLANE_FUZZ_TOOLS=1 bash scripts/setup.sh
SECONDS_PER=${1:-60}
shift || true
BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARGOLANE_FUZZ=ON >/dev/null
cmake --build "$BUILD"
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
status=0
for t in "${targets[@]}"; do
  corpus="$SCRATCH/$t-corpus"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$t"
  echo "== $t for ${SECONDS_PER}s"
  # Targets that touch the disk work below $FUZZ_SCRATCH (their current directory).
  if ! (cd "$SCRATCH" && FUZZ_SCRATCH="$SCRATCH" "$OLDPWD/$BUILD/fuzz/$t" -max_total_time="$SECONDS_PER" \
          -artifact_prefix="$OLDPWD/$BUILD/fuzz/$t-" "$corpus" $( [[ -d "$seeds" ]] && echo "$OLDPWD/$seeds" )); then
    echo "fuzz: $t found a failure; its input is in $BUILD/fuzz/$t-*"
    status=1
  fi
done
exit $status
