"""A restart of PostgreSQL is a pause, not an end: the bridge's waits go on through it and its
other calls answer UNAVAILABLE naming the database while it is away, and a node whose
migrations meet the restart waits for the server and starts. Each case restarts a cluster of
its own."""
import signal
import time

import grpc
import pytest

from fault_kit import Held, query, wait_until
from trelvon.client import Client, from_value, program_from_source
from trelvon.proto import messages_pb2 as m
from trelvon.proto import python_value_pb2

pytestmark = pytest.mark.faults

RETURNS_KEY = """
def main(key):
    return key
"""

WAITS = 20


def registration(version, key):
    return Client.registration(program_from_source(RETURNS_KEY), "main", version, {"key": key})


def wait_future(stub, instance, timeout=180):
    """A WaitForInstance call on the bare stub (no retry of the client's own): its future."""
    return stub.WaitForInstance.future(
        m.WaitForInstanceRequest(instance_id=instance, poll_interval_secs=0.1), timeout=timeout)


def outcome_of(future):
    """The run's value, or the call's RpcError."""
    try:
        payload = future.result().payload
    except grpc.RpcError as error:
        return error
    outcome = python_value_pb2.WorkflowOutcome.FromString(payload)
    assert not outcome.HasField("exception"), outcome
    return from_value(outcome.value)


def bridge_polls(url):
    """Whether the bridge's outcome poll has run (the last statement of one of its sessions)."""
    return query(url, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                      "'trelvon-bridge' AND query LIKE 'SELECT vm_id,%%'")[0][0] > 0


def test_waits_on_a_bridge_go_on_through_a_database_restart(own_cluster, programs, report):
    url = own_cluster.url
    bridge = programs.bridge(url)
    stub = bridge.client.stub
    # Runs that no node takes before the restart: their waits poll across it.
    instances = [stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration("v1", key)), timeout=60).instance_id for key in range(WAITS)]
    futures = [wait_future(stub, instance) for instance in instances]
    wait_until(lambda: bridge_polls(url), 30, "the bridge's outcome polls")
    restarted = time.monotonic()
    own_cluster.restart("fast")
    took = time.monotonic() - restarted
    # The waits wait on: none has ended while the database was away.
    ended = [outcome_of(f) for f in futures if f.done()]
    assert ended == [], ended[:3]
    programs.node(url, "n0").ready()
    outcomes = [outcome_of(f) for f in futures]
    errors = [o for o in outcomes if isinstance(o, grpc.RpcError)]
    assert [(e.code(), e.details()) for e in errors] == []
    assert outcomes == list(range(WAITS))
    assert "outcome poll gave up; its waits are polled again at the next tick" in bridge.log()
    report(f"faults: {WAITS} waits through pg_ctl restart -m fast ({took:.1f} s): {WAITS} "
           f"outcomes, 0 errors")


SECRET = "Zq9Wx7Pw"


def unavailable_calls():
    """(name, the call on a stub) of every method that writes or reads the database but waits."""
    return [
        ("RegisterWorkflow", lambda stub: stub.RegisterWorkflow(m.RegisterWorkflowRequest(
            registration=registration("v1", 1)), timeout=60)),
        ("RegisterWorkflowBatch", lambda stub: stub.RegisterWorkflowBatch(
            m.RegisterWorkflowBatchRequest(registration=registration("v1", 1), count=3),
            timeout=60)),
        ("RegisterSchedule", lambda stub: stub.RegisterSchedule(m.RegisterScheduleRequest(
            schedule_name="hourly", registration=registration("v1", 1),
            schedule=Client.schedule_definition(interval_seconds=3600)), timeout=60)),
        ("UpdateScheduleStatus", lambda stub: stub.UpdateScheduleStatus(
            m.UpdateScheduleStatusRequest(schedule_name="kept",
                                          status=m.SCHEDULE_STATUS_PAUSED), timeout=60)),
        ("DeleteSchedule", lambda stub: stub.DeleteSchedule(
            m.DeleteScheduleRequest(schedule_name="kept"), timeout=60)),
        ("ListSchedules", lambda stub: stub.ListSchedules(m.ListSchedulesRequest(), timeout=60)),
    ]


def test_calls_while_the_database_is_down_are_unavailable_naming_it(own_cluster, programs,
                                                                    report):
    # A URL with a password (the cluster trusts its users and never asks for it): no call
    # shows it.
    url = own_cluster.url.replace("trelvon@", f"trelvon:{SECRET}@")
    bridge = programs.bridge(url)
    stub = bridge.client.stub
    bridge.client.register_schedule("kept", bridge.client.schedule_definition(
        interval_seconds=3600), program_from_source(RETURNS_KEY), "main", "v1",
        arguments={"key": 1}, timeout=60)
    waited = stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration("v1", 7)), timeout=60).instance_id
    own_cluster.stop()
    future = wait_future(stub, waited)
    where = f"at host 127.0.0.1, port {own_cluster.port}, database trelvon"
    answers = []
    for name, call in unavailable_calls():
        try:
            call(stub)
            pytest.fail(f"{name} was answered while the database was down")
        except grpc.RpcError as error:
            answers.append((name, error.code(), error.details()))
    for name, code, details in answers:
        assert code == grpc.StatusCode.UNAVAILABLE, (name, code, details)
        assert details.startswith("the database cannot be reached; nothing was written: "), \
            (name, details)
        assert where in details, (name, details)
        assert "Database(" not in details and "Connect(" not in details, (name, details)
        assert SECRET not in details, (name, details)
    # The wait waits for the database to come back, and then for its run.
    assert not future.done(), outcome_of(future)
    own_cluster.start()
    stub.RegisterWorkflow(m.RegisterWorkflowRequest(registration=registration("v1", 2)),
                          timeout=60)
    programs.node(own_cluster.url, "n0").ready()
    assert outcome_of(future) == 7
    report(f"faults: {len(answers)} calls while PostgreSQL was down: all UNAVAILABLE "
           f"({answers[0][2][:100]}...); a wait went on and got its outcome")


# The engine's latest migration undone: the database as the build before it left it.
UNDO_MIGRATION_32 = """
DROP INDEX idx_runnable_workloads_left;
ALTER TABLE runnable_workloads DROP COLUMN left_by_format, DROP COLUMN left_count;
DELETE FROM _schema_migrations WHERE version = 32;
"""

# A reader's lock on the table migration 32 changes: the migration waits for it, gives way at
# its lock timeout and tries again.
HOLD_RUNNABLE = "LOCK TABLE runnable_workloads IN ACCESS SHARE MODE"


def migration_waits_for_the_lock(url):
    return query(url, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                      "'trelvon-node' AND wait_event_type = 'Lock' "
                      "AND query LIKE 'ALTER TABLE runnable_workloads%%'")[0][0] > 0


def release_quietly(held):
    """Ends a holder whose session the server may have ended already."""
    try:
        held.release()
    except Exception:  # noqa: BLE001 - a session the restart ended holds nothing
        pass


def start_migrating_node(own_cluster, programs, **env):
    """A node started on the database at migration 31 whose migration 32 waits for a lock;
    returns (the node, the lock's holder) once the migration waits."""
    url = own_cluster.url
    query(url, UNDO_MIGRATION_32)
    held = Held(url, HOLD_RUNNABLE)
    node = programs.node(url, "migrating", **env)
    wait_until(lambda: migration_waits_for_the_lock(url), 60, "migration 32 waiting for its lock")
    return node, held


def restart(cluster, way):
    if way == "down 3 s":
        cluster.stop("immediate")
        time.sleep(3)  # the server is away this long
        cluster.start()
    else:
        cluster.restart(way.split()[-1])


@pytest.mark.parametrize("way", ["restart -m fast", "restart -m immediate", "down 3 s"])
def test_a_node_whose_migration_meets_a_restart_starts(own_cluster, programs, report, way):
    node, held = start_migrating_node(own_cluster, programs)
    started = time.monotonic()
    try:
        restart(own_cluster, way)
    finally:
        release_quietly(held)
    node.ready()
    took = time.monotonic() - started
    url = own_cluster.url
    assert query(url, "SELECT count(*) FROM _schema_migrations WHERE version = 32") == [(1,)]
    assert query(url, "SELECT count(*) FROM information_schema.columns WHERE table_name = "
                      "'runnable_workloads' AND column_name IN ('left_by_format', "
                      "'left_count')") == [(2,)]
    log = node.log()
    assert "the migrations' session ended under them; running them again on a new one" in log
    refused = log.count("the migrations could not reach the database; trying a new session")
    if way == "down 3 s":
        assert refused >= 1, log
    report(f"faults: migration 32 waiting for a lock, PostgreSQL {way}: the node ready "
           f"{took:.1f} s after, 32 applied once, {refused} refused connections ridden out")


def test_a_stop_while_the_migrations_wait_for_the_database_ends_at_once(own_cluster, programs,
                                                                       report):
    node, held = start_migrating_node(own_cluster, programs)
    try:
        own_cluster.stop()
    finally:
        release_quietly(held)
    # The tries go on while the server is away; one pausing 4 s shows the schedule's longest.
    node.wait_for_line(r"the migrations could not reach the database; trying a new session "
                       r".*retry_in_ms=4000", timeout=60)
    stopping = time.monotonic()
    node.signal(signal.SIGTERM)
    status = node.wait(timeout=30)
    took = time.monotonic() - stopping
    assert status == 0, node.stderr
    # Ended within the pause, not after it.
    assert took < 4, f"the stop took {took:.1f} s"
    report(f"faults: SIGTERM while the migrations wait 4 s for a stopped PostgreSQL: exit "
           f"{status} after {took:.1f} s")
