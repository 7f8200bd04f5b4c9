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
echo "tree of about ${PACKAGE_BENCH_MIB:-1024} MiB; medians of 5 runs each, ours and tar in turns"

# column value of the row whose name starts with the benchmark's name
field() {  # benchmark column-name
  awk -F, -v want="$1" -v name="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); if (h == name) col = i } next }
    { n = $1; gsub(/"/, "", n) } index(n, want) == 1 && col { print $col; found = 1 }
    END { if (!found) exit 1 }' <<<"$results" || { echo "package.sh: no $2 for $1" >&2; exit 1; }
}

below=0
report() {  # label benchmark
  local ours theirs ratio our_peak their_peak
  ours=$(field "$2" ours_MiBps); theirs=$(field "$2" tar_MiBps); ratio=$(field "$2" ratio)
  our_peak=$(field "$2" ours_peak_KiB); their_peak=$(field "$2" tar_peak_KiB)
  awk -v l="$1" -v o="$ours" -v t="$theirs" -v r="$ratio" -v op="$our_peak" -v tp="$their_peak" 'BEGIN {
    ok = (r >= 0.8 && op < 65536)
    printf "%-36s %7.1f MiB/s vs tar %7.1f MiB/s = %.2f of tar; peak %.1f MiB (tar %.1f MiB)  (goal 0.80, 64 MiB: %s)\n",
      l, o, t, r, op / 1024, tp / 1024, ok ? "met" : "BELOW"
    exit ok ? 0 : 1
  }' || below=1
}
report "pack (PackFiles vs tar -cf)" BM_Pack
report "unpack (UnpackFiles vs tar -xf)" BM_Unpack
if (( below )); then echo "package.sh: a figure is below its goal on this machine"; fi
