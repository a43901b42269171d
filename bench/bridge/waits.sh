#!/usr/bin/env bash
# Many concurrent WaitForInstance calls against trelvon-bridge, on a throwaway PostgreSQL
# cluster with pg_stat_statements: the database's statements per second, the CPU of the bridge
# and of the server, and the answer delay (p50, p99) at 10, 1,000 and 5,000 waiters; then the
# bridge's resident memory and threads before and after rounds of 5,000 waits that end by their
# results, by the client cancelling them and by the client dropping its connections.
# One JSON line per bridge and run (waits_bench.py says what each field is).
#
#   bench/bridge/waits.sh                                  # this checkout's release build
#   bench/bridge/waits.sh --bridge old=/path/to/trelvon-bridge --bridge new=build/release/bin/trelvon-bridge \
#       --repeat 3                                         # compare two builds, runs alternating
#   bench/bridge/waits.sh --waiters 1000 --memory-rounds 0
#
# Options go to waits_bench.py (--waiters, --repeat, --window, --settle, --clients, --channels,
# --memory-rounds, --memory-waiters). The waits are made by one C++ client process
# (waits_client.cpp); WAITS_CLIENT=python makes them with Python client processes instead. Everything runs on the cores in WAITS_CPUS (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/pg.sh"
source "$root/scripts/lib/build.sh"

args=("$@")
targets=(trelvon_proto_python trelvon_bench_bridge_waits_client)
if ! printf '%s\n' "${args[@]}" | grep -q -- '^--bridge'; then
  targets+=(trelvon-bridge)
  args+=(--bridge "release=$root/build/release/bin/trelvon-bridge")
fi
mkdir -p "$root/build"
trelvon_build "$root" release --target "${targets[@]}" >/dev/null
# WAITS_CLIENT=python: the waits made by --clients Python processes instead.
if [ "${WAITS_CLIENT:-cpp}" != python ]; then
  args+=(--waits-client "$root/build/release/bench/bridge/trelvon_bench_bridge_waits_client")
fi
proto="$root/build/release/lib/proto/python"
[ -d "$proto" ] || proto="$root/build/default/lib/proto/python"

pgdir=$(mktemp -d /tmp/trelvon-waits-bench.XXXXXX)
cleanup() {
  pg_stop "$pgdir"
  rm -rf "$pgdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
pg_init "$pgdir" trust >/dev/null
cpus=${WAITS_CPUS:-0-$(($(nproc) - 1))}
# TRELVON_BENCH_PG_SETTINGS adds server settings, e.g. "fsync=off synchronous_commit=off".
# shellcheck disable=SC2086
port=$(taskset -c "$cpus" bash -c "source '$root/scripts/lib/pg.sh'; pg_start '$pgdir' \
  shared_preload_libraries=pg_stat_statements max_connections=200 ${TRELVON_BENCH_PG_SETTINGS:-}")
postmaster=$(head -1 "$pgdir/data/postmaster.pid")
pg_psql "$pgdir" postgres "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null

PYTHONPATH="$root/python:$proto" taskset -c "$cpus" \
  /usr/bin/python3 "$root/bench/bridge/waits_bench.py" \
  --server-url "postgresql://$PG_SUPERUSER@127.0.0.1:$port/postgres" --postmaster "$postmaster" \
  "${args[@]}"
