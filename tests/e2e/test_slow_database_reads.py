"""Reads of large stored values over a slow path to PostgreSQL: a relay of a few tens of MB/s
with added latency between one program and the server, so that a statement carrying all the
values at once outlives its time limit while one carrying the 64 MiB bound does not. The bridge's
poll of many waits' large outcomes, and the node's read of many large snapshots woken together:
each read goes in statements of at most 64 MiB, none is cancelled, and everything is answered.
The real node, bridge and PostgreSQL; the program under test reaches the server through the
relay, the others directly."""
import os
import signal
import threading
import time

from bridge_process import Bridge
from database import query
from node_process import Node
from polling import wait_until
from relay import ThrottledRelay
from test_run_bounds import peak_rss
from trelvon.client import Client, program_from_source

# The relay's bandwidth and latency: a 64 MiB statement takes about 3 s through it, well within
# the limits below; 8 values of 24-26 MB in one statement take 8-9 s, past them.
BANDWIDTH = 24_000_000
LATENCY = 0.005

# Text of `n` bytes (a multiple of 8), built from doublings of an 8-byte piece.
TEXT = """
def text(n):
    piece = 'abcdefgh'
    units = n // 8
    s = ''
    while units > 0:
        if units % 2 == 1:
            s = s + piece
        units = units // 2
        if units > 0:
            piece = piece + piece
    return s
"""

RETURNS = """
def main(n):
    return text(n=n)
""" + TEXT

SLEEPS = """
def main(n, seconds):
    s = text(n=n)
    sleep(seconds)
    return len(s)
""" + TEXT

# What a program's log says when a read was cancelled at its limit or given up.
FAULTS = (
    "canceling statement",
    "outcome poll gave up",
    "locking a request batch failed",
    "revival given up",
    "task ended before shutdown was requested",
)


def faults_in(log):
    return [f for f in FAULTS if f in log]


# 8 runs each return a 24,000,000-byte text (within the message); then 8 clients wait for them
# at once through a bridge on the slow path. The bridge reads the 8 outcomes (192 MB) in
# statements of at most 64 MiB (two outcomes each): every wait is answered, no poll cancelled.
# (Before: one statement of all 8 outcomes, cancelled at the bridge's 6-s limit and sent whole
# again at every tick: the waits ended DEADLINE_EXCEEDED.)
OUTCOME_SIZE = 24_000_000
WAITS = 8


def test_waits_for_large_outcomes_are_all_answered_over_a_slow_database(build_dir, database_url,
                                                                        db):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url})
    direct = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=BANDWIDTH, latency=LATENCY)
    bridge = None
    try:
        node.ready()
        client = Client(direct.address, channel=direct.channel)
        program = program_from_source(RETURNS)
        instances = [client.register_workflow(program, "main", arguments={"n": OUTCOME_SIZE})[1]
                     for _ in range(WAITS)]
        wait_until(lambda: query(db, "SELECT count(*) FROM vm_execution_results")[0][0] == WAITS,
                   timeout=120)
        bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": relay.url_for(database_url)})
        bridge.serving()
        slow = Client(bridge.address, channel=bridge.channel)
        answers = [None] * WAITS
        start = threading.Barrier(WAITS)

        def wait(i):
            start.wait()
            try:
                answers[i] = len(slow.wait_for_instance(instances[i], timeout=60))
            except Exception as e:  # the test reports every wait's end
                answers[i] = repr(e)

        began = time.monotonic()
        threads = [threading.Thread(target=wait, args=(i,)) for i in range(WAITS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        peak = peak_rss(bridge.process)
        log = bridge.log()
        print(f"{WAITS} waits for {OUTCOME_SIZE}-byte outcomes: "
              f"{answers.count(OUTCOME_SIZE)} answered in {took:.1f} s, "
              f"{log.count('outcome poll gave up')} WARN of a poll given up, "
              f"bridge peak RSS {peak >> 20} MiB")
        assert answers == [OUTCOME_SIZE] * WAITS
        assert faults_in(log) == []
    finally:
        if bridge is not None:
            bridge.stop()
        relay.close()
        direct.stop()
        node.stop()


# 8 runs each hold a 26,000,000-byte text and sleep; their node stops while they sleep (handing
# their pins back), and another node, on the slow path, claims them together and reads their
# snapshots (208 MB) in statements of at most 64 MiB. No read is cancelled, no revival given up,
# and every run ends right. (Before: one statement of all 8 snapshots, cancelled at the node's
# limit, every revival given up, and so again at every claim.)
SNAPSHOT_SIZE = 26_000_000
SLEEPERS = 8
SLEEP_SECONDS = 10
# Request locks of 8 s: the node's statement limit is 6 s.
NODE_ENV = {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "8000"}


def test_a_wake_of_many_large_snapshots_reads_them_in_bounded_statements(build_dir, database_url,
                                                                         db):
    first = Node(build_dir, dict(NODE_ENV, TRELVON_DATABASE_URL=database_url))
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=BANDWIDTH, latency=LATENCY)
    second = None
    try:
        first.ready()
        client = Client(bridge.address, channel=bridge.channel)
        program = program_from_source(SLEEPS)
        instances = [client.register_workflow(
            program, "main", arguments={"n": SNAPSHOT_SIZE, "seconds": SLEEP_SECONDS})[1]
            for _ in range(SLEEPERS)]
        # Asleep, each with its text in its stored snapshot (in chunks).
        wait_until(lambda: query(db, "SELECT count(*) FROM sleep_requests")[0][0] == SLEEPERS
                   and query(db, "SELECT count(*) FROM vm_runtime_snapshots "
                                 "WHERE chunks IS NOT NULL")[0][0] == SLEEPERS, timeout=60)
        first.signal(signal.SIGTERM)
        assert first.wait() == 0, first.stderr

        began = time.monotonic()
        second = Node(build_dir, dict(NODE_ENV, TRELVON_DATABASE_URL=relay.url_for(database_url)))
        second.ready()
        results = [client.wait_for_instance(i, timeout=90) for i in instances]
        took = time.monotonic() - began
        log = second.log()
        peak = peak_rss(second.process)
        print(f"wake of {SLEEPERS} snapshots of {SNAPSHOT_SIZE} bytes: {took:.1f} s, "
              f"{log.count('locking a request batch failed')} reads failed, "
              f"{log.count('revival given up')} WARN of a revival given up, "
              f"node peak RSS {peak >> 20} MiB")
        assert results == [SNAPSHOT_SIZE] * SLEEPERS
        assert second.process.poll() is None, "the node ended"
        assert faults_in(log) == []
    finally:
        if second is not None:
            second.stop()
        first.stop()
        relay.close()
        bridge.stop()
