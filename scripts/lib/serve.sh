#!/usr/bin/env bash
# serve.sh BUILD_DIR: runs the programs of BUILD_DIR (as scripts/run does after its build): the
# bridge and the node in the background, against TRELVON_DATABASE_URL or else the embedded
# PostgreSQL cluster under TRELVON_DATA_DIR (default .trelvon/ in the checkout), then the
# example workflow once; both programs keep running for your own workflows.
#
# SIGINT (Ctrl+C) or SIGTERM stops the node, the bridge and the example at once and then the
# cluster; exit status 0 when both programs stopped as asked. When the node or the bridge ends by
# itself, the rest is stopped and the exit status is that program's (1 when it was 0), after
# its error. The node's action workers lead process groups of their own: a Ctrl+C reaches the
# node, which stops them in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
source "$root/scripts/lib/pg.sh"
bin="$build/bin"

pgdir=""
bridge_pid=""
node_pid=""
example_pid=""
errors=$(mktemp -d)
requested=""
trap 'requested=INT' INT
trap 'requested=TERM' TERM

# stop_program PID: waits for a program sent SIGTERM, with SIGKILL if it still runs after 30 s;
# its exit status in `stopped_status`.
stop_program() {
  local pid=$1 waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 300 ]; do
    # A second Ctrl+C ends the sleep too: the stop goes on.
    sleep 0.1 || true
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run: process $pid still runs 30 s after SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  stopped_status=0
  wait "$pid" 2>/dev/null || stopped_status=$?
  # A signal taken during the wait ends the wait, not the program: wait on.
  while [ "$stopped_status" -gt 128 ] && kill -0 "$pid" 2>/dev/null; do
    stopped_status=0
    wait "$pid" 2>/dev/null || stopped_status=$?
  done
}

# The programs stop together: the node's stop does not wait for the bridge's.
stop_all() {
  local pid
  for pid in $example_pid $node_pid $bridge_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  if [ -n "$example_pid" ]; then stop_program "$example_pid"; example_pid=""; fi
  if [ -n "$node_pid" ]; then stop_program "$node_pid"; node_status=$stopped_status; node_pid=""; fi
  if [ -n "$bridge_pid" ]; then
    stop_program "$bridge_pid"
    bridge_status=$stopped_status
    bridge_pid=""
  fi
}

cleanup() {
  trap '' INT TERM
  stop_all
  if [ -n "$pgdir" ]; then pg_stop "$pgdir"; fi
  rm -rf "$errors"
}
trap cleanup EXIT

if [ -z "${TRELVON_DATABASE_URL:-}" ]; then
  data=${TRELVON_DATA_DIR:-$root/.trelvon}
  mkdir -p "$data"
  pg_ensure_os_user
  pgdir="$data/pg"
  if [ "$(id -u)" -eq 0 ] && ! pg_user_can_enter "$data"; then
    # The checkout sits where the server's user cannot go (under /root, say); $data/pg leads
    # there, so that the cluster's port and password file are found in one place.
    pgdir="/var/lib/trelvon/$(printf '%s' "$data" | sha256sum | cut -c1-16)/pg"
    if [ -L "$data/pg" ] || [ ! -e "$data/pg" ]; then ln -sfn "$pgdir" "$data/pg"; fi
  fi
  mkdir -p "$(dirname "$pgdir")"
  # One run per cluster: the lock lives as long as this script (and is gone with it, however it
  # ends), so a server found running on the cluster while we hold it is a dead run's leftover.
  # No child may inherit the lock's descriptor, or it would outlive us.
  exec 9>>"$pgdir.lock"
  if ! flock -n 9; then
    echo "run: another run is using the cluster in $pgdir" >&2
    pgdir=""
    exit 1
  fi
  if [ ! -f "$pgdir/data/PG_VERSION" ]; then
    echo "run: creating the embedded PostgreSQL cluster in $pgdir"
    rm -rf "$pgdir"
    mkdir -p "$pgdir"
    # The superuser's password is drawn once and kept beside the cluster, readable by its
    # owner only from the start.
    (umask 077 && /usr/bin/python3 -c 'import secrets; print(secrets.token_hex(24))' \
      >"$pgdir/superuser.password")
    [ "$(id -u)" -eq 0 ] && chown trelvon: "$pgdir/superuser.password"
    pg_init "$pgdir" scram-sha-256 "$pgdir/superuser.password" 9>&-
  fi
  pg_stop "$pgdir" 9>&- # a server left behind by a run that was killed
  # Checkpoints every 15 minutes, or sooner once about 2 GB of WAL has accumulated (the
  # defaults, 5 minutes and a 1 GB max_wal_size, checkpointed every few minutes under a steady
  # few hundred workflows a second). The first change of a page after a checkpoint writes the
  # whole page into the WAL, so wider checkpoints write fewer page images per workflow. The
  # price: pg_wal holds up to about max_wal_size, and a crash replays the WAL written since the
  # last checkpoint. Given at each start, so a cluster made by an earlier run gets them too.
  port=$(pg_start "$pgdir" max_wal_size=4GB checkpoint_timeout=15min 9>&-)
  pg_create_db "$pgdir" trelvon 9>&-
  password=$(cat "$pgdir/superuser.password")
  export TRELVON_DATABASE_URL="postgresql://$PG_SUPERUSER:$password@127.0.0.1:$port/trelvon"
  echo "run: embedded PostgreSQL on 127.0.0.1:$port (database trelvon, role $PG_SUPERUSER, password in $data/pg/superuser.password)"
fi
[ -n "$requested" ] && exit 0

# Each program's standard error reaches a file and, up to its closing error report ("Error: "
# and what follows), the terminal: the report is shown once, after the run's summary line. The
# copy ignores the terminal's signals, so it lasts as long as its program writes.
copy_errors() {
  (trap '' INT TERM && exec awk -v file="$errors/$1" '
    /^Error: / { report = 1 }
    { print >>file; fflush(file) }
    !report { print >"/dev/stderr"; fflush("/dev/stderr") }')
}

# The closing error reports of the programs that wrote one.
print_reports() {
  local name
  for name in "$@"; do
    [ -f "$errors/$name" ] && sed -n '/^Error: /,$p' "$errors/$name" >&2
  done
  return 0
}

"$bin/trelvon-bridge" 9>&- 2> >(copy_errors bridge) &
bridge_pid=$!
# The node starts its action workers as `trelvon-worker` found on PATH; they import the
# example's actions unless TRELVON_USER_MODULE names others.
export PYTHONPATH="$root/examples:$root/python:$build/lib/proto/python${PYTHONPATH:+:$PYTHONPATH}"
PATH="$bin:$PATH" TRELVON_USER_MODULE="${TRELVON_USER_MODULE-shop_actions}" \
  "$bin/trelvon-node" 9>&- 2> >(copy_errors node) &
node_pid=$!
# The example workflow, once; the programs keep running for your own until Ctrl+C.
/usr/bin/python3 "$root/examples/shop.py" 9>&- &
example_pid=$!

# Waits until a stop is asked for or a program ends.
node_status=0
bridge_status=0
ended=""
while [ -z "$requested" ]; do
  status=0
  ended=""
  wait -n -p ended $node_pid $bridge_pid $example_pid || status=$?
  [ -n "$requested" ] && break
  if [ -z "$ended" ]; then
    echo "run: lost track of the programs (wait status $status)" >&2
    requested=TERM
    break
  fi
  if [ "$ended" = "$example_pid" ]; then
    example_pid=""
    [ "$status" -eq 0 ] || echo "run: the example workflow failed" >&2
    continue
  fi
  break
done

# A program stopped as asked exits 0, or ends by the SIGTERM itself (143: the bridge serves
# until it is ended).
stopped_as_asked() { [ "$1" -eq 0 ] || [ "$1" -eq 143 ]; }

if [ -n "$requested" ]; then
  # Another Ctrl+C or SIGTERM changes nothing: the stop runs to its end (the node waits up to
  # 30 s for actions still running). Said once that answer is in place.
  trap 'echo "run: still stopping"' INT TERM
  echo "run: stopping"
  stop_all
  if ! stopped_as_asked "$node_status" || ! stopped_as_asked "$bridge_status"; then
    sleep 0.2 # the copies of their standard error catch up
    echo "run: stopped (trelvon-node exit status $node_status, trelvon-bridge $bridge_status)" >&2
    print_reports node bridge
    exit 1
  fi
  echo "run: stopped"
  exit 0
fi

# The node or the bridge ended by itself.
if [ "$ended" = "$node_pid" ]; then name=trelvon-node node_pid=""; else name=trelvon-bridge bridge_pid=""; fi
stop_all
sleep 0.2 # the copy of its standard error catches up
echo "run: $name ended (exit status $status); the rest is stopped" >&2
print_reports "${name#trelvon-}"
[ "$status" -ne 0 ] || status=1
exit "$status"
