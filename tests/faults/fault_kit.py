"""What the fault cases share: the nodes' environment, the action log of the workers, the checks
made after a fault, waiting on conditions, and the one summary line of each case."""
import collections
import concurrent.futures
import dataclasses
import os
import re
import time
import urllib.parse

import psycopg2

from polling import wait_until  # noqa: F401 (the suite waits through this module)
from relay import Relay
from trelvon.client import WorkflowError

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Short pins and request locks, so that a node takes over a dead node's work within seconds.
# Renewals come every 0.4 s; the 4 s lifetime leaves room for a loaded machine's stalls, which
# with 2 s sometimes let a live node's locks lapse and its action run again.
FAST_TAKEOVER = {
    "TRELVON_LOCK_TTL_MS": "4000",
    "TRELVON_LOCK_HEARTBEAT_MS": "400",
    "TRELVON_PINNING_FENCING_MARGIN_MS": "500",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "4000",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS": "400",
}

# Three actions and a short durable sleep; each action's value feeds the next.
CHAIN = """
def main(key):
    a = fault_actions.step(key=key, action="a", value=key)
    sleep(1)
    b = fault_actions.step(key=key, action="b", value=a)
    c = fault_actions.step(key=key, action="c", value=b)
    return [a, b, c]
"""

# The same without the sleep.
CHAIN_NO_SLEEP = """
def main(key):
    a = fault_actions.step(key=key, action="a", value=key)
    b = fault_actions.step(key=key, action="b", value=a)
    c = fault_actions.step(key=key, action="c", value=b)
    return [a, b, c]
"""


def value_of(action, value):
    """What the actions return (fault_actions.value_of)."""
    return value * 3 + {"a": 1, "b": 2, "c": 3}.get(action, 0)


def chain_result(key):
    a = value_of("a", key)
    b = value_of("b", a)
    return [a, b, value_of("c", b)]


def node_env(build_dir, database_url, log_dir, tag, **extra):
    python_path = os.pathsep.join([HERE, os.path.join(ROOT, "python"),
                                   os.path.join(build_dir, "lib", "proto", "python")])
    env = {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "2",
           "TRELVON_CONCURRENT_PER_WORKER": "20", "TRELVON_USER_MODULE": "fault_actions",
           "PYTHONPATH": python_path, "PYTHONDONTWRITEBYTECODE": "1",
           "TRELVON_FAULTS_LOG_DIR": str(log_dir), "TRELVON_FAULTS_NODE": tag,
           **FAST_TAKEOVER}
    env.update(extra)
    return env


def rewriting_worker_env(build_dir):
    """A node's settings that start its workers through the relay that turns the results
    `fault_actions.garbage` asks for into garbage (rewriting_worker/trelvon-worker)."""
    return {"PATH": os.pathsep.join([os.path.join(HERE, "rewriting_worker"),
                                     os.path.join(build_dir, "bin"), os.environ["PATH"]]),
            "TRELVON_FAULTS_WORKER": os.path.join(build_dir, "bin", "trelvon-worker")}


class Held:
    """A transaction of its own holding what `statements` take (a table lock, rows FOR UPDATE),
    as an operator's open transaction or a schema change would."""

    def __init__(self, database_url, *statements):
        self.conn = psycopg2.connect(database_url)
        with self.conn.cursor() as cur:
            for sql in statements:
                cur.execute(sql)
        self.taken = time.monotonic()

    def held_for(self):
        return time.monotonic() - self.taken

    def release(self):
        self.conn.rollback()
        self.conn.close()


def query(database_url, sql, *args):
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute(sql, args)
        rows = cur.fetchall() if cur.description else None
    conn.close()
    return rows


def outcomes_count(database_url, instances):
    return query(database_url, "SELECT count(*) FROM vm_execution_results WHERE vm_id = ANY(%s::uuid[])",
                 list(instances))[0][0]


def leftovers(database_url):
    """What a finished run must not leave behind: (runnable rows, request rows, sleep rows of
    instances without an outcome)."""
    return query(database_url,
                 "SELECT (SELECT count(*) FROM runnable_workloads),"
                 " (SELECT count(*) FROM action_call_requests),"
                 " (SELECT count(*) FROM sleep_requests s WHERE NOT EXISTS"
                 "   (SELECT 1 FROM vm_execution_results r WHERE r.vm_id = s.vm_id))")[0]


def leftover_rows(database_url):
    """The rows that `leftovers` counts, for a failure's message."""
    return {
        "runnable": query(database_url, "SELECT workload_id::text, node_id::text, expires_at"
                                        " FROM runnable_workloads LIMIT 5"),
        "requests": query(database_url, "SELECT vm_id::text, promise_state_id, effect_number,"
                                        " locked_by::text, lock_expires_at, created_at"
                                        " FROM action_call_requests LIMIT 5"),
        "sleeps": query(database_url, "SELECT vm_id::text, promise_state_id, wake_at"
                                      " FROM sleep_requests LIMIT 5"),
        "now": query(database_url, "SELECT now()"),
    }


def wait_for_outcomes(database_url, instances, timeout):
    """Waits until every instance has its outcome and nothing runnable or pending is left."""
    wait_until(lambda: outcomes_count(database_url, instances) == len(instances), timeout,
               f"outcomes of {len(instances)} instances")
    try:
        wait_until(lambda: leftovers(database_url) == (0, 0, 0), 60,
                   "no runnable row, no request, no sleep of an unfinished instance left")
    except AssertionError as error:
        raise AssertionError(f"{error}: {leftover_rows(database_url)}") from None


def outcome_values(client, instances):
    """The outcome of each instance as the bridge answers it: its value or its WorkflowError."""

    def one(instance):
        try:
            return client.wait_for_instance(instance, timeout=60)
        except WorkflowError as error:
            return error

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return dict(zip(instances, pool.map(one, instances)))


def assert_outcomes(client, expected):
    """Every instance's outcome is its expected value (a dict instance -> value)."""
    got = outcome_values(client, list(expected))
    wrong = {i: (got[i], v) for i, v in expected.items() if got[i] != v}
    assert not wrong, f"{len(wrong)} instances with another outcome (got, expected), e.g. " \
        f"{list(wrong.items())[:5]}"


# ---- the action log


@dataclasses.dataclass
class Execution:
    execution: str
    key: str
    action: str
    node: str
    pid: int
    begin: int
    end: int | None = None


def read_log(directory):
    """Every execution the workers logged, in the order they began. A line cut short by a kill
    is left out."""
    executions = {}
    ends = {}
    for name in sorted(os.listdir(directory)):
        if not name.startswith("worker-"):
            continue
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if not line.endswith("\n") or len(parts) != 7:
                    continue
                kind, execution, key, action, node, pid, ns = parts
                if kind == "begin":
                    executions[execution] = Execution(execution, key, action, node, int(pid),
                                                      int(ns))
                elif kind == "end":
                    ends[execution] = int(ns)
    for execution, ns in ends.items():
        if execution in executions:
            executions[execution].end = ns
    return sorted(executions.values(), key=lambda e: e.begin)


class Faults:
    """The faults a case injected: what and when (wall clock, nanoseconds)."""

    def __init__(self):
        self.items = []

    def add(self, what):
        self.items.append((what, time.time_ns()))

    @property
    def instants(self):
        return [at for _, at in self.items]

    @property
    def last(self):
        return self.items[-1][1] if self.items else None

    def __len__(self):
        return len(self.items)


# How long after its action's end a result may still be on its way to the database. On a
# machine loaded far beyond its cores (other suites, builds) a node was seen storing a result
# more than 7 s after the action ended, and a kill in that gap rightly runs the action again.
RESULT_WINDOW_NS = 15_000_000_000

# How long after its node was killed a worker may still begin an action the node dispatched
# before: a worker learns of its node's death by a signal, handled between two steps of its
# event loop while its action threads go on.
ORPHAN_WINDOW_NS = 2_000_000_000


def in_flight_at(execution, at):
    """Whether the execution had begun at `at` (or began in a worker orphaned at `at`) and its
    result may not have been stored yet."""
    return execution.begin - ORPHAN_WINDOW_NS <= at and (
        execution.end is None or execution.end + RESULT_WINDOW_NS >= at)


def run_again_after_their_end(log_dir):
    """The (key, action) pairs that began again after an earlier execution of theirs had ended:
    a result the first node held and had only to store."""
    by_action = collections.defaultdict(list)
    for e in read_log(log_dir):
        by_action[(e.key, e.action)].append(e)
    return sorted(pair for pair, runs in by_action.items()
                  if any(previous.end is not None and previous.end <= current.begin
                         for previous, current in zip(runs, runs[1:])))


def check_executions(log_dir, expected_actions, faults):
    """Checks the action log against the faults; returns (lost, duplicated).

    - Every expected (key, action) ran at least once (lost counts those that never did).
    - An action ran again only across a fault that hit it in flight: some fault lies between
      the begin of its previous execution (or shortly before it, in a worker its killed node
      left behind) and the begin of the next, no later than a window after the previous one
      ended.
    - One instance is never driven twice at once: its executions (the workflows run their
      actions one after another) never overlap in time; an execution cut short by a fault
      ends at that fault.
    """
    executions = read_log(log_dir)
    instants = sorted(faults.instants)
    by_action = collections.defaultdict(list)
    by_key = collections.defaultdict(list)
    for e in executions:
        by_action[(e.key, e.action)].append(e)
        by_key[e.key].append(e)
    lost = sum(1 for pair in expected_actions if not by_action.get(pair))
    unexpected = set(by_action) - set(expected_actions)
    assert not unexpected, f"executions of actions no workflow asked for: {sorted(unexpected)[:5]}"
    duplicated = 0
    for pair, runs in by_action.items():
        for previous, current in zip(runs, runs[1:]):
            duplicated += 1
            assert any(at <= current.begin and in_flight_at(previous, at)
                       for at in instants), \
                f"{pair} ran again without a fault while it was in flight: {previous} then " \
                f"{current}"

    def ended(e):
        if e.end is not None:
            return e.end
        after = [at for at in instants if at >= e.begin]
        assert after, f"an execution that never ended without a fault: {e}"
        return after[0]

    for key, runs in by_key.items():
        for previous, current in zip(runs, runs[1:]):
            assert current.begin >= ended(previous), \
                f"instance {key} driven twice at once: {previous} overlaps {current}"
    return lost, duplicated


def summary(what, workflows, faults, lost, duplicated, seconds):
    """A case's line; `seconds` is the time to recover from the last fault, or the run's time
    when there was none."""
    took = f"recovered in {seconds:.1f} s" if faults else f"took {seconds:.1f} s"
    return (f"faults: {what}: {workflows} workflows, {faults} faults injected, lost = {lost}, "
            f"{duplicated} duplicated actions, {took}")


def process_threads_and_rss(pid):
    """(threads, resident KiB) of a live process."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["Threads"]), int(re.match(r"\s*(\d+)", fields["VmRSS"]).group(1))


class FreezingRelay(Relay):
    """A TCP relay to the server of `database_url` that goes silent, every connection at once,
    right after it has passed on a chunk from a client that holds `marker`: from then on nothing
    passes either way and nothing is closed, as a partition or a frozen host would leave the
    connections. `url` is `database_url` through the relay."""

    def __init__(self, database_url, marker):
        parts = urllib.parse.urlsplit(database_url)
        super().__init__(f"{parts.hostname}:{parts.port}", freeze_on=marker)
        netloc = parts.netloc.rsplit(":", 1)[0] + f":{self.port}"
        self.url = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
