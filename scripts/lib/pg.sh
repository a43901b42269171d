# Local PostgreSQL 15 helpers, sourced by scripts/test and scripts/run.
#
# The server runs as an unprivileged user (initdb refuses root): the invoking user, or, when
# that is root, the system user `trelvon` (created on first use). It listens on 127.0.0.1 only,
# with its socket in a directory of our own, never the system's.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_SUPERUSER=trelvon

pg_os_user() {
  if [ "$(id -u)" -eq 0 ]; then echo trelvon; else id -un; fi
}

pg_ensure_os_user() {
  if [ "$(id -u)" -eq 0 ] && ! id -u trelvon >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin trelvon
  fi
}

# Runs a command as the server's user.
pg_as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u trelvon -- "$@"
  else
    "$@"
  fi
}

# Can the server's user reach this directory?
pg_user_can_enter() {
  pg_as_user test -x "$1" -a -r "$1"
}

# Start time of a process in clock ticks since boot (empty when there is no such process): a
# pid together with its start time names one process, even after the pid is reused.
proc_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

# Quotes one word for the shell that pg_ctl runs the server through.
pg_shell_quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

pg_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# pg_init DIR AUTH [PWFILE]: a new cluster in DIR/data. AUTH is "trust" (throwaway test
# clusters) or "scram-sha-256" with the superuser's password in PWFILE.
pg_init() {
  local dir=$1 auth=$2 pwfile=${3:-}
  pg_ensure_os_user
  mkdir -p "$dir/sock"
  [ "$(id -u)" -eq 0 ] && chown -R trelvon: "$dir"
  chmod 700 "$dir"
  local args=(-D "$dir/data" -U "$PG_SUPERUSER" --auth-local=trust --auth-host="$auth" -E UTF8 --locale=C.UTF-8)
  if [ -n "$pwfile" ]; then args+=(--pwfile="$pwfile"); fi
  pg_as_user "$PG_BIN/initdb" "${args[@]}" >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }
}

# pg_start DIR [extra postgres -c settings...]: starts on a free loopback port, writes the
# port to DIR/port and prints it.
pg_start() {
  local dir=$1; shift
  local extra=""
  for setting in "$@"; do extra+=" -c $(pg_shell_quote "$setting")"; done
  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$(pg_free_port)
    if pg_as_user "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $(pg_shell_quote "$dir/sock") -c listen_addresses=127.0.0.1$extra" start >/dev/null; then
      echo "$port" | pg_as_user tee "$dir/port" >/dev/null
      echo "$port"
      return 0
    fi
  done
  echo "could not start PostgreSQL in $dir; log:" >&2
  cat "$dir/server.log" >&2 || true
  return 1
}

pg_stop() {
  local dir=$1
  if [ -f "$dir/data/postmaster.pid" ]; then
    pg_as_user "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# pg_psql DIR DB SQL: runs one statement over the cluster's own socket as the superuser.
pg_psql() {
  local dir=$1 db=$2 sql=$3
  pg_as_user /usr/bin/psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$(cat "$dir/port")" \
    -U "$PG_SUPERUSER" -d "$db" -c "$sql"
}

pg_create_db() {
  local dir=$1 db=$2
  local exists
  exists=$(pg_as_user /usr/bin/psql -X -tA -h "$dir/sock" -p "$(cat "$dir/port")" \
    -U "$PG_SUPERUSER" -d postgres -c "SELECT 1 FROM pg_database WHERE datname = '$db'")
  if [ "$exists" != "1" ]; then
    pg_psql "$dir" postgres "CREATE DATABASE \"$db\""
  fi
}
