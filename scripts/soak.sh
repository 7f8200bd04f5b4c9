#!/usr/bin/env bash
# Bounded crash soak: real deliveries between two engines through a local cargolane-server on
# loopback, while N times, at random moments, the sender's engine, the receiver's engine or the
# service is killed with SIGKILL and started again. Then every message must have arrived once,
# byte for byte, and nothing may be stuck or doubled on either side or on the server.
#
#   scripts/soak.sh N
#
# Prints the figures (kills of each kind, deliveries, bytes, lost) and exits 0 only when nothing
# was lost, doubled or left stuck. Announcements that a kill cut off before the sender could
# record them are counted and printed ("orphaned announcements"); the service expires them.
#
# Environment: CARGOLANE_BUILD (a build directory holding cli/cargolane-cli and
# server/cargolane-server; default build/release, which is built when missing), SOAK_SEED (the
# random seed, default the time), SOAK_DIR (keep the work here instead of a removed temporary
# directory), SOAK_TIMEOUT (seconds the deliveries may take after the last kill, default 240).
set -euo pipefail
cd "$(dirname "$0")/.."

KILLS=${1:-}
if [[ -z "$KILLS" || ! "$KILLS" =~ ^[0-9]+$ || "$KILLS" -gt 1000 ]]; then
  echo "usage: scripts/soak.sh N   (N kills, 0 to 1000)" >&2
  exit 2
fi
BUILD=${CARGOLANE_BUILD:-build/release}
if [[ ! -x "$BUILD/cli/cargolane-cli" || ! -x "$BUILD/server/cargolane-server" ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target cargolane-server cargolane-cli
fi
BUILD=$(cd "$BUILD" && pwd)
CLI="$BUILD/cli/cargolane-cli"
SERVER="$BUILD/server/cargolane-server"
SEED=${SOAK_SEED:-$(date +%s)}
RANDOM=$SEED
TIMEOUT=${SOAK_TIMEOUT:-240}
MESSAGES=$((KILLS + 3))

if [[ -n "${SOAK_DIR:-}" ]]; then
  W=$SOAK_DIR
  rm -rf "$W"
  mkdir -p "$W"
else
  W=$(mktemp -d /tmp/cargolane-soak.XXXXXX)
fi
W=$(cd "$W" && pwd)

SERVER_PID=""
declare -A ENGINE_PID=()
cleanup() {
  for who in "${!ENGINE_PID[@]}"; do kill -9 "${ENGINE_PID[$who]}" 2>/dev/null || true; done
  [[ -n "$SERVER_PID" ]] && kill -9 "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -z "${SOAK_DIR:-}" ]] && rm -rf "$W"
  return 0
}
trap cleanup EXIT

fail() {
  echo "soak: $*" >&2
  echo "soak: seed $SEED; work kept in $W.kept" >&2
  rm -rf "$W.kept"
  cp -a "$W" "$W.kept" 2>/dev/null || true
  exit 1
}

CONTROL_PORT=0
ROUTER_PORT=0
START_SERVER_COUNT=0
start_server() {
  START_SERVER_COUNT=$((START_SERVER_COUNT + 1))
  rm -f "$W/server/ports"
  mkdir -p "$W/server"
  "$SERVER" --data "$W/server" --control "127.0.0.1:$CONTROL_PORT" --router "127.0.0.1:$ROUTER_PORT" \
    --web off --echo off --scrypt-n 16 --quiet 1 >>"$W/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 300); do
    if [[ -s "$W/server/ports" ]] && grep -q '^router' "$W/server/ports"; then
      CONTROL_PORT=$(awk '$1 == "control" { print $2 }' "$W/server/ports")
      ROUTER_PORT=$(awk '$1 == "router" { print $3 }' "$W/server/ports")
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  fail "the service did not start (see $W/server.out)"
}

cli() {
  local who=$1
  shift
  "$CLI" --config-dir "$W/$who/config" "$@"
}

start_engine() {
  local who=$1
  "$CLI" --config-dir "$W/$who/config" run --launch --check-every 3 --quiet >>"$W/$who/engine.out" 2>&1 &
  ENGINE_PID[$who]=$!
}

EMAIL_ann=ann@soak.example
EMAIL_bob=bob@soak.example
email_of() { local v="EMAIL_$1"; echo "${!v}"; }

start_server
for who in ann bob; do
  mkdir -p "$W/$who"
  cli "$who" set-root "$W/$who/mail" >/dev/null
  cli "$who" config set Service/ControlHost 127.0.0.1 >/dev/null
  cli "$who" config set Service/ControlPort "$CONTROL_PORT" >/dev/null
  cli "$who" config set Service/TrustAnchor "$W/server/ca.pem" >/dev/null
  CARGOLANE_PASSWORD="soak-$(openssl rand -hex 8)" cli "$who" signup --email "$(email_of "$who")" \
    --first Soak --last "$who" >/dev/null || fail "sign-up of $who failed"
done

# The messages: one file each, 64 KiB to 2 MiB of random bytes, queued before and during the kills.
BYTES=0
queue_message() {
  local k=$1
  local size=$(((RANDOM % 32 + 1) * 65536))
  head -c "$size" /dev/urandom >"$W/src/soak-$k.bin"
  BYTES=$((BYTES + size))
  cli ann send --to "$(email_of bob)" --subject "soak-$k" --message "message $k" "$W/src/soak-$k.bin" \
    >/dev/null 2>&1 || fail "send of message $k failed"
}
mkdir -p "$W/src"
QUEUED=0
while ((QUEUED < MESSAGES / 2 + 1)); do
  queue_message $QUEUED
  QUEUED=$((QUEUED + 1))
done

start_engine ann
start_engine bob

declare -A KILLED=([sender]=0 [receiver]=0 [service]=0)
for ((i = 0; i < KILLS; i++)); do
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  case $((RANDOM % 3)) in
    0) victim=sender ;;
    1) victim=receiver ;;
    *) victim=service ;;
  esac
  case $victim in
    sender | receiver)
      who=ann
      [[ $victim == receiver ]] && who=bob
      kill -9 "${ENGINE_PID[$who]}" 2>/dev/null || true
      wait "${ENGINE_PID[$who]}" 2>/dev/null || true
      sleep 0.$((RANDOM % 10))
      start_engine "$who"
      ;;
    service)
      kill -9 "$SERVER_PID" 2>/dev/null || true
      wait "$SERVER_PID" 2>/dev/null || true
      sleep 0.$((RANDOM % 10))
      start_server
      ;;
  esac
  KILLED[$victim]=$((KILLED[$victim] + 1))
  if ((QUEUED < MESSAGES)); then
    queue_message $QUEUED
    QUEUED=$((QUEUED + 1))
  fi
done
while ((QUEUED < MESSAGES)); do
  queue_message $QUEUED
  QUEUED=$((QUEUED + 1))
done

# Every message delivered: ann's Outgoing empty and all in Sent, bob's Incoming empty and every
# message unpacked in his Inbox.
ANN=$W/ann/mail/$EMAIL_ann
BOB=$W/bob/mail/$EMAIL_bob
count() { find "$1" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l; }
settled() {
  [[ $(count "$ANN/Outgoing") -eq 0 && $(count "$ANN/Sent") -ge $MESSAGES ]] || return 1
  [[ $(count "$BOB/Incoming") -eq 0 && $(count "$BOB/Inbox") -ge $MESSAGES ]] || return 1
  ! find "$BOB/Inbox" -mindepth 2 -maxdepth 2 -name data | grep -q .
}
deadline=$((SECONDS + TIMEOUT))
until settled; do
  ((SECONDS < deadline)) || break
  for who in ann bob; do
    kill -0 "${ENGINE_PID[$who]}" 2>/dev/null || fail "the engine of $who ended by itself"
  done
  sleep 1
done

LOST=0
DOUBLED=0
DELIVERED=0
for ((k = 0; k < MESSAGES; k++)); do
  copies=$(find "$BOB/Inbox" -mindepth 3 -maxdepth 3 -path '*/files/*' -name "soak-$k.bin" | sort)
  n=$(printf '%s' "$copies" | grep -c . || true)
  if ((n == 0)); then
    LOST=$((LOST + 1))
    echo "soak: message $k was not delivered" >&2
    continue
  fi
  ((n > 1)) && DOUBLED=$((DOUBLED + n - 1)) && echo "soak: message $k arrived $n times" >&2
  while read -r copy; do
    cmp -s "$copy" "$W/src/soak-$k.bin" || {
      LOST=$((LOST + 1))
      echo "soak: message $k arrived damaged: $copy" >&2
    }
  done <<<"$copies"
  DELIVERED=$((DELIVERED + 1))
done
STUCK=$(($(count "$ANN/Outgoing") + $(count "$BOB/Incoming")))
SENT=$(count "$ANN/Sent")
INBOX=$(count "$BOB/Inbox")

db() { sqlite3 -readonly "$W/server/cargolane.db" "$1"; }
FINISHED=$(db "SELECT COUNT(*) FROM jobs WHERE state = 2")
UPLOADED_WAITING=$(db "SELECT COUNT(*) FROM jobs WHERE state = 1")
ORPHANED=$(db "SELECT COUNT(*) FROM jobs WHERE state = 0 AND held_bytes = 0")
PARTIAL=$(db "SELECT COUNT(*) FROM jobs WHERE state = 0 AND held_bytes > 0")

echo "kills: $KILLS (sender ${KILLED[sender]}, receiver ${KILLED[receiver]}, service ${KILLED[service]})"
echo "deliveries: $DELIVERED of $MESSAGES, bytes: $BYTES"
echo "lost: $LOST, doubled: $DOUBLED, stuck: $STUCK (sent $SENT, inbox $INBOX)"
echo "server jobs: finished $FINISHED, uploaded but not received $UPLOADED_WAITING, partly uploaded $PARTIAL," \
  "orphaned announcements $ORPHANED"
echo "seed: $SEED"

((LOST == 0)) || fail "$LOST messages lost or damaged"
((DOUBLED == 0 && INBOX == MESSAGES && SENT == MESSAGES)) || fail "messages doubled (inbox $INBOX, sent $SENT)"
((STUCK == 0)) || fail "$STUCK jobs stuck in Outgoing or Incoming"
((FINISHED == MESSAGES && UPLOADED_WAITING == 0 && PARTIAL == 0)) ||
  fail "server jobs: $FINISHED finished of $MESSAGES, $UPLOADED_WAITING waiting, $PARTIAL partial"
exit 0
