#!/usr/bin/env bash
# Before and after side by side: each run once with the programs in BEFORE_BIN (for example a
# copy of build/release/bin from an earlier commit) and once with this checkout's build, in
# turn, so both meet the same machine load. Prints run.sh's JSON lines labelled "before" and
# "after".
#
#   bench/e2e/compare.sh BEFORE_BIN [run.sh options]      # e.g. --count 5000
#   E2E_RUNS=latency,idle bench/e2e/compare.sh BEFORE_BIN
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
before=$(cd "$1" && pwd)
shift
IFS=, read -r -a runs <<<"${E2E_RUNS:-throughput-batch,throughput-single,latency,idle}"
# With E2E_PROFILE=1 each side's perf data goes to a directory of its own.
perf=${E2E_PERF_DIR:-$root/build/e2e-perf}
for run in "${runs[@]}"; do
  E2E_PERF_DIR=$perf/before "$root/bench/e2e/run.sh" --runs "$run" --label before --bin "$before" "$@"
  E2E_PERF_DIR=$perf/after "$root/bench/e2e/run.sh" --runs "$run" --label after "$@"
done
