#!/usr/bin/env bash
# In-memory ExecuteWorkflow runs of trelvon-bridge (no database): workflows per second for a
# 3-action workflow whose actions the client answers at once, at 1 and 64 concurrent streams,
# and the bridge's added latency per action round trip.
#
#   bench/inmem/run.sh            # prints one line per figure
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/build.sh"

mkdir -p "$root/build"
trelvon_build "$root" release --target trelvon-bridge trelvon_proto_python >/dev/null
PYTHONPATH="$root/python:$root/build/release/lib/proto/python" \
  /usr/bin/python3 "$root/bench/inmem/inmem_bench.py" \
  --bridge "$root/build/release/bin/trelvon-bridge" "$@"
