#!/usr/bin/env bash
# Probes beside crowds of clients that reopen whatever the node closes (see crowd_bench.py):
# per case the probes' answer times, the node's CPU and the crowd's own clients served.
#
#   bench/http/crowd_bench.sh [build dir] [case...]   # default: build/default of this checkout
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
source "$root/scripts/lib/pg.sh"

pgdir=$(mktemp -d /tmp/trelvon-bench-pg.XXXXXX)
cleanup() {
  pg_stop "$pgdir"
  rm -rf "$pgdir"
}
trap cleanup EXIT
pg_init "$pgdir" trust >/dev/null
port=$(pg_start "$pgdir" max_connections=100)
pg_create_db "$pgdir" trelvon_bench >/dev/null

/usr/bin/python3 "$root/bench/http/crowd_bench.py" --node "$build/bin/trelvon-node" \
  --database-url "postgresql://$PG_SUPERUSER@127.0.0.1:$port/trelvon_bench" "${@:2}"
