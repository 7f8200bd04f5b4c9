#!/usr/bin/env bash
# Upload and download of one package (1 GiB; CARGOLANE_BENCH_BYTES to change) through
# cargolane-server on loopback, set against plain TCP over loopback in the same run.
#
# The protocol itself bounds the rates: every upload step sends one chunk of at most 8192 bytes
# and waits for its 12-byte ack; every download step sends a 12-byte request and waits for a
# piece of at most 76032 bytes. BM_TcpSteps runs exactly those step shapes over plain TCP with
# nothing else, so it is the ceiling for each direction; BM_TcpCopy is the one-way stream rate.
# BM_ClientSteps runs our client steps against a bare protocol peer (no storage), so its ratio to
# BM_TcpSteps is the cost of our own code (cipher, checksums, file I/O, the final sync to disk).
# BM_FileWrite is what the disk allows a download (the same writes and the final sync, no network).
# Needs CARGOLANE_BENCH_DIR, the directory of the built benchmark programs (scripts/bench.sh).
set -euo pipefail
dir=${CARGOLANE_BENCH_DIR:?set CARGOLANE_BENCH_DIR to the built bench programs}
bytes=${CARGOLANE_BENCH_BYTES:-1073741824}

results=$(CARGOLANE_BENCH_BYTES=$bytes "$dir/transfer_bench" --benchmark_format=csv 2>/dev/null) ||
  { echo "transfer.sh: transfer_bench failed" >&2; exit 1; }
rate() {
  awk -F, -v want="$1" '{ gsub(/"/, "", $1) } $1 == want { print $6; found = 1 } END { if (!found) exit 1 }' \
    <<<"$results" || { echo "transfer.sh: no figure for $1" >&2; exit 1; }
}
# The rate without the last step (a download's last step forces the whole file to disk).
rate_before_sync() {
  awk -F, -v want="$1" -v n="$bytes" '{ gsub(/"/, "", $1) }
    $1 == want { print n / (($3 - $11) / 1000); found = 1 } END { if (!found) exit 1 }' <<<"$results" ||
    { echo "transfer.sh: no figure for $1" >&2; exit 1; }
}
copy=$(rate "BM_TcpCopy/iterations:1/real_time")
up_ceiling=$(rate "BM_TcpSteps/8192/iterations:1/real_time")
down_ceiling=$(rate "BM_TcpSteps/76032/iterations:1/real_time")
up_client=$(rate "BM_ClientSteps/8192/iterations:1/real_time")
down_client=$(rate "BM_ClientSteps/76032/iterations:1/real_time")
upload=$(rate "BM_Upload/iterations:1/real_time")
download=$(rate "BM_Download/iterations:1/real_time")

line() {  # label rate
  awk -v l="$1" -v r="$2" -v c="$copy" -v u="$up_ceiling" -v d="$down_ceiling" -v k="$3" 'BEGIN {
    ceiling = (k == "up") ? u : d
    printf "%-44s %8.1f MB/s  %5.1f%% of TCP copy  %5.1f%% of the %s step ceiling\n", l, r / 1e6, 100 * r / c, 100 * r / ceiling, k
  }'
}
printf "package: %d bytes, AES payload cipher\n" "$bytes"
printf "%-44s %8.1f MB/s\n" "plain TCP copy over loopback" "$(awk -v r="$copy" 'BEGIN { print r / 1e6 }')"
line "plain TCP, 8192-byte steps (upload ceiling)" "$up_ceiling" up
line "plain TCP, 76032-byte steps (download ceiling)" "$down_ceiling" down
line "client steps, bare peer, upload" "$up_client" up
line "client steps, bare peer, download" "$down_client" down
disk=$(rate "BM_FileWrite/iterations:1/real_time")
line "disk: 76032-byte writes and the sync" "$disk" down
line "  the same before the sync" "$(rate_before_sync "BM_FileWrite/iterations:1/real_time")" down
line "upload through cargolane-server" "$upload" up
line "download through cargolane-server" "$download" down
line "  the same before the final sync to disk" "$(rate_before_sync "BM_Download/iterations:1/real_time")" down
line "client download steps before the final sync" "$(rate_before_sync "BM_ClientSteps/76032/iterations:1/real_time")" down
