"""Request locks on a slow, distant database (the path to the server throttled): a lock taken by
a statement that ran for most of its lifetime costs its call at most one hand-out, never the node,
and an adopted fan-out of large calls runs every call an adoption round locks. The real node,
bridge, workers and PostgreSQL; the node's path to the server goes through `ThrottledRelay`."""
import os
import re
import time

from fault_kit import ROOT, query, wait_until
from relay import ThrottledRelay
from trelvon.client import program_from_source

ACTIONS = '''
import os
import time


def size(x, gate, pause):
    # Held while the gate file exists: the node that recorded the calls is killed meanwhile.
    while gate and os.path.exists(gate):
        time.sleep(0.05)
    time.sleep(pause)
    return len(x)
'''

# `n` bytes (a multiple of 8) of text, built from doublings of an 8-byte piece without ever
# holding a string over the run's string bound, given to `k` calls at once.
FAN_OUT = """
def main(n, k, gate, pause):
    piece = 'abcdefgh'
    units = n // 8
    s = ''
    while units > 0:
        if units % 2 == 1:
            s = s + piece
        units = units // 2
        if units > 0:
            piece = piece + piece
    sizes = [slow_db_actions.size(x=s, gate=gate, pause=pause) for i in range(k)]
    return sizes
"""

BREACH = "lock fence breached"
ENDED = "task ended before shutdown was requested"


def actions_env(build_dir, tmp_path):
    (tmp_path / "slow_db_actions.py").write_text(ACTIONS)
    return {"TRELVON_USER_MODULE": "slow_db_actions",
            "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                           os.path.join(build_dir, "lib", "proto", "python")])}


# Pins that outlive the request locks, so that the statement limit (three quarters of the shorter
# of the two lifetimes) follows the request locks' lifetime.
PINS = {"TRELVON_LOCK_TTL_MS": "10000", "TRELVON_LOCK_HEARTBEAT_MS": "1000"}


def warn_lines(log):
    return [line for line in log.splitlines() if re.search(r"\b(WARN|ERROR)\b", line)]


# A fan-out of 24 calls of one 5,000,000-byte string: two insert statements of about 60 MB through
# the relay, each within the statement limit (three quarters of the 6-s request lock lifetime) but
# with the connection's wait and the batch's other statements taking most of the locks' lifetime.
# One worker runs one call at a time (a quarter second each), so most calls wait in the node's
# queue while their locks reach the renewal loop with little or none of their lifetime left, and
# the renewals come every 5.9 s. Before, the first tick after such a lock lapsed ended the node
# ("lock fence breached"). Now the node stays up, never breaches its fence, and the run ends
# right: a lock that lapsed before its first renewal costs its call one more hand-out.
def test_a_fan_out_recorded_slowly_keeps_its_node(programs, database_url, tmp_path, build_dir,
                                                   report):
    size, calls = 5_000_000, 24
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=30_000_000, latency=0.002)
    try:
        bridge = programs.bridge(database_url)
        node = programs.node(relay.url_for(database_url), "slow", TRELVON_WORKER_COUNT="1",
                             TRELVON_CONCURRENT_PER_WORKER="1",
                             TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="6000",
                             TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="5900",
                             **PINS, **actions_env(build_dir, tmp_path)).ready()
        started = time.monotonic()
        _, instance = bridge.client.register_workflow(
            program_from_source(FAN_OUT), "main",
            arguments={"n": size, "k": calls, "gate": "", "pause": 0.25})
        result = bridge.client.wait_for_instance(instance, timeout=180)
        took = time.monotonic() - started
        log = node.log()
        assert node.alive(), f"the node ended: {node.stderr[-2000:]}"
        assert BREACH not in log and ENDED not in log
        assert result == [size] * calls
        lapsed = log.count("request lock lapsed before its first renewal")
        report(f"slow database: {calls} x {size} B fan-out ended in {took:.1f} s, "
               f"{lapsed} locks lapsed before their first renewal, "
               f"{len(warn_lines(log))} WARN/ERROR lines")
    finally:
        relay.close()


# Node a records a fan-out of 8 calls of 26,000,000 bytes and is killed with none of them run.
# Node b, through the slow relay, revives the instance: its lock statements read at most 64 MiB
# (two rows) each, and the revived VM records the eight calls again (a replay, found stored) one
# batch after the other. Every row an adoption round locks is delivered in that round (before, the
# rounds locked the rows the replay had claimed, delivered none of them, and took them again
# later, round after round, with nothing at INFO or WARN), and the run ends right.
def test_an_adopted_fan_out_runs_every_row_its_rounds_lock(programs, database_url, tmp_path,
                                                           build_dir, report):
    size, calls = 26_000_000, 8
    gate = tmp_path / "gate"
    gate.write_text("")
    env = actions_env(build_dir, tmp_path)
    bridge = programs.bridge(database_url)
    # Node a writes straight to the server, with room for its 52 MB statements.
    a = programs.node(database_url, "a", TRELVON_WORKER_COUNT="1",
                      TRELVON_LOCK_TTL_MS="8000", TRELVON_LOCK_HEARTBEAT_MS="800",
                      TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="12000",
                      TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="1200", **env).ready()
    _, instance = bridge.client.register_workflow(
        program_from_source(FAN_OUT), "main",
        arguments={"n": size, "k": calls, "gate": str(gate), "pause": 0})
    wait_until(lambda: query(database_url, "SELECT count(*) FROM action_call_requests")[0][0]
               == calls, 120, "every call recorded")
    a.process.kill()
    a.process.wait()
    gate.unlink()
    relay = ThrottledRelay.for_url(database_url, bytes_per_second=25_000_000, latency=0.002)
    try:
        killed = time.monotonic()
        b = programs.node(relay.url_for(database_url), "b",
                          TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="12000",
                          TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="1000",
                          **PINS, **env).ready()
        result = bridge.client.wait_for_instance(instance, timeout=240)
        took = time.monotonic() - killed
        log = b.log()
        assert b.alive(), f"node b ended: {b.stderr[-2000:]}"
        assert result == [size] * calls
        adopted = [int(m) for m in re.findall(r"adopting stranded requests.*?requests=(\d+)", log)]
        report(f"slow database: adopted {calls} x {size} B fan-out ended {took:.1f} s after the "
               f"kill, adoption rounds locked {adopted}, {len(warn_lines(log))} WARN/ERROR lines")
        # A round whose statement is under way while the revived VM's replay claims the rows it
        # locks leaves those rows to the replay, which gives them back to the next rounds: at
        # most one round's rows are locked twice. (Before, every round during the replay locked
        # rows it did not deliver: 23 rounds of 2 rows for these 8.)
        assert sum(adopted) <= calls + max(adopted, default=0), \
            f"rows locked by adoption rounds and not delivered: {adopted}"
    finally:
        relay.close()
