#!/usr/bin/env bash
# Packs and unpacks a generated tree of about 1 GiB (PACKAGE_BENCH_MIB) and sets the throughput
# against `tar -cf` and `tar -xf` of the same tree, on the same disk, in the same run.
# Goals: at least 0.8 of tar's speed in both directions, peak resident memory under 64 MiB.
# Needs CARGOLANE_BENCH_DIR, the directory of the built benchmark programs (scripts/bench.sh). The
# scratch folder is made below CARGOLANE_BENCH_SCRATCH_ROOT (default: build/, the repository's
# disk) and removed afterwards.
set -euo pipefail
dir=${CARGOLANE_BENCH_DIR:?set CARGOLANE_BENCH_DIR to the built bench programs}
root=${CARGOLANE_BENCH_SCRATCH_ROOT:-$(cd "$(dirname "$0")/.." && pwd)/build}
mkdir -p "$root"
scratch=$(mktemp -d -p "$root" package-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

results=$(CARGOLANE_BENCH_SCRATCH="$scratch" "$dir/package_bench" --benchmark_format=csv 2>/dev/null)

# field: 4 real_time (ms by default unit ns), 6 bytes_per_second, last: peak_KiB
field() {  # benchmark column
  awk -F, -v want="$1" -v col="$2" '{ gsub(/"/, "", $1) } index($1, want "/") == 1 { print $col; found = 1 }
    END { if (!found) exit 1 }' <<<"$results" || { echo "package.sh: no figure for $1" >&2; exit 1; }
}
peak_col=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"peak_KiB\"" || $i == "peak_KiB") print i }' \
  <<<"$results")

below=0
report() {  # label ours tar
  local ours=$2 theirs=$3
  local our_rate their_rate our_peak their_peak
  our_rate=$(field "$ours" 6); their_rate=$(field "$theirs" 6)
  our_peak=$(field "$ours" "$peak_col"); their_peak=$(field "$theirs" "$peak_col")
  awk -v l="$1" -v o="$our_rate" -v t="$their_rate" -v op="$our_peak" -v tp="$their_peak" 'BEGIN {
    ratio = o / t
    ok = (ratio >= 0.8 && op < 65536)
    printf "%-28s %7.1f MiB/s vs tar %7.1f MiB/s = %.2f of tar; peak %.1f MiB (tar %.1f MiB)  (goal 0.80, 64 MiB: %s)\n",
      l, o / 1048576, t / 1048576, ratio, op / 1024, tp / 1024, ok ? "met" : "BELOW"
    exit ok ? 0 : 1
  }' || below=1
}
report "pack (PackFiles)" BM_PackFiles BM_TarCreate
report "unpack (UnpackFiles)" BM_UnpackFiles BM_TarExtract
if (( below )); then echo "package.sh: a figure is below its goal on this machine"; fi
