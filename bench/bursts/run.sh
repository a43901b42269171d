#!/usr/bin/env bash
# A steady load in bursts (see README.md). Needs TRELVON_TEST_PG_URL and
# TRELVON_TEST_PG_TEMPLATE (a devpg cluster). Arguments go to bursts_bench.py; without --bin,
# this worktree's default build is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TRELVON_BUILD_DIR:-$root/build/default}
args=("$@")
if [[ " $* " != *" --bin "* ]]; then
  args+=(--bin "$build/bin" --proto-python "$build/lib/proto/python")
fi
exec /usr/bin/python3 "$root/bench/bursts/bursts_bench.py" "${args[@]}"
