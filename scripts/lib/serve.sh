#!/usr/bin/env bash
# serve.sh BUILD_DIR: runs the programs of BUILD_DIR (as scripts/run does after its build): the
# bridge and the node in the background, against TRELVON_DATABASE_URL or else the embedded
# PostgreSQL cluster under TRELVON_DATA_DIR (default .trelvon/ in the checkout), then the
# example workflow once; both programs keep running for your own workflows.
#
# SIGINT (Ctrl+C) or SIGTERM stops the node, the bridge and the example at once and then the
# cluster; exit status 0 when both programs stopped as asked. A node or bridge that ends with a
# failure (a lost database, a failed claim, a crash) is started again after a pause that doubles
# from 1 s up to 30 s (back to 1 s once it has run for a minute), with its error shown; a
# program that ends with status 0 was stopped by someone, and a first start that fails in its
# start-up (a setting, a worker that cannot start) would only fail again: either ends the run,
# the rest is stopped and the exit status is that program's (1 when it was 0), after its error.
# The node's action workers lead process groups of their own: a Ctrl+C reaches the node, which
# stops them in order.
#
# The variables that may hold a password (`secret_names`) reach the node and the bridge alone:
# this script's own shell, its subshells and the copies of standard error hold none in their
# environment or arguments. /proc/<pid>/environ shows the environment a process was started
# with, whatever its shell unsets later, and a subshell starts with its shell's: so the script
# starts again at once without them, taking them on a descriptor, and keeps them in a variable
# of its own (`secrets`, not exported) that each start of a program, restarts too, exports in
# that program's process alone.
set -euo pipefail
secret_names=(TRELVON_DATABASE_URL TRELVON_OBSERVABILITY_DATABASE_URL
  TRELVON_OBSERVABILITY_READ_DATABASE_URL PGPASSWORD)
declare -A secrets=()
if [ -n "${TRELVON_RUN_SECRETS_FD:-}" ]; then
  unset TRELVON_RUN_SECRETS_FD
  source /dev/fd/7
  exec 7<&-
else
  handed=""
  for name in "${secret_names[@]}"; do
    if [ -n "${!name+set}" ]; then
      printf -v line 'secrets[%s]=%q' "$name" "${!name}"
      handed+=$line$'\n'
      unset "$name"
    fi
  done
  if [ -n "$handed" ]; then
    export TRELVON_RUN_SECRETS_FD=7
    exec "$BASH" "$0" "$@" 7<<<"$handed"
  fi
fi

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

# stop_program PID: waits for a program sent SIGTERM, with SIGKILL if it still runs after 40 s
# (the node's stop ends within its 30 s grace and a few seconds more); its exit status in
# `stopped_status`.
stop_program() {
  local pid=$1 waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 400 ]; do
    # A second Ctrl+C ends the sleep too: the stop goes on.
    sleep 0.1 || true
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run: process $pid still runs 40 s after SIGTERM; killing it" >&2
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

# describe_status STATUS: a program's end as the shell reports it: "exit status N", or, for a
# status above 128 (the shell's 128 + N for a program ended by signal N), "killed by signal N
# (SIGNAME)".
describe_status() {
  local status=$1 name
  if [ "$status" -gt 128 ] && name=$(kill -l "$((status - 128))" 2>/dev/null); then
    echo "killed by signal $((status - 128)) (SIG$name)"
  else
    echo "exit status $status"
  fi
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

data=${TRELVON_DATA_DIR:-$root/.trelvon}
if [ -z "${secrets[TRELVON_DATABASE_URL]:-}" ]; then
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
  secrets[TRELVON_DATABASE_URL]="postgresql://$PG_SUPERUSER:$password@127.0.0.1:$port/trelvon"
  echo "run: embedded PostgreSQL on 127.0.0.1:$port (database trelvon, role $PG_SUPERUSER, password in $data/pg/superuser.password)"
fi
[ -n "$requested" ] && exit 0

# Each program's standard error reaches a file and, up to its closing error report ("Error: "
# and what follows), the terminal: the report is shown once, after the run's summary line. The
# copy ignores the terminal's signals, so it lasts as long as its program writes. Line by line
# as it comes (an action's traceback is seen when the action fails): mawk, Debian's awk, reads
# a pipe in blocks unless told it is interactive.
line_awk=(awk)
awk_version=$(awk -W version 2>&1 || true)
if [[ $awk_version == mawk* ]]; then line_awk+=(-W interactive); fi
copy_errors() {
  (trap '' INT TERM && exec "${line_awk[@]}" -v file="$errors/$1" '
    /^Error: / { report = 1 }
    { print >>file; fflush(file) }
    !report { print >"/dev/stderr"; fflush("/dev/stderr") }')
}

# write_node_env MODULES: what a second node beside this run needs to load the same actions
# from the same places (and, with the embedded cluster, to reach it) in $data/node.env, as
# shell assignments (README, "Running several nodes"). It holds the database URL, so it is
# readable by the user who ran the script only: with sudo, by the user who ran sudo.
write_node_env() {
  local file="$data/node.env" owner
  mkdir -p "$data" || return 1
  (
    umask 077
    {
      echo "# Written by scripts/run for a second node beside it; every run rewrites it."
      printf 'export TRELVON_USER_MODULE=%q\n' "$1"
      printf 'export PYTHONPATH=%q\n' "$PYTHONPATH"
      if [ -n "$pgdir" ]; then
        printf 'export TRELVON_DATABASE_URL=%q\n' "${secrets[TRELVON_DATABASE_URL]}"
      fi
    } >"$file.new.$$"
  ) || return 1
  owner=${SUDO_USER:-}
  if [ "$(id -u)" -eq 0 ] && [ -n "$owner" ] && id -u "$owner" >/dev/null 2>&1; then
    chown "$owner" "$file.new.$$" || return 1
  fi
  mv -f "$file.new.$$" "$file"
}

# The closing error reports of the programs that wrote one.
print_reports() {
  local name
  for name in "$@"; do
    [ -f "$errors/$name" ] && sed -n '/^Error: /,$p' "$errors/$name" >&2
  done
  return 0
}

# The node starts its action workers as `trelvon-worker` found on PATH; they import the
# example's actions unless TRELVON_USER_MODULE names others.
export PYTHONPATH="$root/examples:$root/python:$build/lib/proto/python${PYTHONPATH:+:$PYTHONPATH}"
user_modules=${TRELVON_USER_MODULE-shop_actions}
write_node_env "$user_modules" ||
  echo "run: cannot write $data/node.env; a second node must be given this node's settings by hand" >&2

# with_secrets COMMAND...: replaces the (sub)shell that calls it with COMMAND, the secrets in
# its environment.
with_secrets() {
  local name
  for name in "${!secrets[@]}"; do export "$name=${secrets[$name]}"; done
  exec "$@"
}

# start_program bridge|node: starts it in the background, its pid in bridge_pid or node_pid;
# the standard error of its previous run is gone from `errors`. The copy of its standard error
# is started before the subshell that becomes the program takes the secrets.
declare -A starts=([bridge]=0 [node]=0) started_at=() pause=([bridge]=1 [node]=1)
start_program() {
  rm -f "$errors/$1"
  if [ "$1" = bridge ]; then
    (with_secrets "$bin/trelvon-bridge") 9>&- 2> >(copy_errors bridge) &
    bridge_pid=$!
  else
    (
      export PATH="$bin:$PATH" TRELVON_USER_MODULE="$user_modules"
      with_secrets "$bin/trelvon-node"
    ) 9>&- 2> >(copy_errors node) &
    node_pid=$!
  fi
  starts[$1]=$((starts[$1] + 1))
  started_at[$1]=$SECONDS
}

# restartable bridge|node STATUS: whether a program that ended by itself is started again: not
# when it exited 0 (someone stopped it), nor when its first start failed in the start-up (the
# node's report reads "startup failed"; the bridge reports nothing but failed start-ups).
restartable() {
  [ "$2" -ne 0 ] || return 1
  [ "${starts[$1]}" -gt 1 ] && return 0
  if [ "$1" = node ]; then
    ! grep -q '^Error: startup failed' "$errors/node" 2>/dev/null
  else
    ! grep -q '^Error: ' "$errors/bridge" 2>/dev/null
  fi
}

# restart bridge|node STATUS: says why, waits its pause (a stop asked for meanwhile ends the
# wait, and nothing is started) and starts it again.
restart() {
  local name=$1 status=$2 ran=$((SECONDS - started_at[$1]))
  [ "$ran" -lt 60 ] || pause[$name]=1
  echo "run: trelvon-$name ended ($(describe_status "$status")); starting it again in ${pause[$name]} s" >&2
  print_reports "$name"
  sleep "${pause[$name]}" 9>&- &
  local sleeper=$!
  wait "$sleeper" 2>/dev/null || true
  kill "$sleeper" 2>/dev/null || true
  pause[$name]=$((pause[$name] * 2 > 30 ? 30 : pause[$name] * 2))
  [ -z "$requested" ] || return 1
  start_program "$name"
}

start_program bridge
start_program node
# The example workflow, once; the programs keep running for your own until Ctrl+C.
/usr/bin/python3 "$root/examples/shop.py" 9>&- &
example_pid=$!

# Waits until a stop is asked for or a program ends for good.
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
  if [ "$ended" = "$node_pid" ]; then name=node; else name=bridge; fi
  sleep 0.2 # the copy of its standard error catches up
  restartable "$name" "$status" || break
  eval "${name}_pid=''"
  restart "$name" "$status" || break
done

# A program stopped as asked exits 0.
stopped_as_asked() { [ "$1" -eq 0 ]; }

if [ -n "$requested" ]; then
  # Another Ctrl+C or SIGTERM changes nothing: the stop runs to its end (the node waits up to
  # 30 s for actions still running). Said once that answer is in place.
  trap 'echo "run: still stopping"' INT TERM
  echo "run: stopping"
  stop_all
  if ! stopped_as_asked "$node_status" || ! stopped_as_asked "$bridge_status"; then
    sleep 0.2 # the copies of their standard error catch up
    bridge_end=$bridge_status
    [ "$bridge_status" -le 128 ] || bridge_end=$(describe_status "$bridge_status")
    echo "run: stopped (trelvon-node $(describe_status "$node_status"), trelvon-bridge $bridge_end)" >&2
    print_reports node bridge
    exit 1
  fi
  echo "run: stopped"
  exit 0
fi

# The node or the bridge ended by itself, for good.
if [ "$name" = node ]; then node_pid=""; else bridge_pid=""; fi
stop_all
echo "run: trelvon-$name ended ($(describe_status "$status")); the rest is stopped" >&2
print_reports "$name"
[ "$status" -ne 0 ] || status=1
exit "$status"
