#!/usr/bin/env bash
# One node short of tasks for its instance limit (see README.md). Needs root (a cgroup of its
# own), TRELVON_TEST_PG_URL and TRELVON_TEST_PG_TEMPLATE (a devpg cluster). Arguments go to
# task_limit_bench.py; without --bin, this worktree's default build is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TRELVON_BUILD_DIR:-$root/build/default}
args=("$@")
if [[ " $* " != *" --bin "* ]]; then
  args+=(--bin "$build/bin" --proto-python "$build/lib/proto/python")
fi
exec /usr/bin/python3 "$root/bench/task-limit/task_limit_bench.py" "${args[@]}"
