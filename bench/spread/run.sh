#!/usr/bin/env bash
# Fan-outs and large values on a node and in memory (see README.md). Needs TRELVON_TEST_PG_URL
# and TRELVON_TEST_PG_TEMPLATE (a devpg cluster). Arguments go to spread_bench.py; without
# --bin, this worktree's default build is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TRELVON_BUILD_DIR:-$root/build/default}
args=("$@")
if [[ " $* " != *" --bin "* ]]; then
  args+=(--bin "$build/bin" --proto-python "$build/lib/proto/python")
fi
exec /usr/bin/python3 "$root/bench/spread/spread_bench.py" "${args[@]}"
