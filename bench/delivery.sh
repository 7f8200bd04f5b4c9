#!/usr/bin/env bash
# Delivery benchmark: whole deliveries end to end through cargolane-server on loopback (pack,
# upload, download, unpack, each by the real programs), side by side in the same run with scp
# through an sshd of the benchmark's own:
#   big      one file of 1 GiB, end to end against scp up plus scp down
#   many     50 files of 20 MiB, the same way
#   small    20,000 files of 1-8 KiB, the same way (not in the default set)
#   fanout   one 256 MiB package downloaded by 5 receivers at once against 5 parallel scp downloads
#   delay    64 MiB up and down behind a relay that delays each direction by half of each round
#            trip in CARGOLANE_BENCH_RTTS (default 100 and 200 ms), against scp through the same
#            relay; rates from the first byte to the last at the receiving end of each
#   loss     the delay case at a 100 ms round trip (50 ms each way) with 1% of the packets of the
#            delayed leg dropped both ways (nftables), all of it inside a network namespace the
#            benchmark makes (this script runs itself there)
# Every figure is the best of CARGOLANE_BENCH_REPS runs (default 3: the least time, the highest
# rate; CPU the least, memory the most), each run of Cargolane followed by the same run of scp.
# Peak memory is VmHWM of each Cargolane process (the packing `send`, each engine, the server);
# router CPU is the server's user + system time during the transfers, per GiB moved, against
# sshd's for the same copies.
#
# Prints every figure with its goal. Not a test: the figures depend on the machine.
#
# Environment:
#   CARGOLANE_BENCH_BIN      directory holding cargolane-server and cargolane-cli (default
#                            build/release/server and build/release/cli are looked for)
#   CARGOLANE_BENCH_SCRATCH  scratch folder (default a new one under /tmp; removed at the end
#                            unless CARGOLANE_BENCH_KEEP=1)
#   CARGOLANE_BENCH_CASES    cases to run (default: big many fanout delay loss)
#   CARGOLANE_BENCH_REPS     runs of each case (default 3)
#   CARGOLANE_BENCH_RTTS     round trips of the delay case in ms (default "100 200")
#   CARGOLANE_BENCH_CAP      seconds a delayed direction is measured at most (default 60)
#   CARGOLANE_BENCH_QUICK=1  small sizes (64 MiB, 5 x 4 MiB, 500 files, 32 MiB fan-out, 16 MiB
#                            delayed) to try the script
# The sshd (Debian's openssh-server, installed on demand) runs on a high port of loopback with
# its own config, host key and authorized key in the scratch folder; it needs root (privilege
# separation, network namespaces, nftables), which the benchmark assumes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

find_bin() {  # find_bin NAME
  local name=$1 d
  for d in "${CARGOLANE_BENCH_BIN:-}" "$ROOT/build/release/server" "$ROOT/build/release/cli"; do
    [[ -n "$d" && -x "$d/$name" ]] && { echo "$d/$name"; return; }
  done
  for d in "${CARGOLANE_BENCH_BIN:-}"; do
    [[ -n "$d" && -x "$d/server/$name" ]] && { echo "$d/server/$name"; return; }
    [[ -n "$d" && -x "$d/cli/$name" ]] && { echo "$d/cli/$name"; return; }
  done
  echo "delivery.sh: no $name (set CARGOLANE_BENCH_BIN)" >&2
  exit 1
}
SERVER=$(find_bin cargolane-server)
CLI=$(find_bin cargolane-cli)
CASES=${CARGOLANE_BENCH_CASES:-"big many fanout delay loss"}
REPS=${CARGOLANE_BENCH_REPS:-3}
RTTS=${CARGOLANE_BENCH_RTTS:-"100 200"}
CAP=${CARGOLANE_BENCH_CAP:-60}
LOSS=${CARGOLANE_BENCH_LOSS:-0}  # percent of the delayed leg's packets dropped (the loss case sets it)
FANOUT=5
TICK=$(getconf CLK_TCK)
if [[ "${CARGOLANE_BENCH_QUICK:-0}" == 1 ]]; then
  BIG=67108864 MANY=5 MANYSIZE=4194304 SMALL=500 FANSIZE=33554432 DELAYSIZE=16777216
else
  BIG=1073741824 MANY=50 MANYSIZE=20971520 SMALL=20000 FANSIZE=268435456 DELAYSIZE=67108864
fi

if ! [[ -x /usr/sbin/sshd ]] || ! command -v scp >/dev/null; then
  apt-get install -y openssh-server openssh-client >/dev/null
fi
SSHD=/usr/sbin/sshd

# The loss case: this script again, inside a network namespace of its own, with the loss set.
if [[ " $CASES " == *" loss "* && -z "${CARGOLANE_BENCH_INNER:-}" ]]; then
  command -v nft >/dev/null || apt-get install -y nftables >/dev/null
fi
run_loss_case() {
  local ns="cargolane-bench-$$"
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  CARGOLANE_BENCH_INNER=1 CARGOLANE_BENCH_CASES=delay CARGOLANE_BENCH_RTTS=100 CARGOLANE_BENCH_LOSS=1 \
    ip netns exec "$ns" "$ROOT/bench/delivery.sh" || echo "delivery.sh: the loss case failed" >&2
  ip netns del "$ns"
}

SCRATCH=${CARGOLANE_BENCH_SCRATCH:-$(mktemp -d /tmp/cargolane-bench.XXXXXX)}
[[ -n "${CARGOLANE_BENCH_INNER:-}" && -n "${CARGOLANE_BENCH_SCRATCH:-}" ]] && SCRATCH="$SCRATCH/inner"
mkdir -p "$SCRATCH"
chmod 700 "$SCRATCH"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  [[ -s "${SSHDIR:-/nonexistent}/sshd.pid" ]] && kill -TERM "$(cat "$SSHDIR/sshd.pid")" 2>/dev/null
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ "${CARGOLANE_BENCH_KEEP:-0}" == 1 ]] || rm -rf "$SCRATCH"
}
trap cleanup EXIT

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_of() { awk -v t="$TICK" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"; }
hwm_of() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
minv() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "") print b; else if (b == "") print a; else print (a + 0 < b + 0) ? a : b }'; }
maxv() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "") print b; else if (b == "") print a; else print (a + 0 > b + 0) ? a : b }'; }
forget_pid() {  # forget_pid PID
  local keep=() p
  for p in "${PIDS[@]}"; do [[ "$p" == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
stop() {  # stop PID
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}
[[ -z "${CARGOLANE_BENCH_INNER:-}" ]] && df -h "$SCRATCH" | tail -n 1 | awk '{ print "scratch " $6 ": " $4 " free" }'

# --- the service and the clients ---------------------------------------------------------------
SRV="$SCRATCH/server"
RPORT=$(free_port)
SERVER_PID=""
start_server() {  # start_server PUBLIC_ROUTER_PORT
  rm -f "$SRV/ports"
  "$SERVER" --data "$SRV" --control 127.0.0.1:0 --router "127.0.0.1:$RPORT=127.0.0.1:$1" --web off --echo off \
    --quiet 1 >>"$SCRATCH/server.out" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 1 200); do
    [[ -s "$SRV/ports" ]] && break
    sleep 0.05
  done
  CONTROL_PORT=$(awk '$1 == "control" { print $2 }' "$SRV/ports")
}
stop_server() { stop "$SERVER_PID"; SERVER_PID=""; }

PASSWORD=$(openssl rand -hex 12)
NAMES=(alice bob)
for i in $(seq 1 "$FANOUT"); do NAMES+=("r$i"); done
email_of() { echo "$1@bench.example"; }
client() { local name=$1; shift; "$CLI" --config-dir "$SCRATCH/$name/config" "$@"; }
setup_client() {  # setup_client NAME
  client "$1" set-root "$SCRATCH/$1/mail" >/dev/null
  client "$1" config set Service/ControlHost 127.0.0.1
  client "$1" config set Service/ControlPort "$CONTROL_PORT"
  client "$1" config set Service/TrustAnchor "$SRV/ca.pem"
  CARGOLANE_PASSWORD=$PASSWORD client "$1" signup --email "$(email_of "$1")" --first Bench --last "$1" >/dev/null
}
set_port() { local n; for n in "${NAMES[@]}"; do client "$n" config set Service/ControlPort "$CONTROL_PORT"; done; }
# A running service has verified each account's password recently (it keeps a verification for 10
# minutes): sign every account in once, then forget the server's peak memory so far (the password
# hash takes 128 MiB while it runs), so that its peak is the transfers' own.
warm_server() {
  local n
  for n in "${NAMES[@]}"; do client "$n" quota >/dev/null 2>&1 || true; done
  echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null || true
}
start_server "$RPORT"
for n in "${NAMES[@]}"; do setup_client "$n"; done
stop_server
count() { find "$1" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l; }
mbox() { echo "$SCRATCH/$1/mail/$(email_of "$1")/$2"; }
SENDER=$(email_of alice)

# --- the test data -------------------------------------------------------------------------------
DATA="$SCRATCH/data"
make_data() {  # make_data CASE
  case $1 in
    big) mkdir -p "$DATA/big"; head -c "$BIG" /dev/urandom >"$DATA/big/one.bin" ;;
    many) mkdir -p "$DATA/many/files"
      for i in $(seq 1 "$MANY"); do head -c "$MANYSIZE" /dev/urandom >"$DATA/many/files/f$i.bin"; done ;;
    small) mkdir -p "$DATA/small/files"
      python3 - "$DATA/small/files" "$SMALL" <<'EOF'
import os, random, sys
random.seed(7)
d = sys.argv[1]
for i in range(int(sys.argv[2])):
    sub = os.path.join(d, "d%03d" % (i // 200))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 8192)))
EOF
      ;;
    fanout) mkdir -p "$DATA/fanout"; head -c "$FANSIZE" /dev/urandom >"$DATA/fanout/one.bin" ;;
    delay) mkdir -p "$DATA/delay"; head -c "$DELAYSIZE" /dev/urandom >"$DATA/delay/one.bin" ;;
  esac
}
bytes_of() { du -sb "$1" | awk '{ print $1 }'; }

# Polls FILE until it holds TOTAL bytes, PID has ended or CAP seconds have passed since the poll
# began; sets GROW_RATE (bytes/s from the first byte seen to the last poll) and GROW_DONE (1 when
# the file is whole). With a relay pid, the relay's delay is lifted when the cap ends the poll.
watch_growth() {  # watch_growth FILE TOTAL PID [RELAY]
  local file=$1 total=$2 pid=$3 relay=${4:-} t0 ta="" tn size=0 sa=0
  t0=$(now)
  GROW_DONE=0
  while :; do
    # A file that is gone once bytes were seen was whole (a download is moved on when complete).
    size=$(stat -c %s "$file" 2>/dev/null || { [[ -n "$ta" ]] && echo "$total" || echo 0; })
    tn=$(now)
    if [[ -z "$ta" ]] && (( size > 0 )); then ta=$tn; sa=$size; fi
    if (( size >= total )); then GROW_DONE=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    if awk -v a="$tn" -v b="$t0" -v c="$CAP" 'BEGIN { exit !(a - b > c) }'; then
      [[ -n "$relay" ]] && kill -USR1 "$relay"
      break
    fi
    sleep 0.005
  done
  # The first poll that saw bytes saw sa of them already: they count from half a poll before.
  GROW_RATE=$(awk -v s="$size" -v sa="$sa" -v a="$ta" -v b="$tn" 'BEGIN { d = b - a; if (a == "" || d <= 0) print 0; else printf "%.0f", (s - sa / 2) / d }')
}

# --- one delivery through cargolane ------------------------------------------------------------
# Sets: T_PACK T_UP T_DOWN T_UNPACK CPU_SRV_UP CPU_SRV_DOWN HWM_SRV HWM_SEND HWM_RECV HWM_PACK;
# with a relay, RATE_UP RATE_DOWN (bytes/s of the package file's growth at the receiving end).
deliver() {  # deliver CASE SOURCE [relay-pid]
  local name=$1 src=$2 relay=${3:-}
  local before_sent before_inbox t0 t1 pid job pkgfile total marker
  local sent inbox incoming
  sent=$(mbox alice Sent) inbox=$(mbox bob Inbox) incoming=$(mbox bob Incoming)
  before_sent=$(count "$sent")
  before_inbox=$(count "$inbox")
  /usr/bin/time -f "%U %S %M" -o "$SCRATCH/pack.time" \
    "$CLI" --config-dir "$SCRATCH/alice/config" send --from "$SENDER" --to "$(email_of bob)" --subject "$name" \
    --message "bench" "$src" >/dev/null 2>"$SCRATCH/send.err" &
  t0=$(now)
  wait $!
  t1=$(now)
  T_PACK=$(sub "$t1" "$t0")
  HWM_PACK=$(awk '{ printf "%.1f", $3 / 1024 }' "$SCRATCH/pack.time")
  total=$(find "$SCRATCH/alice/mail/$SENDER/Outgoing" -name data -type f -printf '%s\n' | tail -n 1)

  # Upload: the sender's engine from its start until the job is in Sent.
  marker="$SCRATCH/marker"
  : >"$marker"
  local srv0 srv1
  srv0=$(cpu_of "$SERVER_PID")
  "$CLI" --config-dir "$SCRATCH/alice/config" run --launch --check-every 3 --quiet >>"$SCRATCH/alice.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  t0=$(now)
  if [[ -n "$relay" ]]; then
    pkgfile=""
    while [[ -z "$pkgfile" ]] && kill -0 "$pid" 2>/dev/null; do
      pkgfile=$(find "$SRV/packages" -type f -newer "$marker" 2>/dev/null | head -n 1)
      [[ -z "$pkgfile" ]] && sleep 0.005
    done
    [[ -n "$pkgfile" ]] || { echo "delivery.sh: $name: the sender's engine ended before uploading" >&2; exit 1; }
    watch_growth "$pkgfile" "$total" "$pid" "$relay"
    RATE_UP=$GROW_RATE
  fi
  while (( $(count "$sent") <= before_sent )); do sleep 0.01; done
  t1=$(now)
  T_UP=$(sub "$t1" "$t0")
  HWM_SEND=$(hwm_of "$pid")
  stop "$pid"
  srv1=$(cpu_of "$SERVER_PID")
  CPU_SRV_UP=$(sub "$srv1" "$srv0")
  [[ -n "$relay" ]] && kill -USR2 "$relay"

  # Download: the receiver's engine from its start until the job is in Inbox; unpack: until the
  # worker has unpacked and removed the package file.
  "$CLI" --config-dir "$SCRATCH/bob/config" run --launch --check-every 3 --quiet >>"$SCRATCH/bob.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  t0=$(now)
  if [[ -n "$relay" ]]; then
    pkgfile=""
    while [[ -z "$pkgfile" ]] && (( $(count "$inbox") <= before_inbox )); do
      pkgfile=$(find "$incoming" -name data -type f 2>/dev/null | head -n 1)
      [[ -z "$pkgfile" ]] && sleep 0.005
    done
    RATE_DOWN=0
    if [[ -n "$pkgfile" ]]; then
      watch_growth "$pkgfile" "$total" "$pid" "$relay"
      RATE_DOWN=$GROW_RATE
    fi
  fi
  while (( $(count "$inbox") <= before_inbox )); do sleep 0.01; done
  t1=$(now)
  T_DOWN=$(sub "$t1" "$t0")
  CPU_SRV_DOWN=$(sub "$(cpu_of "$SERVER_PID")" "$srv1")
  job=$(ls -t "$inbox" | head -n 1)
  while [[ -e "$inbox/$job/data" ]]; do sleep 0.01; done
  T_UNPACK=$(sub "$(now)" "$t1")
  HWM_RECV=$(hwm_of "$pid")
  HWM_SRV=$(hwm_of "$SERVER_PID")
  stop "$pid"
  [[ -n "$relay" ]] && kill -USR2 "$relay"
  if ! diff -rq "$src" "$inbox/$job/files/$(basename "$src")" >/dev/null; then
    echo "delivery.sh: $name: the delivered files differ from the source" >&2
    exit 1
  fi
  rm -rf "${inbox:?}/$job" "$sent"/*
}

# One package to every receiver r1..rN: uploaded once, then downloaded by all of their engines
# started together. Sets T_FAN (engines' start until the last one has unpacked), CPU_SRV_FAN,
# HWM_FAN (the largest receiving engine), HWM_SRV.
deliver_fanout() {  # deliver_fanout SOURCE
  local src=$1 to="" i pid sent t0 srv0 pids=() done_all n
  for i in $(seq 1 "$FANOUT"); do to+="${to:+,}$(email_of "r$i")"; done
  sent=$(mbox alice Sent)
  n=$(count "$sent")
  "$CLI" --config-dir "$SCRATCH/alice/config" send --from "$SENDER" --to "$to" --subject fanout --message bench \
    "$src" >/dev/null 2>"$SCRATCH/send.err"
  "$CLI" --config-dir "$SCRATCH/alice/config" run --launch --check-every 3 --quiet >>"$SCRATCH/alice.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  while (( $(count "$sent") <= n )); do sleep 0.01; done
  stop "$pid"
  srv0=$(cpu_of "$SERVER_PID")
  t0=$(now)
  for i in $(seq 1 "$FANOUT"); do
    "$CLI" --config-dir "$SCRATCH/r$i/config" run --launch --check-every 3 --quiet >>"$SCRATCH/r$i.out" 2>&1 &
    pids+=($!)
    PIDS+=($!)
  done
  local arrived=() unpacked=()
  while :; do
    done_all=1
    for i in $(seq 1 "$FANOUT"); do
      local inbox job
      inbox=$(mbox "r$i" Inbox)
      job=$(ls "$inbox" 2>/dev/null | head -n 1)
      [[ -n "$job" && -z "${arrived[$i]:-}" ]] && arrived[$i]=$(sub "$(now)" "$t0")
      if [[ -z "$job" || -e "$inbox/$job/data" ]]; then done_all=0; continue; fi
      [[ -z "${unpacked[$i]:-}" ]] && unpacked[$i]=$(sub "$(now)" "$t0")
    done
    (( done_all )) && break
    sleep 0.01
  done
  T_FAN=$(sub "$(now)" "$t0")
  # When each receiver had the package (in Inbox) and when it had unpacked it, from the start.
  FAN_TIMES="downloaded at ${arrived[*]} s, unpacked at ${unpacked[*]} s"
  CPU_SRV_FAN=$(sub "$(cpu_of "$SERVER_PID")" "$srv0")
  HWM_FAN=0
  for pid in "${pids[@]}"; do HWM_FAN=$(maxv "$HWM_FAN" "$(hwm_of "$pid")"); stop "$pid"; done
  HWM_SRV=$(hwm_of "$SERVER_PID")
  for i in $(seq 1 "$FANOUT"); do
    local inbox job
    inbox=$(mbox "r$i" Inbox)
    job=$(ls "$inbox" | head -n 1)
    diff -rq "$src" "$inbox/$job/files/$(basename "$src")" >/dev/null ||
      { echo "delivery.sh: fanout: receiver r$i got other files" >&2; exit 1; }
    rm -rf "${inbox:?}/$job"
  done
  rm -rf "$sent"/*
}

# --- scp through an sshd of our own --------------------------------------------------------------
SSHDIR="$SCRATCH/ssh"
mkdir -p "$SSHDIR" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$SSHDIR/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$SSHDIR/client_key"
cp "$SSHDIR/client_key.pub" "$SSHDIR/authorized_keys"
SSHPORT=$(free_port)
cat >"$SSHDIR/sshd_config" <<EOF
Port $SSHPORT
ListenAddress 127.0.0.1
HostKey $SSHDIR/host_key
PidFile $SSHDIR/sshd.pid
AuthorizedKeysFile $SSHDIR/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 20
MaxSessions 20
Ciphers aes128-gcm@openssh.com
Compression no
Subsystem sftp internal-sftp
EOF
SCP_OPTS=(-q -r -i "$SSHDIR/client_key" -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes -o LogLevel=ERROR -c aes128-gcm@openssh.com)
# The sshd runs while the copies run; its CPU (every session's process included) is read when it ends.
start_sshd() {
  /usr/bin/time -f "%U %S %M" -o "$SSHDIR/sshd.time" "$SSHD" -D -f "$SSHDIR/sshd_config" 2>>"$SSHDIR/sshd.log" &
  SSHD_PID=$!
  PIDS+=("$SSHD_PID")
  for _ in $(seq 1 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$SSHPORT),1)" 2>/dev/null && break
    sleep 0.05
  done
}
stop_sshd() {  # sets CPU_SSHD HWM_SSHD
  kill -TERM "$(cat "$SSHDIR/sshd.pid")" 2>/dev/null || true
  wait "$SSHD_PID" 2>/dev/null || true
  forget_pid "$SSHD_PID"
  CPU_SSHD=$(awk '{ printf "%.2f", $1 + $2 }' "$SSHDIR/sshd.time")
  HWM_SSHD=$(awk '{ printf "%.1f", $3 / 1024 }' "$SSHDIR/sshd.time")
}
# One copy: sets T_SCP CPU_SSHD HWM_SSHD; with WATCH (file and size), SCP_RATE as the file grows.
scp_copy() {  # scp_copy PORT FROM TO [WATCH_FILE WATCH_TOTAL RELAY]
  local port=$1 from=$2 to=$3 t0 t1 spid
  start_sshd
  t0=$(now)
  scp "${SCP_OPTS[@]}" -P "$port" "$from" "$to" &
  spid=$!
  if [[ $# -ge 5 ]]; then
    watch_growth "$4" "$5" "$spid" "${6:-}"
    SCP_RATE=$GROW_RATE
  fi
  wait "$spid"
  t1=$(now)
  T_SCP=$(sub "$t1" "$t0")
  stop_sshd
}
UP="$SCRATCH/scp-up"
DOWN="$SCRATCH/scp-down"
scp_both() {  # scp_both SOURCE: up, then down; sets S_UP S_DOWN S_CPU_SSHD S_HWM_SSHD
  local src=$1
  rm -rf "$UP" "$DOWN"
  mkdir -p "$UP" "$DOWN"
  scp_copy "$SSHPORT" "$src" "root@127.0.0.1:$UP/"
  S_UP=$T_SCP S_CPU_SSHD=$CPU_SSHD S_HWM_SSHD=$HWM_SSHD
  scp_copy "$SSHPORT" "root@127.0.0.1:$UP/$(basename "$src")" "$DOWN/"
  S_DOWN=$T_SCP
  S_CPU_SSHD=$(awk -v a="$S_CPU_SSHD" -v b="$CPU_SSHD" 'BEGIN { printf "%.2f", a + b }')
  S_HWM_SSHD=$(maxv "$S_HWM_SSHD" "$HWM_SSHD")
  diff -rq "$src" "$DOWN/$(basename "$src")" >/dev/null || { echo "delivery.sh: scp copy differs" >&2; exit 1; }
  rm -rf "$UP" "$DOWN"
}
# N parallel downloads of SOURCE (already on the "server side"): sets S_FAN S_CPU_SSHD_FAN.
scp_fanout() {  # scp_fanout SOURCE
  local src=$1 i t0 pids=()
  rm -rf "$DOWN"
  start_sshd
  t0=$(now)
  for i in $(seq 1 "$FANOUT"); do
    mkdir -p "$DOWN/$i"
    scp "${SCP_OPTS[@]}" -P "$SSHPORT" "root@127.0.0.1:$src" "$DOWN/$i/" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  S_FAN=$(sub "$(now)" "$t0")
  stop_sshd
  S_CPU_SSHD_FAN=$CPU_SSHD
  for i in $(seq 1 "$FANOUT"); do
    cmp -s "$src" "$DOWN/$i/$(basename "$src")" || { echo "delivery.sh: scp fan-out copy differs" >&2; exit 1; }
  done
  rm -rf "$DOWN"
}

verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = (op == "<=") ? (v <= g) : (op == "<") ? (v < g) : (v >= g); print ok ? "met" : "NOT met" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }
LARGEST=0  # the largest Cargolane process of the whole run, MiB
note_mem() { local v; for v in "$@"; do LARGEST=$(maxv "$LARGEST" "$v"); done; }

# --- end to end against scp up plus down -------------------------------------------------------
run_e2e_case() {  # run_e2e_case CASE LABEL GOAL
  local c=$1 label=$2 goal=$3 src r bytes gib
  make_data "$c"
  src="$DATA/$c/$(ls "$DATA/$c")"
  bytes=$(bytes_of "$src")
  gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
  local bp="" bu="" bd="" bk="" be="" su="" sd="" st="" cu="" cd="" cs="" hp=0 hs=0 hr=0 hv=0 hsh=0
  for r in $(seq 1 "$REPS"); do
    start_server "$RPORT"
    set_port
    warm_server
    deliver "$c" "$src"
    stop_server
    scp_both "$src"
    local e2e stot
    e2e=$(awk -v a="$T_PACK" -v b="$T_UP" -v c="$T_DOWN" -v d="$T_UNPACK" 'BEGIN { printf "%.2f", a + b + c + d }')
    stot=$(awk -v a="$S_UP" -v b="$S_DOWN" 'BEGIN { printf "%.2f", a + b }')
    printf "  run %d: cargolane %s s (pack %s up %s down %s unpack %s), scp %s s (up %s down %s)\n" "$r" "$e2e" \
      "$T_PACK" "$T_UP" "$T_DOWN" "$T_UNPACK" "$stot" "$S_UP" "$S_DOWN"
    bp=$(minv "$bp" "$T_PACK") bu=$(minv "$bu" "$T_UP") bd=$(minv "$bd" "$T_DOWN") bk=$(minv "$bk" "$T_UNPACK")
    be=$(minv "$be" "$e2e") su=$(minv "$su" "$S_UP") sd=$(minv "$sd" "$S_DOWN") st=$(minv "$st" "$stot")
    cu=$(minv "$cu" "$CPU_SRV_UP") cd=$(minv "$cd" "$CPU_SRV_DOWN") cs=$(minv "$cs" "$S_CPU_SSHD")
    hp=$(maxv "$hp" "$HWM_PACK") hs=$(maxv "$hs" "$HWM_SEND") hr=$(maxv "$hr" "$HWM_RECV") hv=$(maxv "$hv" "$HWM_SRV")
    hsh=$(maxv "$hsh" "$S_HWM_SSHD")
  done
  note_mem "$hp" "$hs" "$hr" "$hv"
  echo "== $label ($bytes bytes), best of $REPS"
  printf "  %-20s %8s %8s %8s %8s %8s\n" "" pack upload download unpack total
  printf "  %-20s %8s %8s %8s %8s %8s\n" "cargolane (s)" "$bp" "$bu" "$bd" "$bk" "$be"
  printf "  %-20s %8s %8s %8s %8s %8s\n" "scp aes128-gcm (s)" - "$su" "$sd" - "$st"
  r=$(ratio "$be" "$st")
  printf "  end to end / (scp up + down): %s   (goal <= %s: %s)\n" "$r" "$goal" "$(verdict "$r" "$goal" "<=")"
  local rcpu scpu
  rcpu=$(awk -v a="$cu" -v b="$cd" -v g="$gib" 'BEGIN { printf "%.2f", (a + b) / g / 2 }')
  scpu=$(awk -v a="$cs" -v g="$gib" 'BEGIN { printf "%.2f", a / g / 2 }')
  r=$(ratio "$rcpu" "$scpu")
  printf "  router CPU s per GiB moved %s (up %s, down %s s) vs sshd %s: ratio %s   (goal <= 0.5: %s)\n" \
    "$rcpu" "$cu" "$cd" "$scpu" "$r" "$(verdict "$r" 0.5 "<=")"
  printf "  peak MiB: send (pack) %s, sender engine %s, receiver engine %s, server %s; sshd %s\n" \
    "$hp" "$hs" "$hr" "$hv" "$hsh"
  echo
  rm -rf "${DATA:?}/$c"
}

# --- one package to five receivers at once -------------------------------------------------------
run_fanout_case() {
  local src r bytes best="" sbest="" cpu="" scpu="" hf=0 hv=0
  make_data fanout
  src="$DATA/fanout/one.bin"
  bytes=$(bytes_of "$src")
  for r in $(seq 1 "$REPS"); do
    start_server "$RPORT"
    set_port
    warm_server
    deliver_fanout "$src"
    stop_server
    scp_fanout "$src"
    printf "  run %d: cargolane %s s (%s), %d parallel scp downloads %s s\n" "$r" "$T_FAN" "$FAN_TIMES" "$FANOUT" "$S_FAN"
    best=$(minv "$best" "$T_FAN") sbest=$(minv "$sbest" "$S_FAN")
    cpu=$(minv "$cpu" "$CPU_SRV_FAN") scpu=$(minv "$scpu" "$S_CPU_SSHD_FAN")
    hf=$(maxv "$hf" "$HWM_FAN") hv=$(maxv "$hv" "$HWM_SRV")
  done
  note_mem "$hf" "$hv"
  echo "== $(mib "$bytes") MiB to $FANOUT receivers at once (download and unpack of all), best of $REPS"
  r=$(ratio "$best" "$sbest")
  printf "  cargolane %s s, scp x%d %s s: ratio %s   (goal <= 1.2: %s)\n" "$best" "$FANOUT" "$sbest" "$r" "$(verdict "$r" 1.2 "<=")"
  local g
  g=$(awk -v b="$bytes" -v n="$FANOUT" 'BEGIN { print b * n / 1073741824 }')
  printf "  router CPU s per GiB served %s vs sshd %s\n" "$(awk -v a="$cpu" -v g="$g" 'BEGIN { printf "%.2f", a / g }')" \
    "$(awk -v a="$scpu" -v g="$g" 'BEGIN { printf "%.2f", a / g }')"
  printf "  peak MiB: largest receiving engine %s, server %s\n" "$hf" "$hv"
  echo
  rm -rf "${DATA:?}/fanout"
}

# --- behind delay (and loss) ---------------------------------------------------------------------
# Drops LOSS% of the packets to and from the relays' listening ports (the delayed leg), both ways.
add_loss() {  # add_loss PORT...
  local ports
  ports=$(IFS=,; echo "$*")
  nft add table inet cargolane_bench
  nft add chain inet cargolane_bench out '{ type filter hook output priority 0; }'
  nft add rule inet cargolane_bench out tcp dport "{ $ports }" numgen random mod 100 "<" "$LOSS" counter drop
  nft add rule inet cargolane_bench out tcp sport "{ $ports }" numgen random mod 100 "<" "$LOSS" counter drop
}
run_delay_case() {
  local src rtt r bytes
  make_data delay
  src="$DATA/delay/one.bin"
  bytes=$(bytes_of "$src")
  for rtt in $RTTS; do
    local half relay_port ssh_relay_port relay ssh_relay
    half=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
    relay_port=$(free_port)
    ssh_relay_port=$(free_port)
    python3 "$ROOT/bench/delay_relay.py" "$relay_port" "$RPORT" "$half" 512 &
    relay=$!
    PIDS+=("$relay")
    python3 "$ROOT/bench/delay_relay.py" "$ssh_relay_port" "$SSHPORT" "$half" 512 &
    ssh_relay=$!
    PIDS+=("$ssh_relay")
    sleep 0.5
    (( LOSS > 0 )) && add_loss "$relay_port" "$ssh_relay_port"
    local cu="" cd="" su="" sd=""
    for r in $(seq 1 "$REPS"); do
      start_server "$relay_port"
      set_port
      warm_server
      RATE_UP=0 RATE_DOWN=0
      deliver delay "$src" "$relay"
      stop_server
      note_mem "$HWM_PACK" "$HWM_SEND" "$HWM_RECV" "$HWM_SRV"
      rm -rf "$UP" "$DOWN"
      mkdir -p "$UP" "$DOWN"
      scp_copy "$ssh_relay_port" "$src" "root@127.0.0.1:$UP/" "$UP/one.bin" "$bytes" "$ssh_relay"
      kill -USR2 "$ssh_relay"
      local sup=$SCP_RATE
      scp_copy "$ssh_relay_port" "root@127.0.0.1:$UP/one.bin" "$DOWN/" "$DOWN/one.bin" "$bytes" "$ssh_relay"
      kill -USR2 "$ssh_relay"
      local sdown=$SCP_RATE
      cmp -s "$src" "$DOWN/one.bin" || { echo "delivery.sh: scp copy through the relay differs" >&2; exit 1; }
      rm -rf "$UP" "$DOWN"
      printf "  run %d: cargolane up %s down %s MB/s; scp up %s down %s MB/s\n" "$r" \
        "$(awk -v v="$RATE_UP" 'BEGIN { printf "%.2f", v / 1e6 }')" "$(awk -v v="$RATE_DOWN" 'BEGIN { printf "%.2f", v / 1e6 }')" \
        "$(awk -v v="$sup" 'BEGIN { printf "%.2f", v / 1e6 }')" "$(awk -v v="$sdown" 'BEGIN { printf "%.2f", v / 1e6 }')"
      cu=$(maxv "$cu" "$RATE_UP") cd=$(maxv "$cd" "$RATE_DOWN") su=$(maxv "$su" "$sup") sd=$(maxv "$sd" "$sdown")
    done
    stop "$relay"
    stop "$ssh_relay"
    local dropped=""
    if (( LOSS > 0 )); then
      dropped=$(nft list table inet cargolane_bench | awk '/counter packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") n += $(i + 1) } END { print n + 0 }')
      nft delete table inet cargolane_bench
    fi
    local label goal
    if (( LOSS > 0 )); then
      label="$(mib "$bytes") MiB behind $half ms each way ($rtt ms round trip) with $LOSS% loss each way ($dropped packets dropped in all runs)"
      goal=""
    else
      label="$(mib "$bytes") MiB behind $half ms each way ($rtt ms round trip)"
      goal=$( (( rtt >= 200 )) && echo 4 || echo 3)
    fi
    echo "== $label, best of $REPS"
    for d in up down; do
      local c s q
      if [[ $d == up ]]; then c=$cu s=$su; else c=$cd s=$sd; fi
      q=$(ratio "$c" "$s")
      if [[ -n "$goal" ]]; then
        printf "  %-5s cargolane %8.2f MB/s, scp %8.2f MB/s, ratio %s   (goal >= %s: %s)\n" "$d" \
          "$(awk -v v="$c" 'BEGIN { print v / 1e6 }')" "$(awk -v v="$s" 'BEGIN { print v / 1e6 }')" "$q" "$goal" \
          "$(verdict "$q" "$goal" ">=")"
      else
        printf "  %-5s cargolane %8.2f MB/s, scp %8.2f MB/s, ratio %s   (reported)\n" "$d" \
          "$(awk -v v="$c" 'BEGIN { print v / 1e6 }')" "$(awk -v v="$s" 'BEGIN { print v / 1e6 }')" "$q"
      fi
    done
    echo
  done
  rm -rf "${DATA:?}/delay"
}

for c in $CASES; do
  case $c in
    big) run_e2e_case big "one file of $(mib "$BIG") MiB end to end" 0.8 ;;
    many) run_e2e_case many "$MANY files of $(mib "$MANYSIZE") MiB end to end" 0.9 ;;
    small) run_e2e_case small "$SMALL files of 1-8 KiB end to end" 1.5 ;;
    fanout) run_fanout_case ;;
    delay) run_delay_case ;;
    loss) [[ -z "${CARGOLANE_BENCH_INNER:-}" ]] && run_loss_case ;;
    *) echo "delivery.sh: unknown case $c" >&2; exit 2 ;;
  esac
done
if [[ -n "${CARGOLANE_BENCH_INNER:-}" ]]; then
  printf "  largest cargolane process in the namespace: %s MiB\n" "$LARGEST"
else
  printf "largest cargolane process of the run (VmHWM): %s MiB   (goal <= 64 each: %s)\n" "$LARGEST" \
    "$(verdict "$LARGEST" 64 "<=")"
fi
