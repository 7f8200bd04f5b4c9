#!/usr/bin/env bash
# Sets the checksum and payload cipher throughput against this machine's own limits, measured in
# the same run: the plain memory read bandwidth (BM_MemoryRead) for the checksums, and
# `openssl speed -evp aes-128-ctr` at the same buffer sizes for the AES payload cipher.
# Goals: checksums at least 25% of the memory read figure, AES at least 80% of OpenSSL's.
# Needs CARGOLANE_BENCH_DIR, the directory of the built benchmark programs (scripts/bench.sh).
set -euo pipefail
dir=${CARGOLANE_BENCH_DIR:?set CARGOLANE_BENCH_DIR to the built bench programs}

# name bytes_per_second, one line per benchmark
results=$(
  "$dir/checksum_bench" --benchmark_format=csv 2>/dev/null
  "$dir/cipher_bench" --benchmark_format=csv 2>/dev/null
)
rate() {
  awk -F, -v want="$1" '{ gsub(/"/, "", $1) } $1 == want { print $6; found = 1 } END { if (!found) exit 1 }' \
    <<<"$results" || { echo "checksums.sh: no figure for $1" >&2; exit 1; }
}
openssl_rate() {
  openssl speed -mr -seconds 2 -bytes "$1" -evp aes-128-ctr 2>/dev/null | awk -F: '/^\+F:/ { print $4 }'
}

below=0
report() {  # label figure reference reference-label goal-percent
  awk -v l="$1" -v f="$2" -v r="$3" -v rl="$4" -v g="$5" 'BEGIN {
    pct = 100 * f / r
    verdict = (g == "") ? "" : (pct >= g ? sprintf("  (goal %d%%: met)", g) : sprintf("  (goal %d%%: BELOW)", g))
    printf "%-50s %7.2f GB/s = %5.1f%% of %s %.2f GB/s%s\n", l, f / 1e9, pct, rl, r / 1e9, verdict
    exit (g != "" && pct < g) ? 1 : 0
  }' || below=1
}

mem=$(rate BM_MemoryRead/real_time)
awk -v m="$mem" 'BEGIN { printf "%-50s %7.2f GB/s\n", "memory read (256 MiB, 64-bit sum)", m / 1e9 }'
report "FrameChecksum (256 MiB buffer)" "$(rate BM_FrameChecksum/real_time)" "$mem" "memory read" 25
report "FrameChecksum, portable form" "$(rate BM_FrameChecksumPortable/real_time)" "$mem" "memory read" 25
report "FrameChecksum (8192 bytes, in cache)" "$(rate BM_FrameChecksumBlock/8192/real_time)" "$mem" "memory read" ""
report "GetFileChecksum (256 MiB, page cache)" "$(rate BM_GetFileChecksum/real_time)" "$mem" "memory read" 25
for size in 8192 76032; do
  ossl=$(openssl_rate "$size")
  report "PayloadEncrypt AES-128-CTR ($size-byte calls)" "$(rate "BM_PayloadAes/$size/real_time")" "$ossl" \
    "openssl speed $size-byte" 80
done
report "PayloadEncrypt scrambler (8192-byte calls)" "$(rate BM_PayloadScrambler/8192/real_time)" "$mem" \
  "memory read" ""
if (( below )); then echo "checksums.sh: a figure is below its goal on this machine"; fi
