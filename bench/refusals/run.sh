#!/usr/bin/env bash
# What refusing a value no peer could read costs, on the real programs: each case's time and the
# peak resident memory of the program that refuses it (the node, or the bridge in memory), as
# the end-to-end cases print them. The cases: an outcome over the message and one of 60 nested
# lists on a node (stored as the run's error), the deepest outcome a client reads and one level
# more (in memory and on a node), a call of 1,024 arguments each `v = [v, v]` 21 times (on a
# node, then a stop; in memory), and an in-memory action result one byte over the message.
#
#   bench/refusals/run.sh                         # this checkout's test build
#   bench/refusals/run.sh /work/main/build/default /work/main/python   # another build
#
# Needs the test cluster's environment (TRELVON_TEST_PG_URL, TRELVON_TEST_PG_TEMPLATE,
# PGPASSFILE), as scripts/test exports it. A build that does not refuse a case fails it: its
# line then says how long it took to fail (a wait's bound, or the client's error).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
python=${2:-$root/python}
export TRELVON_BUILD_DIR=$build
export PYTHONPATH="$python:$build/lib/proto/python"
cd "$root/tests/e2e" || exit 1
/usr/bin/python3 -m pytest -q -s -p no:cacheprovider --durations=0 \
  "test_unreadable_outcomes.py" \
  "test_action_call_size.py::test_a_call_of_many_shared_arguments_is_refused_at_once_on_a_node" \
  "test_action_call_size.py::test_a_call_of_many_shared_arguments_is_refused_at_once_in_memory" \
  "test_action_call_size.py::test_a_result_over_the_message_fails_its_action_alone_in_memory" \
  2>&1 | grep -E "peak RSS|stopped in|passed|failed|PASSED|FAILED|[0-9.]+s (call|setup)"
