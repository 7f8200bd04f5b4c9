#!/usr/bin/env bash
# Delivery benchmark: whole deliveries end to end through cargolane-server on loopback (pack,
# upload, download, unpack, each by the real programs), side by side with scp up and down through
# an sshd of the benchmark's own, and the rates of a 100 MiB delivery through a relay that delays
# each direction by 10 ms (bench/delay_relay.py) against scp through the same relay.
#
# Prints every figure with its goal. Not a test: the figures depend on the machine.
#
# Environment:
#   CARGOLANE_BENCH_BIN      directory holding cargolane-server and cargolane-cli (default
#                            build/release/server and build/release/cli are looked for)
#   CARGOLANE_BENCH_SCRATCH  scratch folder (default a new one under /tmp; removed at the end
#                            unless CARGOLANE_BENCH_KEEP=1)
#   CARGOLANE_BENCH_CASES    cases to run, of: big many small relay (default all)
#   CARGOLANE_BENCH_CAP      seconds a delayed direction is measured at most (default 40)
#   CARGOLANE_BENCH_DELAY_MS the relay's delay in each direction (default 10)
#   CARGOLANE_BENCH_QUICK=1  small sizes (64 MiB, 5 x 4 MiB, 500 files, 10 MiB) to try the script
# The sshd (Debian's openssh-server, installed on demand) runs on a high port of loopback with
# its own config, host key and authorized key in the scratch folder; it needs root (privilege
# separation), which the benchmark assumes.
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
CASES=${CARGOLANE_BENCH_CASES:-"big many small relay"}
CAP=${CARGOLANE_BENCH_CAP:-40}
DELAY_MS=${CARGOLANE_BENCH_DELAY_MS:-10}
TICK=$(getconf CLK_TCK)
if [[ "${CARGOLANE_BENCH_QUICK:-0}" == 1 ]]; then
  BIG=67108864 MANY=5 MANYSIZE=4194304 SMALL=500 RELAYSIZE=10485760
else
  BIG=1073741824 MANY=50 MANYSIZE=20971520 SMALL=20000 RELAYSIZE=104857600
fi

if ! command -v sshd >/dev/null && ! [[ -x /usr/sbin/sshd ]]; then
  apt-get install -y openssh-server openssh-client >/dev/null
fi
SSHD=$(command -v sshd || echo /usr/sbin/sshd)

SCRATCH=${CARGOLANE_BENCH_SCRATCH:-$(mktemp -d /tmp/cargolane-bench.XXXXXX)}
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
df -h "$SCRATCH" | tail -n 1 | awk '{ print "scratch " $6 ": " $4 " free" }'

# --- the service and two clients ---------------------------------------------------------------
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
# A running service has verified each account's password recently (it keeps a verification for 10
# minutes): sign both in once, then forget the server's peak memory so far (the password hash
# takes 128 MiB while it runs), so that its peak is the transfers' own.
warm_server() {
  client alice quota >/dev/null 2>&1 || true
  client bob quota >/dev/null 2>&1 || true
  echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null || true
}

PASSWORD=$(openssl rand -hex 12)
client() { local name=$1; shift; "$CLI" --config-dir "$SCRATCH/$name/config" "$@"; }
setup_client() {  # setup_client NAME EMAIL
  client "$1" set-root "$SCRATCH/$1/mail" >/dev/null
  client "$1" config set Service/ControlHost 127.0.0.1
  client "$1" config set Service/ControlPort "$CONTROL_PORT"
  client "$1" config set Service/TrustAnchor "$SRV/ca.pem"
  CARGOLANE_PASSWORD=$PASSWORD client "$1" signup --email "$2" --first Bench --last "$1" >/dev/null
}
set_port() { client alice config set Service/ControlPort "$CONTROL_PORT"; client bob config set Service/ControlPort "$CONTROL_PORT"; }
SENDER=alice@bench.example
RECEIVER=bob@bench.example
start_server "$RPORT"
setup_client alice "$SENDER"
setup_client bob "$RECEIVER"
stop_server
count() { find "$1" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l; }
SENT="$SCRATCH/alice/mail/$SENDER/Sent"
INBOX="$SCRATCH/bob/mail/$RECEIVER/Inbox"
INCOMING="$SCRATCH/bob/mail/$RECEIVER/Incoming"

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
    relay) mkdir -p "$DATA/relay"; head -c "$RELAYSIZE" /dev/urandom >"$DATA/relay/one.bin" ;;
  esac
}
bytes_of() { du -sb "$1" | awk '{ print $1 }'; }

# --- one delivery through cargolane ------------------------------------------------------------
# Sets: T_PACK T_UP T_DOWN T_UNPACK T_FIRST CPU_SRV_UP CPU_SRV_DOWN CPU_SEND CPU_RECV HWM_SRV
# HWM_SEND HWM_RECV HWM_PACK CPU_PACK; RATE_UP RATE_DOWN (bytes/s of the package file's growth).
deliver() {  # deliver CASE SOURCE [relay-pid]
  local name=$1 src=$2 relay=${3:-}
  local before_sent before_inbox t0 t1 marker pid job pkgfile
  before_sent=$(count "$SENT")
  before_inbox=$(count "$INBOX")
  /usr/bin/time -f "%U %S %M" -o "$SCRATCH/pack.time" \
    "$CLI" --config-dir "$SCRATCH/alice/config" send --from "$SENDER" --to "$RECEIVER" --subject "$name" \
    --message "bench" "$src" >/dev/null 2>"$SCRATCH/send.err" &
  t0=$(now)
  wait $!
  t1=$(now)
  T_PACK=$(sub "$t1" "$t0")
  CPU_PACK=$(awk '{ printf "%.2f", $1 + $2 }' "$SCRATCH/pack.time")
  HWM_PACK=$(awk '{ printf "%.1f", $3 / 1024 }' "$SCRATCH/pack.time")
  local total
  total=$(find "$SCRATCH/alice/mail/$SENDER/Outgoing" -name data -type f -printf '%s\n' | tail -n 1)

  # Upload: the sender's engine from its start until the job is in Sent.
  marker="$SCRATCH/marker"
  : >"$marker"
  local srv0
  srv0=$(cpu_of "$SERVER_PID")
  "$CLI" --config-dir "$SCRATCH/alice/config" run --launch --check-every 3 --quiet >>"$SCRATCH/alice.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  t0=$(now)
  T_FIRST=""
  local ta="" tb="" size=0 tcap
  tcap=$(awk -v t="$t0" -v c="$CAP" 'BEGIN { printf "%.3f", t + c }')
  pkgfile=""
  while (( $(count "$SENT") <= before_sent )); do
    if [[ -z "$pkgfile" ]]; then
      pkgfile=$(find "$SRV/packages" -type f -newer "$marker" -size +0c 2>/dev/null | head -n 1)
      [[ -n "$pkgfile" ]] && { ta=$(now); T_FIRST=$(sub "$ta" "$t0"); }
    elif [[ -n "$relay" && -z "$tb" ]]; then
      size=$(stat -c %s "$pkgfile")
      local tn
      tn=$(now)
      if (( size >= total )) || awk -v a="$tn" -v b="$tcap" 'BEGIN { exit !(a > b) }'; then
        tb=$tn
        RATE_UP=$(awk -v s="$size" -v a="$ta" -v b="$tb" 'BEGIN { printf "%.0f", s / (b - a) }')
        kill -USR1 "$relay"
      fi
    fi
    sleep 0.01
  done
  t1=$(now)
  [[ -n "$relay" && -z "$tb" ]] && RATE_UP=$(awk -v s="$total" -v a="$ta" -v b="$t1" 'BEGIN { printf "%.0f", s / (b - a) }')
  T_UP=$(sub "$t1" "$t0")
  CPU_SEND=$(cpu_of "$pid")
  HWM_SEND=$(hwm_of "$pid")
  stop "$pid"
  local srv1
  srv1=$(cpu_of "$SERVER_PID")
  CPU_SRV_UP=$(sub "$srv1" "$srv0")
  [[ -n "$relay" ]] && kill -USR2 "$relay"

  # Download: the receiver's engine from its start until the job is in Inbox; unpack: until the
  # worker has unpacked and removed the package file.
  : >"$marker"
  "$CLI" --config-dir "$SCRATCH/bob/config" run --launch --check-every 3 --quiet >>"$SCRATCH/bob.out" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  t0=$(now)
  tcap=$(awk -v t="$t0" -v c="$CAP" 'BEGIN { printf "%.3f", t + c }')
  ta="" tb="" pkgfile=""
  while (( $(count "$INBOX") <= before_inbox )); do
    if [[ -n "$relay" && -z "$tb" ]]; then
      if [[ -z "$pkgfile" ]]; then
        pkgfile=$(find "$INCOMING" -name data -type f -size +0c 2>/dev/null | head -n 1)
        [[ -n "$pkgfile" ]] && ta=$(now)
      else
        size=$(stat -c %s "$pkgfile" 2>/dev/null || echo "$total")
        local tn
        tn=$(now)
        if (( size >= total )) || awk -v a="$tn" -v b="$tcap" 'BEGIN { exit !(a > b) }'; then
          tb=$tn
          RATE_DOWN=$(awk -v s="$size" -v a="$ta" -v b="$tb" 'BEGIN { printf "%.0f", s / (b - a) }')
          kill -USR1 "$relay"
        fi
      fi
    fi
    sleep 0.01
  done
  t1=$(now)
  T_DOWN=$(sub "$t1" "$t0")
  CPU_SRV_DOWN=$(sub "$(cpu_of "$SERVER_PID")" "$srv1")
  job=$(ls -t "$INBOX" | head -n 1)
  while [[ -e "$INBOX/$job/data" ]]; do sleep 0.01; done
  T_UNPACK=$(sub "$(now)" "$t1")
  CPU_RECV=$(cpu_of "$pid")
  HWM_RECV=$(hwm_of "$pid")
  HWM_SRV=$(hwm_of "$SERVER_PID")
  stop "$pid"
  [[ -n "$relay" ]] && kill -USR2 "$relay"
  if ! diff -rq "$src" "$INBOX/$job/files/$(basename "$src")" >/dev/null; then
    echo "delivery.sh: $name: the delivered files differ from the source" >&2
    exit 1
  fi
  rm -rf "$INBOX/$job" "$SENT"/*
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
Ciphers aes128-gcm@openssh.com
Compression no
Subsystem sftp internal-sftp
EOF
# Sets T_SCP CPU_SCP HWM_SCP CPU_SSHD HWM_SSHD for one copy.
scp_copy() {  # scp_copy PORT FROM TO
  local port=$1 from=$2 to=$3 t0 t1
  /usr/bin/time -f "%U %S %M" -o "$SSHDIR/sshd.time" "$SSHD" -D -f "$SSHDIR/sshd_config" 2>>"$SSHDIR/sshd.log" &
  local spid=$!
  PIDS+=("$spid")
  for _ in $(seq 1 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$SSHPORT),1)" 2>/dev/null && break
    sleep 0.05
  done
  t0=$(now)
  /usr/bin/time -f "%U %S %M" -o "$SSHDIR/scp.time" scp -q -r -P "$port" -i "$SSHDIR/client_key" -F /dev/null \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR \
    -c aes128-gcm@openssh.com "$from" "$to"
  t1=$(now)
  T_SCP=$(sub "$t1" "$t0")
  kill -TERM "$(cat "$SSHDIR/sshd.pid")" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  forget_pid "$spid"
  CPU_SCP=$(awk '{ printf "%.2f", $1 + $2 }' "$SSHDIR/scp.time")
  HWM_SCP=$(awk '{ printf "%.1f", $3 / 1024 }' "$SSHDIR/scp.time")
  CPU_SSHD=$(awk '{ printf "%.2f", $1 + $2 }' "$SSHDIR/sshd.time")
  HWM_SSHD=$(awk '{ printf "%.1f", $3 / 1024 }' "$SSHDIR/sshd.time")
}
scp_both() {  # scp_both SOURCE PORT: up, then down; sets S_UP S_DOWN and the CPU/memory figures
  local src=$1 port=${2:-$SSHPORT}
  rm -rf "$SCRATCH/scp-up" "$SCRATCH/scp-down"
  mkdir -p "$SCRATCH/scp-up" "$SCRATCH/scp-down"
  scp_copy "$port" "$src" "root@127.0.0.1:$SCRATCH/scp-up/"
  S_UP=$T_SCP; S_CPU_SCP_UP=$CPU_SCP; S_CPU_SSHD_UP=$CPU_SSHD; S_HWM_SCP=$HWM_SCP; S_HWM_SSHD=$HWM_SSHD
  scp_copy "$port" "root@127.0.0.1:$SCRATCH/scp-up/$(basename "$src")" "$SCRATCH/scp-down/"
  S_DOWN=$T_SCP; S_CPU_SCP_DOWN=$CPU_SCP; S_CPU_SSHD_DOWN=$CPU_SSHD
  S_HWM_SCP=$(awk -v a="$S_HWM_SCP" -v b="$HWM_SCP" 'BEGIN { print (a > b) ? a : b }')
  S_HWM_SSHD=$(awk -v a="$S_HWM_SSHD" -v b="$HWM_SSHD" 'BEGIN { print (a > b) ? a : b }')
  diff -rq "$src" "$SCRATCH/scp-down/$(basename "$src")" >/dev/null || { echo "delivery.sh: scp copy differs" >&2; exit 1; }
  rm -rf "$SCRATCH/scp-up" "$SCRATCH/scp-down"
}

verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = (op == "<=") ? (v <= g) : (op == "<") ? (v < g) : (v >= g); print ok ? "met" : "NOT met" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

report_case() {  # report_case LABEL SOURCE
  local label=$1 src=$2 bytes gib e2e scp_total
  bytes=$(bytes_of "$src")
  gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
  e2e=$(awk -v a="$T_PACK" -v b="$T_UP" -v c="$T_DOWN" -v d="$T_UNPACK" 'BEGIN { printf "%.2f", a + b + c + d }')
  scp_total=$(awk -v a="$S_UP" -v b="$S_DOWN" 'BEGIN { printf "%.2f", a + b }')
  echo
  echo "== $label ($bytes bytes)"
  printf "  %-28s %9s %9s %9s %9s %9s\n" "" pack upload download unpack total
  printf "  %-28s %9s %9s %9s %9s %9s\n" "cargolane (s)" "$T_PACK" "$T_UP" "$T_DOWN" "$T_UNPACK" "$e2e"
  printf "  %-28s %9s %9s %9s %9s %9s\n" "scp aes128-gcm (s)" - "$S_UP" "$S_DOWN" - "$scp_total"
  printf "  CPU s: send/pack %s, sender engine %s, receiver engine %s, server up %s down %s;\n" \
    "$CPU_PACK" "$CPU_SEND" "$CPU_RECV" "$CPU_SRV_UP" "$CPU_SRV_DOWN"
  printf "         scp up %s down %s, sshd up %s down %s\n" "$S_CPU_SCP_UP" "$S_CPU_SCP_DOWN" "$S_CPU_SSHD_UP" "$S_CPU_SSHD_DOWN"
  printf "  peak MiB (server: during the delivery): send %s, sender engine %s, receiver engine %s, server %s; scp %s, sshd %s\n" \
    "$HWM_PACK" "$HWM_SEND" "$HWM_RECV" "$HWM_SRV" "$S_HWM_SCP" "$S_HWM_SSHD"
  local r mem
  r=$(ratio "$e2e" "$scp_total")
  printf "  end to end / scp: %s   (goal <= 1.5 for the 1 GiB file: %s)\n" "$r" "$(verdict "$r" 1.5 "<=")"
  local rcpu scpu
  rcpu=$(awk -v a="$CPU_SRV_UP" -v b="$CPU_SRV_DOWN" -v g="$gib" 'BEGIN { printf "%.2f", (a + b) / g }')
  scpu=$(awk -v a="$S_CPU_SSHD_UP" -v b="$S_CPU_SSHD_DOWN" -v g="$gib" 'BEGIN { printf "%.2f", (a + b) / g }')
  printf "  router CPU s/GiB (up+down) %s vs sshd %s   (goal <=: %s)\n" "$rcpu" "$scpu" "$(verdict "$rcpu" "$scpu" "<=")"
  printf "  engine start to first byte at the router: %s s   (goal < 0.3: %s)\n" "$T_FIRST" "$(verdict "$T_FIRST" 0.3 "<")"
  mem=$(printf "%s\n" "$HWM_PACK" "$HWM_SEND" "$HWM_RECV" "$HWM_SRV" | sort -g | tail -n 1)
  printf "  largest cargolane process: %s MiB   (goal < 64 each: %s)\n" "$mem" "$(verdict "$mem" 64 "<")"
}

for c in $CASES; do
  [[ "$c" == relay ]] && continue
  make_data "$c"
  src="$DATA/$c/$(ls "$DATA/$c")"
  start_server "$RPORT"
  set_port
  warm_server
  deliver "$c" "$src"
  stop_server
  scp_both "$src"
  case $c in
    big) report_case "one file of 1 GiB" "$src" ;;
    many) report_case "50 files of 20 MiB" "$src" ;;
    small) report_case "20,000 files of 1-8 KiB" "$src" ;;
  esac
  rm -rf "${DATA:?}/$c"
done

if [[ " $CASES " == *" relay "* ]]; then
  make_data relay
  src="$DATA/relay/one.bin"
  RELAY_PORT=$(free_port)
  python3 "$ROOT/bench/delay_relay.py" "$RELAY_PORT" "$RPORT" "$DELAY_MS" &
  RELAY=$!
  PIDS+=("$RELAY")
  SSH_RELAY_PORT=$(free_port)
  python3 "$ROOT/bench/delay_relay.py" "$SSH_RELAY_PORT" "$SSHPORT" "$DELAY_MS" &
  PIDS+=($!)
  sleep 0.5
  start_server "$RELAY_PORT"
  set_port
  warm_server
  RATE_UP=0 RATE_DOWN=0
  deliver relay "$src" "$RELAY"
  stop_server
  scp_both "$src" "$SSH_RELAY_PORT"
  bytes=$(bytes_of "$src")
  su=$(awk -v b="$bytes" -v t="$S_UP" 'BEGIN { printf "%.0f", b / t }')
  sd=$(awk -v b="$bytes" -v t="$S_DOWN" 'BEGIN { printf "%.0f", b / t }')
  echo
  echo "== 100 MiB through a relay delaying each direction by $DELAY_MS ms"
  for d in up down; do
    if [[ $d == up ]]; then c=$RATE_UP s=$su; else c=$RATE_DOWN s=$sd; fi
    r=$(ratio "$c" "$s")
    printf "  %-5s cargolane %7.2f MB/s, scp %7.2f MB/s, ratio %s   (goal >= 0.5: %s)\n" "$d" \
      "$(awk -v v="$c" 'BEGIN { print v / 1e6 }')" "$(awk -v v="$s" 'BEGIN { print v / 1e6 }')" "$r" "$(verdict "$r" 0.5 ">=")"
  done
  printf "  engine start to first byte through the relay: %s s; whole upload phase %s s, download phase %s s\n" \
    "$T_FIRST" "$T_UP" "$T_DOWN"
fi
