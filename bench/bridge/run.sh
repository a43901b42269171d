#!/usr/bin/env bash
# Throughput of trelvon-bridge against a throwaway PostgreSQL cluster with default durability
# settings: RegisterWorkflow calls per second at 1 and 64 concurrent clients, and instances
# per second through RegisterWorkflowBatch at 10,000 and 100,000 runs per call.
#
#   bench/bridge/run.sh            # prints one line per figure
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/pg.sh"
source "$root/scripts/lib/build.sh"

mkdir -p "$root/build"
trelvon_build "$root" release --target trelvon-bridge trelvon_proto_python >/dev/null
pgdir=$(mktemp -d /tmp/trelvon-bench-pg.XXXXXX)
cleanup() {
  pg_stop "$pgdir"
  rm -rf "$pgdir"
}
trap cleanup EXIT
pg_init "$pgdir" trust >/dev/null
# TRELVON_BENCH_PG_SETTINGS adds server settings, e.g. "fsync=off synchronous_commit=off".
# shellcheck disable=SC2086
port=$(pg_start "$pgdir" max_connections=100 ${TRELVON_BENCH_PG_SETTINGS:-})
pg_create_db "$pgdir" trelvon_bench >/dev/null

PYTHONPATH="$root/python:$root/build/release/lib/proto/python" \
  /usr/bin/python3 "$root/bench/bridge/bridge_bench.py" \
  --bridge "$root/build/release/bin/trelvon-bridge" \
  --database-url "postgresql://$PG_SUPERUSER@127.0.0.1:$port/trelvon_bench"
