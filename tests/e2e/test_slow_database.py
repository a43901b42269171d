"""A slow, distant database: the node reaches PostgreSQL through a relay of a few MB/s with a
latency (`relay.ThrottledRelay`), so that one statement of many large values outlives the node's
statement limit. Such a statement is never sent again whole: the next try carries half its
bytes, down to one row, after a pause, so the runs end right and the node stays up. The figures
are scaled down from the cases met on a busy server (16 results of 25 MB, 32 calls of 26 MB)
until one statement of the whole still outlives the limit. The real node, bridge, workers and
PostgreSQL; the bridge reaches the database directly."""
import collections
import os
import re
import textwrap
import time

from bridge_process import Bridge
from node_process import Node
from relay import ThrottledRelay
from test_run_bounds import peak_rss
from test_value_batches import ACTIONS as SIZE_ACTIONS
from test_value_batches import FAN_OUT
from trelvon.client import Client, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The relay's bandwidth each way, shared by every connection of the node.
BANDWIDTH = 2_000_000
LATENCY = 0.005

CANCELLED = "statement not answered in time; cancelling it"


def slow_node(build_dir, database_url, tmp_path, relay, env):
    return Node(build_dir, {
        "TRELVON_DATABASE_URL": relay.url_for(database_url),
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")]),
        **env})


def retried_at_the_limit(log):
    """The WARN lines of writers retrying a statement that outlived the limit (cancelled there,
    57014, or its connection closed once not even the cancel was answered)."""
    return [line for line in log.splitlines()
            if "failed; retrying" in line
            and ("57014" in line or "outlived_statement_limit" in line)]


def messages(log):
    """The WARN and ERROR lines of the log by their message, counted."""
    counted = collections.Counter()
    for line in re.sub(r"\x1b\[[0-9;]*m", "", log).splitlines():
        found = re.match(r"\S+\s+(WARN|ERROR) (\S+): (.*?)(?: \w+=.*)?$", line)
        if found:
            counted[f"{found.group(1)} {found.group(3)}"] += 1
    return counted


def report(name, started, log, node):
    levels = {level: sum(1 for line in log.splitlines() if f" {level} " in line
                         or f"{level}\x1b" in line or f"[{level}]" in line)
              for level in ("WARN", "ERROR")}
    print(f"{name}: {time.monotonic() - started:.1f} s, "
          f"{log.count(CANCELLED)} statements cancelled, "
          f"{len(retried_at_the_limit(log))} retries at the limit, WARN {levels['WARN']}, "
          f"ERROR {levels['ERROR']}, node peak RSS {peak_rss(node.process) >> 20} MiB")
    for message, count in sorted(messages(log).items()):
        print(f"  {count} x {message}")


def assert_never_sent_whole_twice(log):
    # Every retry after the limit carries the bound it was cut to, each below the one before
    # while the statements keep outliving it.
    for line in retried_at_the_limit(log):
        assert "statement_bytes=" in line, f"sent again whole: {line}"
    assert "task ended before shutdown was requested" not in log
    assert "bad_alloc" not in log


RESULT_ACTIONS = textwrap.dedent('''
    import time

    def big(n, at):
        time.sleep(max(0.0, at - time.time()))
        return 'r' * n
''')

RESULT = """
def main(n, at):
    r = slow_results.big(n=n, at=at)
    return len(r)
"""

# Results of 7 MB finishing together, under the default limit of 10.5 s: at 1 MB/s two of them
# (14 MB) outlive it, one (7 s) does not. Of three, at least two share a statement: those that
# finish while the first is written.
RESULT_BANDWIDTH = 1_000_000
RESULT_SIZE = 7_000_000
RESULTS = 3


def test_results_whose_statement_outlives_the_limit_are_stored_in_smaller_ones(
        build_dir, database_url, tmp_path):
    (tmp_path / "slow_results.py").write_text(RESULT_ACTIONS)
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=RESULT_BANDWIDTH,
                                   latency=LATENCY)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = slow_node(build_dir, database_url, tmp_path, relay, {
        "TRELVON_WORKER_COUNT": str(RESULTS),
        "TRELVON_USER_MODULE": "slow_results"})
    try:
        node.ready()
        started = time.monotonic()
        client = Client(bridge.address, channel=bridge.channel)
        # Late enough that every call is running by then, through the slow path.
        at = time.time() + 10
        instances = [client.register_workflow(program_from_source(RESULT), "main",
                                              arguments={"n": RESULT_SIZE, "at": at})[1]
                     for _ in range(RESULTS)]
        try:
            for instance in instances:
                assert client.wait_for_instance(instance, timeout=150) == RESULT_SIZE
        except Exception:
            report("results (not ended)", started, node.log(), node)
            raise
        assert node.process.poll() is None, "the node ended"
        log = node.log()
        report("results", started, log, node)
        assert log.count(CANCELLED) >= 1, "no statement outlived the limit: the case shows nothing"
        assert_never_sent_whole_twice(log)
    finally:
        node.stop()
        bridge.stop()
        relay.close()


# One 3 MB string given to 8 calls: 24 MB of requests, of which one statement outlives the
# default limit of 10.5 s at 2 MB/s and half does not.
FAN_OUT_SIZE = 3_000_000
FAN_OUT_CALLS = 8


def test_a_fan_out_whose_requests_outlive_the_limit_is_recorded_in_smaller_statements(
        build_dir, database_url, tmp_path):
    (tmp_path / "value_batch_actions.py").write_text(SIZE_ACTIONS)
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=BANDWIDTH, latency=LATENCY)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = slow_node(build_dir, database_url, tmp_path, relay, {
        "TRELVON_WORKER_COUNT": "2",
        "TRELVON_USER_MODULE": "value_batch_actions"})
    try:
        node.ready()
        started = time.monotonic()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(
            program_from_source(FAN_OUT), "main",
            arguments={"n": FAN_OUT_SIZE, "k": FAN_OUT_CALLS})
        try:
            assert (client.wait_for_instance(instance, timeout=150)
                    == [FAN_OUT_SIZE] * FAN_OUT_CALLS)
        except Exception:
            report("fan-out (not ended)", started, node.log(), node)
            raise
        assert node.process.poll() is None, "the node ended"
        log = node.log()
        report("fan-out", started, log, node)
        assert log.count(CANCELLED) >= 1, "no statement outlived the limit: the case shows nothing"
        assert_never_sent_whole_twice(log)
        assert not re.search(r"fence breach", log)
    finally:
        node.stop()
        bridge.stop()
        relay.close()
