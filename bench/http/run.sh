#!/usr/bin/env bash
# The node's HTTP listeners under idle and heavy clients (see http_bench.py): how long 1,000
# silent connections per listener keep /healthz and /metrics from answering and the node's
# threads meanwhile; the instances page's answer times while 50 clients read 1,000-event
# pages, and the node's memory before, at the peak and after.
# --only flood: the node out of descriptors (open-file limit 256) under 1,000 clients per
# listener reopening connections: its CPU idle and over the flood, probe rounds meanwhile.
# --only pipeline: 300 connections that each pipeline 20 requests for the 1,000-event page and
# read nothing, renewed every 10.5 s: per page (health, instances, events, a timeline, the
# console), the rounds of fresh requests answered 200 beside them.
#
# --only reserve: 300 clients reading 1,000-event pages (more than the 256 connections), /healthz
# every half second beside them on a new connection: the probes answered.
# --only halfclose: pages asked by clients that end their side right after the request.
#
#   bench/http/run.sh [build dir] [--only idle|deep|flood|pipeline|reserve|halfclose]   # default: build/default of this checkout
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

/usr/bin/python3 "$root/bench/http/http_bench.py" --node "$build/bin/trelvon-node" \
  --database-url "postgresql://$PG_SUPERUSER@127.0.0.1:$port/trelvon_bench" "${@:2}"
