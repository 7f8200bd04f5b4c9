#!/usr/bin/env bash
# The main job: installs what is missing, builds the two programs it runs (cargolane-server and
# cargolane-cli; with --desktop the desktop client too), then shows a delivery end to end on this
# machine. It starts a local cargolane-server (data in a per-user directory, its trust anchor
# handed to the clients), signs up two demo accounts when they are missing, sends a sample folder
# from the first to the second through two engines (each "run --until-idle", which ends by
# itself once its work is done), prints where it arrived and stops the server. Nothing it started
# is left running, whichever way it ends. With --desktop (and a display) it then opens the desktop
# clients of both demo people against the same service, until both are quit (File > Exit). It
# ends by saying what happened, where the demo's password and data are, and what to try next.
#
# Environment: CARGOLANE_BUILD (build directory, default build/release), CARGOLANE_PREBUILT (a build
# directory whose programs are used as they are: no setup, no build), CARGOLANE_DEMO_DIR (the
# demo's data, default ${XDG_DATA_HOME:-~/.local/share}/cargolane-demo), CARGOLANE_DEMO_TIMEOUT
# (seconds each engine may take, default 120).
set -euo pipefail
cd "$(dirname "$0")/.."
DESKTOP=0
if [[ "${1:-}" == "--desktop" ]]; then
  DESKTOP=1
  [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || { echo "run: --desktop needs a display" >&2; exit 2; }
fi

if [[ -n "${CARGOLANE_PREBUILT:-}" ]]; then
  BUILD=$(cd "$CARGOLANE_PREBUILT" && pwd)
else
  bash scripts/setup.sh
  BUILD=${CARGOLANE_BUILD:-build/release}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  # Only what the demo runs: the tests and benchmarks are built by scripts/test.sh.
  TARGETS=(cargolane-server cargolane-cli)
  (( DESKTOP )) && TARGETS+=(cargolane)
  cmake --build "$BUILD" --target "${TARGETS[@]}"
  BUILD=$(cd "$BUILD" && pwd)
fi
SERVER="$BUILD/server/cargolane-server"
CLI="$BUILD/cli/cargolane-cli"

DEMO=${CARGOLANE_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/cargolane-demo}
TIMEOUT=${CARGOLANE_DEMO_TIMEOUT:-120}
mkdir -p "$DEMO"
chmod 700 "$DEMO"
DEMO=$(cd "$DEMO" && pwd)
SENDER=alice@demo.example
RECEIVER=bob@demo.example

# The demo password is made once per machine and kept beside the demo data, never built in.
PASSFILE="$DEMO/demo-password"
if [[ ! -s "$PASSFILE" ]]; then
  (umask 077 && openssl rand -hex 12 >"$PASSFILE")
fi
PASSWORD=$(<"$PASSFILE")

# Every background process is started directly (never through a function or a subshell), so
# that its recorded pid is the program's own; "$DEMO/pids" lists them while they run.
PIDS=()
: >"$DEMO/pids"
started() {  # started PID: remember a background program
  PIDS+=("$1")
  echo "$1" >>"$DEMO/pids"
}
stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The service on loopback, on ports the system chooses.
start_server() {
  rm -f "$DEMO/server/ports"
  "$SERVER" --data "$DEMO/server" --control 127.0.0.1:0 --router 127.0.0.1:0 --web off --echo off --quiet 1 \
    >>"$DEMO/server.out" 2>&1 &
  SERVER_PID=$!
  started "$SERVER_PID"
  for _ in $(seq 1 100); do
    [[ -s "$DEMO/server/ports" ]] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "run: cargolane-server did not start, see $DEMO/server.out" >&2; exit 1; }
    sleep 0.1
  done
  CONTROL_PORT=$(awk '$1 == "control" {print $2}' "$DEMO/server/ports")
  [[ -n "$CONTROL_PORT" ]] || { echo "run: no control port in $DEMO/server/ports" >&2; exit 1; }
  echo "cargolane-server: control 127.0.0.1:$CONTROL_PORT, data in $DEMO/server"
}

# Each demo person has a settings directory and a mail root of their own.
client() {  # client NAME ARGS...: one command in the foreground
  local name=$1
  shift
  "$CLI" --config-dir "$DEMO/$name/config" "$@"
}
setup_client() {  # setup_client NAME EMAIL
  local name=$1 email=$2
  client "$name" set-root "$DEMO/$name/mail" >/dev/null
  client "$name" config set Service/ControlHost 127.0.0.1
  client "$name" config set Service/ControlPort "$CONTROL_PORT"
  client "$name" config set Service/TrustAnchor "$DEMO/server/ca.pem"
  if ! client "$name" accounts | cut -f1 | grep -qx "$email"; then
    CARGOLANE_PASSWORD=$PASSWORD client "$name" signup --email "$email" --first Demo --last "${name^}" >/dev/null
    echo "signed up $email"
  fi
}

# A sample folder: a few files, a nested folder, an empty folder and a zero-byte file.
make_sample() {
  SAMPLE="$DEMO/sample/Holiday photos"
  if [[ ! -d "$SAMPLE" ]]; then
    mkdir -p "$SAMPLE/day 1" "$SAMPLE/empty"
    head -c 200000 /dev/urandom >"$SAMPLE/day 1/beach.raw"
    printf 'The first day at the sea.\n' >"$SAMPLE/day 1/notes.txt"
    : >"$SAMPLE/zero.txt"
    printf 'Photos of our holiday.\n' >"$SAMPLE/README.txt"
  fi
}

# One engine until its store is idle (bounded by TIMEOUT); fails when a job failed.
run_engine() {  # run_engine NAME
  local name=$1 pid waited=0
  "$CLI" --config-dir "$DEMO/$name/config" run --until-idle >>"$DEMO/$name/engine.out" 2>&1 &
  pid=$!
  started "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    if (( waited >= TIMEOUT * 10 )); then
      echo "run: $name's engine did not finish within $TIMEOUT s, see $DEMO/$name/engine.out" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! wait "$pid"; then
    echo "run: $name's engine failed, see $DEMO/$name/engine.out" >&2
    exit 1
  fi
}

start_server
setup_client alice "$SENDER"
setup_client bob "$RECEIVER"
make_sample

client alice send --from "$SENDER" --to "$RECEIVER" --subject "Holiday photos" \
  --message "Here are the photos of our holiday." "$SAMPLE" 2>/dev/null | grep '^queued'
echo "uploading from $SENDER ..."
run_engine alice
echo "downloading to $RECEIVER ..."
run_engine bob

BOB_INBOX="$DEMO/bob/mail/$RECEIVER/Inbox"
JOB=$(ls -t "$BOB_INBOX" | head -n 1)
echo
echo "Delivered: the message from $SENDER arrived in"
echo "  $BOB_INBOX/$JOB"
echo "with its attachments in"
echo "  $BOB_INBOX/$JOB/files"
client bob show Inbox "$JOB" | sed 's/^/  /'

# What happened, where things are, what to try next.
summary() {
  local cli="$CLI --config-dir $DEMO/bob/config"
  echo
  echo "What happened: $SENDER sent the folder \"Holiday photos\" to $RECEIVER through a Cargolane service"
  echo "on this machine (127.0.0.1:$CONTROL_PORT); each side's engine ran until its work was done."
  echo "The demo's password (of both accounts): $PASSFILE"
  echo "The demo's data: $DEMO (alice/ and bob/: settings and mail; server/: the service's data and ca.pem)"
  echo "Try next:"
  echo "  $cli list Inbox"
  echo "  $cli extract --to ~/holiday Inbox $JOB"
  echo "  bash scripts/run.sh --desktop     (the desktop clients of both people on the same service)"
  echo "  bash scripts/run.sh               (again: the accounts stay, one more message is delivered)"
}

# The desktop clients of both demo people, on their own settings and mail stores.
if (( DESKTOP )); then
  [[ -x "$BUILD/ui/cargolane" ]] || { echo "run: no desktop client in $BUILD (is Qt 6 installed?)" >&2; exit 1; }
  echo
  echo "Opening the desktop clients of $SENDER and $RECEIVER; quit both (File > Exit) to end."
  "$BUILD/ui/cargolane" --config-dir "$DEMO/alice/config" --launch >>"$DEMO/alice/desktop.out" 2>&1 &
  ALICE_DESKTOP=$!
  started "$ALICE_DESKTOP"
  "$BUILD/ui/cargolane" --config-dir "$DEMO/bob/config" --launch >>"$DEMO/bob/desktop.out" 2>&1 &
  BOB_DESKTOP=$!
  started "$BOB_DESKTOP"
  wait "$ALICE_DESKTOP" "$BOB_DESKTOP" || true
fi
summary
