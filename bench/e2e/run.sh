#!/usr/bin/env bash
# End-to-end runs of trelvon-node and trelvon-bridge with the node's action workers, against a
# PostgreSQL cluster of the benchmark's own on its durable defaults (fsync and
# synchronous_commit on), for a workflow of three sequential no-op actions. Prints one JSON
# line per run: throughput through RegisterWorkflowBatch and through concurrent
# RegisterWorkflow calls, latency one instance at a time, and the idle node's queries per second.
#
#   bench/e2e/run.sh                       # every run, 20,000 instances per throughput run
#   bench/e2e/run.sh --runs latency,idle   # some of them
#   bench/e2e/run.sh --count 5000 --concurrency 128
#   E2E_PROFILE=1 bench/e2e/run.sh --runs throughput-batch   # also a perf profile
#   E2E_TRACE=build/trace.log bench/e2e/run.sh --runs latency --latency-count 50
#   /usr/bin/python3 bench/e2e/trace_latency.py build/trace.log   # the stages of one workflow
#
# Options after the script name go to e2e_bench.py (--runs, --count, --concurrency,
# --latency-count, --latency-gap S (idle seconds before each latency instance), --idle-seconds, --node-env NAME=VALUE, --label, --nodes N for N nodes against
# the one database, --idle-after S to read the nodes' memory while idle, --sample-every S with
# --sample-file FILE for the run's course). Everything runs on the
# cores in E2E_CPUS (default 2-7), the server on E2E_PG_CPUS if set. With E2E_PROFILE=1 the throughput runs are recorded by
# `perf record` on those cores (Debian: apt-get install linux-perf) and the top entries are
# printed to standard error; the data is kept in E2E_PERF_DIR (default build/e2e-perf).
# With E2E_TRACE=FILE the server logs every statement with its time and process, and the log
# is kept in FILE (trace_latency.py lays it out stage by stage); the logging slows the server.
# Everything started is stopped when the script ends, however it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/pg.sh"
source "$root/scripts/lib/build.sh"
cpus=${E2E_CPUS:-2-7}
# The server's cores: the programs' by default; E2E_PG_CPUS=0-3 with E2E_CPUS=4-7 keeps the
# server and the programs apart.
pg_cpus=${E2E_PG_CPUS:-$cpus}

mkdir -p "$root/build"
# E2E_BUILD_DIR runs the programs of a build tree as they are (say another checkout's
# build/default), without building.
build=${E2E_BUILD_DIR:-$root/build/release}
if [ -z "${E2E_BUILD_DIR:-}" ] && ! taskset -c "$cpus" bash -c "source '$root/scripts/lib/build.sh'; trelvon_build '$root' release \
  --target trelvon-node trelvon-bridge trelvon-worker trelvon_proto_python" >"$root/build/e2e-build.log" 2>&1; then
  tail -n 40 "$root/build/e2e-build.log" >&2
  echo "e2e bench: the build failed (log: build/e2e-build.log)" >&2
  exit 1
fi

pgdir=$(mktemp -d /tmp/trelvon-e2e-bench.XXXXXX)
driver_pid=""
cleanup() {
  if [ -n "$driver_pid" ]; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  pg_stop "$pgdir"
  if [ -n "${E2E_TRACE:-}" ] && [ -f "$pgdir/server.log" ]; then cp "$pgdir/server.log" "$E2E_TRACE"; fi
  rm -rf "$pgdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pg_init "$pgdir" trust >/dev/null
# Words of the pg_start command below, quoted for the shell that runs it.
trace_settings=""
if [ -n "${E2E_TRACE:-}" ]; then
  trace_settings="log_min_duration_statement=0 'log_line_prefix=%m|%p|'"
fi
# Durable defaults; pg_stat_statements counts the statements, and the connection limit leaves
# room for the node's and the bridge's pools.
# E2E_PG_SETTINGS adds server settings for a comparison, e.g. "synchronous_commit=off".
port=$(taskset -c "$pg_cpus" bash -c "source '$root/scripts/lib/pg.sh'; pg_start '$pgdir' \
  shared_preload_libraries=pg_stat_statements pg_stat_statements.track=all max_connections=200 \
  $trace_settings ${E2E_PG_SETTINGS:-}")
postmaster=$(head -1 "$pgdir/data/postmaster.pid")

perf_args=()
if [ "${E2E_PROFILE:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "e2e bench: perf not found (apt-get install linux-perf)" >&2; exit 1; }
  perfdir=${E2E_PERF_DIR:-$root/build/e2e-perf}
  mkdir -p "$perfdir"
  perf_args=(--perf-data "$perfdir/perf.data" --perf-cpus "$cpus")
fi

PYTHONPATH="$root/python:$build/lib/proto/python" \
  taskset -c "$cpus" /usr/bin/python3 "$root/bench/e2e/e2e_bench.py" \
  --bin "$build/bin" --proto "$build/lib/proto/python" \
  --server-url "postgresql://$PG_SUPERUSER@127.0.0.1:$port/postgres" --postmaster "$postmaster" \
  --cpus "$cpus" --pg-cpus "$pg_cpus" "${perf_args[@]}" "$@" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""

if [ "${E2E_PROFILE:-0}" = 1 ]; then
  for data in "$perfdir"/perf.data.*; do
    [ -f "$data" ] || continue
    echo "== profile ${data##*.}: share of samples by program" >&2
    # head ends the pipe early: the reader's SIGPIPE is no failure of the run.
    perf report -i "$data" --no-children --sort comm --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12 >&2 || true
    echo "== profile ${data##*.}: top symbols" >&2
    perf report -i "$data" --no-children --sort comm,dso,sym --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -40 >&2 || true
  done
fi
exit "$status"
