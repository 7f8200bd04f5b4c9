#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, and says what it built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${CARGOLANE_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD"

echo
echo "Built in $BUILD:"
for f in "$BUILD"/libcargolane_engine.a "$BUILD"/server/cargolane-server "$BUILD"/cli/cargolane-cli \
         "$BUILD"/ui/cargolane "$BUILD"/tests/*_tests "$BUILD"/bench/*_bench; do
  [[ -e "$f" ]] && printf '  %-48s %s\n' "$f" "$(du -h "$f" | cut -f1)"
done
exit 0
