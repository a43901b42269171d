"""The bridge's calls and the node's observability tasks against held locks and hung server
processes: a call answers (UNAVAILABLE, nothing written) instead of waiting for the lock, the
outcome waits keep polling, and a stop ends within its grace."""
import os
import signal
import threading
import time

import grpc
import psycopg2
import pytest

from fault_kit import query, wait_until
from trelvon.client import Client, program_from_source
from trelvon.proto import messages_pb2 as m

pytestmark = pytest.mark.faults

# How long a case holds its lock at most: far longer than any statement of the bridge may wait
# for one, so that a call that waits for the lock's release shows.
HELD_AT_MOST_S = 12

RETURNS_KEY = """
def main(key):
    return key
"""

SLEEPS_THEN_RETURNS_KEY = """
def main(key):
    sleep(3)
    return key
"""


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


def registration(source, version, key=1):
    return Client.registration(program_from_source(source), "main", version, {"key": key})


def call_while_held(database_url, held_sql, call):
    """Runs `call` (a function of no arguments) while `held_sql` is held, for at most
    HELD_AT_MOST_S; returns (its result or its RpcError, whether it ended before the release)."""
    lock = Held(database_url, *held_sql)
    ended = threading.Event()
    out = {}

    def run():
        try:
            out["value"] = call()
        except grpc.RpcError as error:
            out["value"] = error
        ended.set()

    caller = threading.Thread(target=run)
    caller.start()
    before_release = ended.wait(HELD_AT_MOST_S)
    lock.release()
    caller.join(60)
    assert ended.is_set(), "the call did not end after the lock's release"
    return out["value"], before_release


def assert_gave_up(result, before_release, what):
    assert isinstance(result, grpc.RpcError), \
        f"{what}: the call waited for the lock's release and then answered {result!r}"
    assert result.code() == grpc.StatusCode.UNAVAILABLE, (result.code(), result.details())
    assert "nothing was written" in result.details(), result.details()
    assert before_release


BRIDGE_CASES = [
    # (id, what is held, the call, what the database must not hold afterwards)
    pytest.param(
        ["LOCK TABLE vm_executables IN ACCESS EXCLUSIVE MODE"],
        lambda stub: stub.RegisterWorkflow(m.RegisterWorkflowRequest(
            registration=registration(RETURNS_KEY, "locked")), timeout=60),
        "SELECT count(*) FROM vm_executables WHERE version = 'locked'",
        id="register while the executables table is locked"),
    pytest.param(
        ["LOCK TABLE runnable_workloads IN SHARE MODE"],
        lambda stub: stub.RegisterWorkflowBatch(m.RegisterWorkflowBatchRequest(
            registration=registration(RETURNS_KEY, "stored"), count=5), timeout=60),
        "SELECT count(*) FROM vm_runtime_snapshots",
        id="register a batch while the instances' table is locked"),
    pytest.param(
        ["SELECT 1 FROM schedules WHERE schedule_name = 'held' FOR UPDATE"],
        lambda stub: stub.UpdateScheduleStatus(m.UpdateScheduleStatusRequest(
            schedule_name="held", status=m.SCHEDULE_STATUS_PAUSED), timeout=60),
        "SELECT count(*) FROM schedules WHERE status <> 'active'",
        id="pause a schedule whose row is held"),
]


@pytest.mark.parametrize("held_sql,call,written", BRIDGE_CASES)
def test_a_bridge_call_gives_up_on_a_held_lock(database_url, programs, report, held_sql, call,
                                               written):
    bridge = programs.bridge(database_url)
    stub = bridge.client.stub
    # What the cases need stored beforehand: the batch's workflow, the held schedule.
    stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration(RETURNS_KEY, "stored")), timeout=60)
    bridge.client.register_schedule("held", bridge.client.schedule_definition(
        interval_seconds=3600), program_from_source(RETURNS_KEY), "main", "stored",
        arguments={"key": 1}, timeout=60)
    instances_before = query(database_url, "SELECT count(*) FROM vm_runtime_snapshots")[0][0]
    started = time.monotonic()
    result, before_release = call_while_held(database_url, held_sql, lambda: call(stub))
    took = time.monotonic() - started
    assert_gave_up(result, before_release, held_sql[0])
    expected = instances_before if "vm_runtime_snapshots" in written else 0
    assert query(database_url, written)[0][0] == expected
    # The bridge goes on serving once the lock is gone.
    assert call(stub) is not None
    report(f"faults: a bridge call under `{held_sql[0]}`: {result.code().name} after "
           f"{took:.1f} s ({result.details()[:60]}...)")
