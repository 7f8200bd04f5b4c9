#!/usr/bin/env bash
# The service at scale on one machine (loopback), Release build. Prints:
#   - keep-alive exchanges per second (TLS, one exchange per connection) of one node on SQLite,
#     one node on PostgreSQL and two nodes on PostgreSQL, with CLIENTS concurrent clients over
#     ACCOUNTS accounts (seeded straight into the store with the cheapest password hash);
#   - the aggregate transfer rate of DELIVERIES concurrent deliveries over two router processes;
#   - the peak memory (VmHWM) of every server process.
# Usage: bench/cluster.sh   (CLIENTS, ACCOUNTS, LOAD_SECONDS, DELIVERIES, MIB, BUILD override the sizes)
# PostgreSQL runs in a scratch cluster of its own (initdb and pg_ctl; as the user cargolane-test
# when started as root). Bounded: each load runs LOAD_SECONDS, the transfers run to their end.
set -euo pipefail
cd "$(dirname "$0")/.."
CLIENTS=${CLIENTS:-2000}
ACCOUNTS=${ACCOUNTS:-100000}
SECONDS_EACH=${LOAD_SECONDS:-20}
DELIVERIES=${DELIVERIES:-40}
MIB=${MIB:-16}
BUILD=${BUILD:-build/release}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCARGOLANE_BENCH=ON >/dev/null
cmake --build "$BUILD" --target cargolane-server cluster_load -j "${JOBS:-6}" >/dev/null
SERVER=$PWD/$BUILD/server/cargolane-server
LOAD=$PWD/$BUILD/bench/cluster_load
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/cargolane-cluster-XXXXXX)
PIDS=()
PGBIN=${CARGOLANE_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}
AS=()
if [[ $(id -u) -eq 0 ]]; then
  id cargolane-test >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin cargolane-test
  AS=(runuser -u cargolane-test --)
  chown cargolane-test "$WORK"
fi
chmod 0755 "$WORK"
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${AS[@]}" "$PGBIN/pg_ctl" -D "$WORK/pg" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"${AS[@]}" "$PGBIN/initdb" -D "$WORK/pg" -A trust -U postgres -E UTF8 --no-sync >/dev/null
"${AS[@]}" "$PGBIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg.log" -w \
  -o "-k $WORK -c listen_addresses= -c max_connections=200 -c shared_buffers=128MB -c synchronous_commit=off" \
  start >/dev/null
db() { echo "postgresql:///$1?host=$WORK&user=postgres"; }
createdb() { "$PGBIN/psql" -q "$(db postgres)" -c "CREATE DATABASE $1" >/dev/null; }

NODE=(--quiet 1 --io-threads 2 --worker-threads 4 --max-connections 8192 --scrypt-n 1024 --web off --echo off)
# start DIR ARGS...: starts a server node, waits for its ports file.
start() {
  local dir=$1; shift
  mkdir -p "$dir"
  "$SERVER" --data "$dir" "$@" >"$dir/out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 300); do [[ -s $dir/ports ]] && return 0; sleep 0.1; done
  echo "node in $dir did not start: $(cat "$dir/out")" >&2
  return 1
}
port() { awk -v s="$2" '$1 == s { print $NF; exit }' "$1/ports"; }
peak() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
stop_all() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
}

report=()
# 1. One node on SQLite (control and router in one process).
mkdir -p "$WORK/sqlite"
"$LOAD" seed --database "sqlite:$WORK/sqlite" --accounts "$ACCOUNTS" >/dev/null
start "$WORK/sqlite" "${NODE[@]}" --control 127.0.0.1:0 --router 127.0.0.1:0
line=$("$LOAD" keepalive --control "$(port "$WORK/sqlite" control)" --anchor "$WORK/sqlite/ca.pem" \
  --clients "$CLIENTS" --accounts "$ACCOUNTS" --seconds "$SECONDS_EACH")
report+=("sqlite, 1 node: $line; node peak $(peak "${PIDS[0]}") MiB")
stop_all

# 2. and 3. PostgreSQL: one router process, then one and two control nodes (B presents A's certificate).
createdb bench
"$LOAD" seed --database "$(db bench)" --accounts "$ACCOUNTS" >/dev/null
start "$WORK/ra" --quiet 1 --role router --database "$(db bench)" --router ra@127.0.0.1:0 --max-connections 8192
start "$WORK/rb" --quiet 1 --role router --database "$(db bench)" --router rb@127.0.0.1:0 --max-connections 8192
start "$WORK/A" "${NODE[@]}" --role control --database "$(db bench)" --control 127.0.0.1:0
A=$(port "$WORK/A" control)
line=$("$LOAD" keepalive --control "$A" --anchor "$WORK/A/ca.pem" --clients "$CLIENTS" --accounts "$ACCOUNTS" \
  --seconds "$SECONDS_EACH")
report+=("postgresql, 1 node: $line; node peak $(peak "${PIDS[2]}") MiB")
start "$WORK/B" "${NODE[@]}" --role control --database "$(db bench)" --control 127.0.0.1:0 \
  --cert "$WORK/A/server.pem" --key "$WORK/A/server.key"
B=$(port "$WORK/B" control)
line=$("$LOAD" keepalive --control "$A,$B" --anchor "$WORK/A/ca.pem" --clients "$CLIENTS" --accounts "$ACCOUNTS" \
  --seconds "$SECONDS_EACH")
report+=("postgresql, 2 nodes: $line; node peaks $(peak "${PIDS[2]}") and $(peak "${PIDS[3]}") MiB")

# 4. Deliveries over the two routers through both control nodes.
line=$("$LOAD" transfer --control "$A,$B" --anchor "$WORK/A/ca.pem" --deliveries "$DELIVERIES" --mib "$MIB")
report+=("$line; router peaks $(peak "${PIDS[0]}") and $(peak "${PIDS[1]}") MiB, control peaks $(peak "${PIDS[2]}") and $(peak "${PIDS[3]}") MiB")
stop_all

printf '%s\n' "${report[@]}"
