#!/usr/bin/env bash
# The service at scale on one machine (loopback), Release build. Prints:
#   - keep-alive exchanges per second (TLS, one exchange per connection) of one node on SQLite,
#     one node on PostgreSQL and two nodes on PostgreSQL, with CLIENTS concurrent clients over
#     ACCOUNTS accounts (seeded straight into the store with the cheapest password hash);
#   - the aggregate transfer rate of DELIVERIES concurrent deliveries over two router processes;
#   - the peak memory (VmHWM) of every server process;
#   - idle: the node memory of IDLE control connections left waiting after their handshake, from
#     16 loopback source addresses (127.0.0.2 ...), as many as the file descriptor limit allows
#     (NODE_SERVER=path runs another cargolane-server binary there and in cpu, e.g. an older build);
#   - cpu: node CPU per keep-alive at the default password hash strength (CPU_ACCOUNTS accounts
#     hashed at N=131072): the first keep-alive of each account, then keep-alives that find the
#     password verified already (no hash, one statement), from clients on this machine's OpenSSL
#     policy and from clients on OpenSSL's built-in group order (X25519);
#   - history: the store calls of the hot paths (expiry sweeps, SendFile's router choice and job,
#     the keep-alive's queries) timed on a store of ACCOUNTS accounts and HISTORY_JOBS jobs of which LIVE
#     are live, on SQLite and on PostgreSQL;
#   - arrival: WAITERS light clients that only wait (bench/arrival_load.cpp) held over two control
#     nodes on PostgreSQL, then ARRIVAL_JOBS jobs sent to them one after another: the latency from
#     the sender's FileUploaded to the receiver's first download request (its Wait answered, its
#     keep-alive, the request at the router), p50 and p99, and the nodes' peak memory.
# Usage: bench/cluster.sh   (CLIENTS, ACCOUNTS, LOAD_SECONDS, DELIVERIES, MIB, HISTORY_JOBS, LIVE, BUILD override
# the sizes, CPUS and PIN the placement; RUN="keepalive history" picks the parts, all by default)
# PostgreSQL runs in a scratch cluster of its own (initdb and pg_ctl; as the user cargolane-test
# when started as root). Bounded: each load runs LOAD_SECONDS, the transfers run to their end.
set -euo pipefail
cd "$(dirname "$0")/.."
CLIENTS=${CLIENTS:-2000}
ACCOUNTS=${ACCOUNTS:-100000}
SECONDS_EACH=${LOAD_SECONDS:-20}
DELIVERIES=${DELIVERIES:-40}
MIB=${MIB:-16}
PARTS=${PARTS:-8}  # driver processes sharing the clients
# CPUS (default: every CPU, 0-LAST): the CPUs the benchmark uses, as taskset takes them (8-12,
# or 0,2,4-6), at least three with PIN=1. PIN=1 (default): each control node runs on one CPU of its
# own (the first and the second of CPUS) and everything else (drivers, seeding, PostgreSQL,
# routers) on the rest of CPUS, so that a node's capacity, not the drivers' TLS work, sets the
# figure. PIN=0 lets the system place every process within CPUS.
PIN=${PIN:-1}
HISTORY_JOBS=${HISTORY_JOBS:-1000000}
LIVE=${LIVE:-100000}
RUN=${RUN:-keepalive history idle cpu arrival}
WAITERS=${WAITERS:-10000}
ARRIVAL_JOBS=${ARRIVAL_JOBS:-300}
IDLE=${IDLE:-100000}
CPU_ACCOUNTS=${CPU_ACCOUNTS:-16}
runs() { [[ " $RUN " == *" $1 "* ]]; }
LAST=$(( $(nproc) - 1 ))
CPUS=${CPUS:-0-$LAST}
cpulist=()
IFS=, read -ra cpuparts <<<"$CPUS"
for c in "${cpuparts[@]}"; do
  if [[ $c == *-* ]]; then cpulist+=($(seq "${c%-*}" "${c#*-}")); else cpulist+=("$c"); fi
done
if [[ $PIN == 1 ]] && (( ${#cpulist[@]} < 3 )); then
  echo "CPUS=$CPUS: PIN=1 needs at least three CPUs (one per control node, the rest for the others)" >&2
  exit 2
fi
NODE_A=${cpulist[0]}
NODE_B=${cpulist[1]:-${cpulist[0]}}
REST=$(IFS=,; echo "${cpulist[*]:2}")
# on CPUS COMMAND...: runs COMMAND on CPUS with PIN=1, anywhere within $CPUS with PIN=0.
on() { if [[ $PIN == 1 ]]; then taskset -c "$1" "${@:2}"; else taskset -c "$CPUS" "${@:2}"; fi; }
BUILD=${BUILD:-build/release}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCARGOLANE_BENCH=ON >/dev/null
cmake --build "$BUILD" --target cargolane-server cluster_load arrival_load -j "${JOBS:-6}" >/dev/null
SERVER=$PWD/$BUILD/server/cargolane-server
LOAD=$PWD/$BUILD/bench/cluster_load
ARRIVAL=$PWD/$BUILD/bench/arrival_load
# Every connection is a descriptor, in the node and in its driver: the limit goes up to what the
# idle and arrival parts ask (at least 65536; as root the hard limit may go up to fs.nr_open).
fdwant=$(( (IDLE > WAITERS ? IDLE : WAITERS) + 4096 ))
(( fdwant < 65536 )) && fdwant=65536
ulimit -n "$fdwant" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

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
on "$REST" "${AS[@]}" "$PGBIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg.log" -w \
  -o "-k $WORK -c listen_addresses= -c max_connections=200 -c shared_buffers=128MB -c synchronous_commit=off" \
  start >/dev/null
db() { echo "postgresql:///$1?host=$WORK&user=postgres"; }
createdb() { on "$REST" "$PGBIN/psql" -q "$(db postgres)" -c "CREATE DATABASE $1" >/dev/null; }

NODE=(--quiet 1 --io-threads 2 --worker-threads 4 --max-connections 8192 --scrypt-n 1024 --web off --echo off)
# start CPUS DIR ARGS...: starts a server node on CPUS, waits for its ports file.
start() {
  local cpus=$1 dir=$2 pin=(); shift 2
  if [[ $PIN == 1 ]]; then pin=(taskset -c "$cpus"); else pin=(taskset -c "$CPUS"); fi
  mkdir -p "$dir"
  "${pin[@]}" "$SERVER" --data "$dir" "$@" >"$dir/out" 2>&1 &  # taskset execs: $! is the server
  PIDS+=($!)
  for _ in $(seq 300); do [[ -s $dir/ports ]] && return 0; sleep 0.1; done
  echo "node in $dir did not start: $(cat "$dir/out")" >&2
  return 1
}
port() { awk -v s="$2" '$1 == s { print $NF; exit }' "$1/ports"; }
peak() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# CPU seconds a process has used (user and system).
cpu() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$1/stat"; }
# CPU seconds of every PostgreSQL server process of the scratch cluster (its children included).
pgcpu() {
  local main; main=$(head -1 "$WORK/pg/postmaster.pid")
  ps -o times= --ppid "$main" -p "$main" | awk '{ s += $1 } END { printf "%.0f", s }'
}
stop_all() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
}

# keepalive PORTS ANCHOR: the keep-alive load from PARTS driver processes at once, summed.
keepalive() {
  local k outs=()
  for ((k = 0; k < PARTS; k++)); do
    on "$REST" "$LOAD" keepalive --control "$1" --anchor "$2" --clients "$CLIENTS" --accounts "$ACCOUNTS" \
      --seconds "$SECONDS_EACH" --part "$k" --parts "$PARTS" >"$WORK/load.$k" &
    outs+=($!)
  done
  wait "${outs[@]}"
  cat "$WORK"/load.* | awk -v clients="$CLIENTS" -v parts="$PARTS" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      ex += v["exchanges"]; bad += v["failed"]; cpu += v["driver_cpu_s"]; nodes = v["nodes"]
      if (v["seconds"] > s) s = v["seconds"]; if (v["driver_peak_mib"] > mem) mem = v["driver_peak_mib"] }
    END { printf "keepalive nodes=%d clients=%d exchanges=%d failed=%d seconds=%.1f rate=%.0f/s drivers=%d cpu %.0f s, peak %.0f MiB each", nodes, clients, ex, bad, s, ex / s, parts, cpu, mem }'
  rm -f "$WORK"/load.*
}

report=()
if runs keepalive; then
# 1. One node on SQLite (control and router in one process).
mkdir -p "$WORK/sqlite"
on "$REST" "$LOAD" seed --database "sqlite:$WORK/sqlite" --accounts "$ACCOUNTS" >/dev/null
start "$NODE_A" "$WORK/sqlite" "${NODE[@]}" --control 127.0.0.1:0 --router 127.0.0.1:0
line=$(keepalive "$(port "$WORK/sqlite" control)" "$WORK/sqlite/ca.pem")
report+=("sqlite, 1 node: $line; node peak $(peak "${PIDS[0]}") MiB, cpu $(cpu "${PIDS[0]}") s")
stop_all

# 2. and 3. PostgreSQL: one router process, then one and two control nodes (B presents A's certificate).
createdb bench
on "$REST" "$LOAD" seed --database "$(db bench)" --accounts "$ACCOUNTS" >/dev/null
start "$REST" "$WORK/ra" --quiet 1 --role router --database "$(db bench)" --router ra@127.0.0.1:0 --max-connections 8192
start "$REST" "$WORK/rb" --quiet 1 --role router --database "$(db bench)" --router rb@127.0.0.1:0 --max-connections 8192
start "$NODE_A" "$WORK/A" "${NODE[@]}" --role control --database "$(db bench)" --control 127.0.0.1:0
A=$(port "$WORK/A" control)
pg0=$(pgcpu)
line=$(keepalive "$A" "$WORK/A/ca.pem")
report+=("postgresql, 1 node: $line; node peak $(peak "${PIDS[2]}") MiB, cpu $(cpu "${PIDS[2]}") s, postgres cpu $(( $(pgcpu) - pg0 )) s")
start "$NODE_B" "$WORK/B" "${NODE[@]}" --role control --database "$(db bench)" --control 127.0.0.1:0 \
  --cert "$WORK/A/server.pem" --key "$WORK/A/server.key"
B=$(port "$WORK/B" control)
pg0=$(pgcpu)
a0=$(cpu "${PIDS[2]}")
line=$(keepalive "$A,$B" "$WORK/A/ca.pem")
report+=("postgresql, 2 nodes: $line; node peaks $(peak "${PIDS[2]}") and $(peak "${PIDS[3]}") MiB, cpu $(awk -v a="$(cpu "${PIDS[2]}")" -v b="$a0" 'BEGIN { printf "%.1f", a - b }') and $(cpu "${PIDS[3]}") s, postgres cpu $(( $(pgcpu) - pg0 )) s")

# 4. Deliveries over the two routers through both control nodes.
line=$(on "$REST" "$LOAD" transfer --control "$A,$B" --anchor "$WORK/A/ca.pem" --deliveries "$DELIVERIES" --mib "$MIB")
report+=("$line; router peaks $(peak "${PIDS[0]}") and $(peak "${PIDS[1]}") MiB, control peaks $(peak "${PIDS[2]}") and $(peak "${PIDS[3]}") MiB")
stop_all
fi

# 5. Idle control connections on one node.
if runs idle; then
  fdmax=$(ulimit -Hn)
  idle=$IDLE
  (( idle > fdmax - 200 )) && idle=$(( fdmax - 200 ))
  mkdir -p "$WORK/idle"
  SERVER_SAVED=$SERVER
  SERVER=${NODE_SERVER:-$SERVER}
  start "$NODE_A" "$WORK/idle" --quiet 1 --io-threads 2 --worker-threads 4 --scrypt-n 1024 --web off --echo off \
    --control 127.0.0.1:0 --router 127.0.0.1:0 --exchange-timeout 3600 --max-connections $(( idle + 100 ))
  SERVER=$SERVER_SAVED
  node=${PIDS[-1]}
  sleep 1
  before=$(awk '/VmRSS/ { print $2 }' "/proc/$node/status")
  drivers=()
  per=15000
  for ((k = 0, left = idle; left > 0; k++, left -= per)); do
    n=$(( left < per ? left : per ))
    # taskset itself in the background (not the function on, which would run in a subshell), so
    # that $! is the driver and the kill below ends it.
    taskset -c "$([[ $PIN == 1 ]] && echo "$REST" || echo "$CPUS")" "$LOAD" idle --control "$(port "$WORK/idle" control)" \
      --anchor "$WORK/idle/ca.pem" --connections "$n" --sources 16 --hold 900 >"$WORK/idle.$k" 2>&1 &
    drivers+=($!)
  done
  for _ in $(seq 1800); do
    (( $(cat "$WORK"/idle.* | grep -c '^idle established') == ${#drivers[@]} )) && break
    sleep 0.5
  done
  sleep 3
  after=$(awk '/VmRSS/ { print $2 }' "/proc/$node/status")
  made=$(cat "$WORK"/idle.* | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "established") s += kv[2] } } END { print s + 0 }')
  kill "${drivers[@]}" 2>/dev/null || true
  wait "${drivers[@]}" 2>/dev/null || true
  report+=("$(awk -v n="$made" -v asked="$IDLE" -v fd="$fdmax" -v b="$before" -v a="$after" -v bin="${NODE_SERVER:-this build}" 'BEGIN {
    per = (a - b) / (n > 0 ? n : 1)
    printf "idle (%s): %d control connections waiting on one node (asked %d, file descriptor limit %d), node RSS %.1f -> %.1f MiB, %.1f KiB each; 100000 at that rate: %.2f GiB", bin, n, asked, fd, b / 1024, a / 1024, per, (b + per * 100000) / 1048576 }')")
  rm -f "$WORK"/idle.*
  stop_all
fi

# 6. Node CPU per keep-alive at the default password hash strength.
if runs cpu; then
  mkdir -p "$WORK/cpu"
  on "$REST" "$LOAD" seed --database "sqlite:$WORK/cpu" --accounts "$CPU_ACCOUNTS" --scrypt-n 131072 >/dev/null
  SERVER_SAVED=$SERVER
  SERVER=${NODE_SERVER:-$SERVER}
  start "$NODE_A" "$WORK/cpu" --quiet 1 --io-threads 2 --worker-threads 4 --web off --echo off \
    --control 127.0.0.1:0 --router 127.0.0.1:0
  SERVER=$SERVER_SAVED
  node=${PIDS[-1]}
  c0=$(cpu "$node")
  cold=$(on "$REST" "$LOAD" keepalive --control "$(port "$WORK/cpu" control)" --anchor "$WORK/cpu/ca.pem" \
    --clients "$CPU_ACCOUNTS" --accounts "$CPU_ACCOUNTS" --seconds 1)
  c1=$(cpu "$node")
  warm=$(on "$REST" "$LOAD" keepalive --control "$(port "$WORK/cpu" control)" --anchor "$WORK/cpu/ca.pem" \
    --clients "$CPU_ACCOUNTS" --accounts "$CPU_ACCOUNTS" --seconds "$SECONDS_EACH")
  c2=$(cpu "$node")
  # The same with clients on OpenSSL's built-in group order (X25519 first) instead of this
  # machine's system policy: the TLS key exchange is most of a keep-alive's cost.
  warm2=$(OPENSSL_CONF=/dev/null on "$REST" "$LOAD" keepalive --control "$(port "$WORK/cpu" control)" \
    --anchor "$WORK/cpu/ca.pem" --clients "$CPU_ACCOUNTS" --accounts "$CPU_ACCOUNTS" --seconds "$SECONDS_EACH")
  c3=$(cpu "$node")
  group=$(echo | on "$REST" timeout 5 openssl s_client -connect "127.0.0.1:$(port "$WORK/cpu" control)" 2>/dev/null |
    awk -F': ' '/Server Temp Key/ { print $2; exit }')
  report+=("$(awk -v c0="$c0" -v c1="$c1" -v c2="$c2" -v c3="$c3" -v cold="$cold" -v warm="$warm" -v warm2="$warm2" -v g="${group:-?}" -v n="$CPU_ACCOUNTS" -v bin="${NODE_SERVER:-this build}" 'BEGIN {
    split(cold, a, /exchanges=/); split(a[2], b, " "); e1 = b[1]
    split(warm, a, /exchanges=/); split(a[2], b, " "); e2 = b[1]
    split(warm2, a, /exchanges=/); split(a[2], b, " "); e3 = b[1]
    printf "cpu (%s) at N=131072: first keep-alives of %d accounts (each hashes its password) %d exchanges, node %.1f s CPU; then %d keep-alives with the password verified already, node %.1f s CPU = %.2f ms each (key exchange of this machine'"'"'s policy: %s); clients on X25519: %d keep-alives, node %.1f s CPU = %.2f ms each", bin, n, e1, c1 - c0, e2, c2 - c1, (e2 > 0 ? (c2 - c1) * 1000 / e2 : 0), g, e3, c3 - c2, (e3 > 0 ? (c3 - c2) * 1000 / e3 : 0) }')")
  stop_all
fi

# 7. The hot paths' store calls at JOBS jobs, on both back ends.
if runs history; then
  mkdir -p "$WORK/hist"
  on "$REST" "$LOAD" seed --database "sqlite:$WORK/hist" --accounts "$ACCOUNTS" >/dev/null
  report+=("$(on "$REST" "$LOAD" history --database "sqlite:$WORK/hist" --accounts "$ACCOUNTS" --jobs "$HISTORY_JOBS" --live "$LIVE")")
  createdb hist
  on "$REST" "$LOAD" seed --database "$(db hist)" --accounts "$ACCOUNTS" >/dev/null
  report+=("$(on "$REST" "$LOAD" history --database "$(db hist)" --accounts "$ACCOUNTS" --jobs "$HISTORY_JOBS" --live "$LIVE")")
fi

# 8. Arrival latency with WAITERS clients waiting over two control nodes on PostgreSQL.
if runs arrival; then
  createdb arrival
  on "$REST" "$LOAD" seed --database "$(db arrival)" --accounts $((WAITERS + 1 + ARRIVAL_JOBS / 100)) >/dev/null
  start "$REST" "$WORK/xr" --quiet 1 --role router --database "$(db arrival)" --router xr@127.0.0.1:0 --max-connections 8192
  start "$NODE_A" "$WORK/XA" "${NODE[@]}" --max-connections 100000 --role control --database "$(db arrival)" --control 127.0.0.1:0
  start "$NODE_B" "$WORK/XB" "${NODE[@]}" --max-connections 100000 --role control --database "$(db arrival)" --control 127.0.0.1:0 \
    --cert "$WORK/XA/server.pem" --key "$WORK/XA/server.key"
  line=$(on "$REST" "$ARRIVAL" --control "$(port "$WORK/XA" control),$(port "$WORK/XB" control)" --anchor "$WORK/XA/ca.pem" \
    --waiters "$WAITERS" --jobs "$ARRIVAL_JOBS" --sources 32 || true)
  report+=("$line; control node peaks $(peak "${PIDS[1]}") and $(peak "${PIDS[2]}") MiB, cpu $(cpu "${PIDS[1]}") and $(cpu "${PIDS[2]}") s")
  stop_all
fi

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); CPUs used: $CPUS; nodes pinned to one CPU each: $PIN ($NODE_A, $NODE_B; the rest on $REST)"
printf '%s\n' "${report[@]}"
