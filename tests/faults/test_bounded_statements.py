"""The bridge's calls and the node's observability tasks against held locks and hung server
processes: a call answers (UNAVAILABLE, nothing written) instead of waiting for the lock, the
outcome waits keep polling, and a stop ends within its grace."""
import http.client
import os
import re
import signal
import subprocess
import threading
import time
import uuid

import grpc
import psycopg2
import pytest

from bridge_process import Bridge
from fault_kit import FreezingRelay, Held, query, wait_until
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


def test_a_bridge_call_whose_server_process_hangs_is_answered(database_url, programs, report):
    bridge = programs.bridge(database_url)
    stub = bridge.client.stub
    stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration(RETURNS_KEY, "stored")), timeout=60)
    # Every server process of the bridge's connections hangs, as a stopped or wedged server
    # whose kernel still answers.
    hung = bridge_backends(database_url, "")
    assert hung
    for pid in hung:
        os.kill(pid, signal.SIGSTOP)
    started = time.monotonic()
    try:
        try:
            stub.RegisterWorkflow(m.RegisterWorkflowRequest(
                registration=registration(RETURNS_KEY, "stored")), timeout=60)
            pytest.fail("the call was answered by a server whose processes were all stopped")
        except grpc.RpcError as error:
            result = error
    finally:
        for pid in hung:
            os.kill(pid, signal.SIGCONT)
    took = time.monotonic() - started
    assert result.code() == grpc.StatusCode.UNAVAILABLE, (result.code(), result.details())
    assert result.details().startswith(
        "the database did not answer; whether anything was written is unknown: "), \
        result.details()
    # The bridge goes on serving on new connections.
    stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration(RETURNS_KEY, "stored")), timeout=60)
    report(f"faults: a bridge call whose server process hangs: {result.code().name} after "
           f"{took:.1f} s")


def wait_call(stub, instance, timeout):
    """Starts WaitForInstance on `instance`; returns a function giving its payload or its
    RpcError once it ended."""
    future = stub.WaitForInstance.future(
        m.WaitForInstanceRequest(instance_id=instance, poll_interval_secs=0.1), timeout=timeout)

    def result():
        try:
            return future.result().payload
        except grpc.RpcError as error:
            return error

    return future, result


def bridge_backends(database_url, text):
    """The server processes of this database's connections whose last statement starts with
    `text`."""
    return [pid for (pid,) in query(
        database_url, "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                      " AND pid <> pg_backend_pid() AND query LIKE %s", text + "%")]


POLL_SQL = "SELECT vm_id, result, error, stored_bytes, n, found\nFROM ("


def test_outcome_waits_poll_again_after_a_held_table(database_url, programs, report):
    bridge = programs.bridge(database_url)
    programs.node(database_url, "n0").ready()
    stub = bridge.client.stub
    reply = stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration(RETURNS_KEY, "v1", key=5)), timeout=60)
    wait_until(lambda: query(database_url, "SELECT count(*) FROM vm_execution_results")[0][0],
               60, "the instance's outcome")
    lock = Held(database_url, "LOCK TABLE vm_execution_results IN ACCESS EXCLUSIVE MODE")
    try:
        future, result = wait_call(stub, reply.instance_id, 60)
        # The poll meets the lock several times over while it is held.
        time.sleep(3 * 2 + 1)
        assert not future.done(), result()
    finally:
        lock.release()
    answered = result()
    assert not isinstance(answered, grpc.RpcError), (answered.code(), answered.details())
    report(f"faults: a wait under ACCESS EXCLUSIVE on the outcomes for {lock.held_for():.1f} s: "
           f"answered after the release")


def test_outcome_waits_outlive_a_hung_server_process(database_url, programs, report):
    bridge = programs.bridge(database_url)
    programs.node(database_url, "n0").ready()
    stub = bridge.client.stub
    reply = stub.RegisterWorkflow(m.RegisterWorkflowRequest(
        registration=registration(SLEEPS_THEN_RETURNS_KEY, "v1", key=5)), timeout=60)
    started = time.monotonic()
    future, result = wait_call(stub, reply.instance_id, 40)
    # The server process of a connection the polls use hangs, as a stopped or wedged server
    # whose kernel still answers; the outcome is stored meanwhile.
    hung = wait_until(lambda: bridge_backends(database_url, POLL_SQL), 30,
                      "a connection the polls use")[0]
    os.kill(hung, signal.SIGSTOP)
    try:
        answered = result()
    finally:
        os.kill(hung, signal.SIGCONT)
    took = time.monotonic() - started
    assert not isinstance(answered, grpc.RpcError), (answered.code(), answered.details())
    report(f"faults: a wait whose poll's server process hangs: answered after {took:.1f} s")


# The bridge's own bound on a stop: calls in flight get 5 s, the process ends by 8 s.
BRIDGE_STOP_BOUND_S = 8


def test_a_bridge_stopped_while_its_start_up_waits_on_a_lock_ends(database_url, build_dir,
                                                                  programs, report):
    # The migrations' bookkeeping table held, as another program's schema change would hold it:
    # the start-up waits (as long as that takes, since migrations are waited for).
    lock = Held(database_url, "LOCK TABLE _schema_migrations IN ACCESS EXCLUSIVE MODE")
    try:
        bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url})
        programs.started.append(bridge)
        time.sleep(2)
        assert bridge.alive(), bridge.stderr
        stopping = time.monotonic()
        bridge.process.send_signal(signal.SIGTERM)
        try:
            status = bridge.process.wait(timeout=BRIDGE_STOP_BOUND_S + 2)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the bridge was still starting {BRIDGE_STOP_BOUND_S + 2} s after "
                        f"SIGTERM; log:\n{bridge.log()}")
        took = time.monotonic() - stopping
    finally:
        lock.release()
    assert status == 0, bridge.stderr
    report(f"faults: SIGTERM of a bridge whose migrations wait on a lock: exit {status} after "
           f"{took:.1f} s")


# ---- the node's observability store: the retention sweeper, the batchers, the HTTP API

SHORT_GRACE_S = 3
OBSERVABILITY = {
    "TRELVON_SHUTDOWN_GRACE_MS": str(SHORT_GRACE_S * 1000),
    "TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS": "500",
    "TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS": "500",
    "TRELVON_OBSERVABILITY_EVENTS_RETENTION_SWEEP_INTERVAL_MS": "500",
    "TRELVON_HTTP_ENABLED": "true", "TRELVON_HTTP_ADDR": "127.0.0.1:0",
}
HTTP_STARTED = r"INFO trelvon_http_bringup: http server started task_name=main http server " \
               r"addr=127\.0\.0\.1:(\d+)"
LEFT_RUNNING = "wind-down bound reached"


@pytest.mark.parametrize("table", ["observability.essential_metrics_node_samples", "observability.observability_events"])
def test_a_stop_while_the_observability_store_waits_on_a_lock_ends_within_its_grace(
        database_url, programs, report, table):
    node = programs.node(database_url, "n0", **OBSERVABILITY).ready()
    # What deletes (the sweepers) and inserts (the batchers) into the table waits on the lock;
    # reads pass.
    lock = Held(database_url, f"LOCK TABLE {table} IN SHARE MODE")
    try:
        # The sweep gives up on the lock and is tried again at its next round.
        wait_until(lambda: sum("retention sweep failed" in line and "55P03" in line
                               for line in node.lines) >= 2, 20,
                   "two sweeps given up on the lock")
        stopping = time.monotonic()
        node.signal(signal.SIGTERM)
        try:
            status = node.wait(timeout=SHORT_GRACE_S + 8)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the node was still running {SHORT_GRACE_S + 8} s after SIGTERM")
        took = time.monotonic() - stopping
    finally:
        lock.release()
    assert status == 0, node.stderr
    left = [line for line in node.lines if LEFT_RUNNING in line]
    assert not left, f"the stop left tasks running: {left}"
    report(f"faults: SIGTERM while SHARE is held on {table} (grace {SHORT_GRACE_S} s): exit "
           f"{status} after {took:.1f} s, every task ended")


def http_get(port, path, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def test_an_api_read_whose_server_process_hangs_is_answered(database_url, programs, report):
    node = programs.node(database_url, "n0", **OBSERVABILITY,
                         TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS="2000").ready()
    port = int(re.search(HTTP_STARTED, node.wait_for_line(HTTP_STARTED)).group(1))
    path = "/api/essential-metrics/nodes/latest"
    assert http_get(port, path, 30)[0] == 200
    # The read pool's connection (read-only transactions) hangs, its kernel still answering.
    hung = wait_until(lambda: [pid for (pid,) in query(
        database_url, "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                      " AND pid <> pg_backend_pid() AND query LIKE %s",
        "%WITH RECURSIVE newest AS%")], 30, "the read pool's connection")
    for pid in hung:
        os.kill(pid, signal.SIGSTOP)
    started = time.monotonic()
    try:
        try:
            status, _ = http_get(port, path, 30)
        except TimeoutError:
            pytest.fail("the API request was still unanswered after 30 s")
    finally:
        for pid in hung:
            os.kill(pid, signal.SIGCONT)
    took = time.monotonic() - started
    # The request fails on the hung connection; the next one is served on a new one.
    assert status == 500
    assert http_get(port, path, 30)[0] == 200
    report(f"faults: an API read whose server process hangs: {status} after {took:.1f} s")


# ---- migrations beside running programs

# The latest migrations undone (engine 28 to 32, observability 8 and 9), as on a database the
# build before them migrated.
UNDO_LATEST_MIGRATIONS = """
DROP TRIGGER observability_events_absorb_workflow_into_vm_instances
    ON observability.observability_events;
DROP FUNCTION observability.observability_vm_instances_absorb_workflow();
ALTER TABLE observability.observability_vm_instances
    DROP COLUMN workflow_name, DROP COLUMN workflow_version, RESET (fillfactor);
DELETE FROM observability._schema_migrations WHERE version IN (8, 9);
DROP TRIGGER action_call_requests_remove_on_outcome ON vm_execution_results;
DROP FUNCTION action_call_requests_remove_on_outcome();
ALTER TABLE vm_runtime_snapshots RESET (fillfactor);
DROP TABLE vm_runtime_snapshot_chunks;
ALTER TABLE vm_runtime_snapshots DROP COLUMN chunks;
DROP INDEX idx_runnable_workloads_left;
ALTER TABLE runnable_workloads DROP COLUMN left_by_format, DROP COLUMN left_count;
DELETE FROM _schema_migrations WHERE version IN (28, 29, 30, 31, 32);
"""

# An old node's writes: a batch of events (its triggers write the instance table), a batch of
# outcomes with their snapshots.
OLD_NODE_WRITES = [
    """INSERT INTO observability.observability_events (node_id, node_sequence, at, kind, payload)
       SELECT %s, %s + i, now(), 'vm_driver.vm_started',
              jsonb_build_object('vm_id', gen_random_uuid(), 'run_sequence', 0)
       FROM generate_series(0, 19) AS i""",
    """WITH ids AS (SELECT gen_random_uuid() AS id FROM generate_series(1, 10)),
       snapshots AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot)
                     SELECT id, id, '\\x00' FROM ids)
       INSERT INTO vm_execution_results (vm_id, result) SELECT id, '\\x01' FROM ids""",
]

# How long the reader holds the instance table: several of the migrations' lock timeouts.
READER_HOLDS_S = 5


def test_a_node_migrating_beside_writers_and_a_reader_starts(database_url, programs, report):
    """A node whose latest migrations are pending starts while an older node's writes go on
    (events, whose triggers write the instance table, and outcomes) and a reader holds the
    instance table for a few seconds: each migration gives way and is tried again, so the node
    starts, no writer waits for the reader's hold and none fails."""
    first = programs.node(database_url, "first")
    first.ready()
    first.stop()
    query(database_url, UNDO_LATEST_MIGRATIONS)

    stopping = threading.Event()
    waits, failures = [], []

    def write(statement, with_sequence):
        conn = psycopg2.connect(database_url)
        conn.autocommit = True
        node_id, sequence = str(uuid.uuid4()), 0
        try:
            while not stopping.is_set():
                started = time.monotonic()
                try:
                    with conn.cursor() as cur:
                        cur.execute(statement, (node_id, sequence) if with_sequence else None)
                except psycopg2.Error as error:
                    failures.append(str(error).strip())
                waits.append(time.monotonic() - started)
                sequence += 20
        finally:
            conn.close()

    writers = [threading.Thread(target=write, args=(OLD_NODE_WRITES[0], True)),
               threading.Thread(target=write, args=(OLD_NODE_WRITES[1], False))]
    for w in writers:
        w.start()
    try:
        wait_until(lambda: len(waits) >= 20, 30)
        reader = Held(database_url, "SELECT count(*) FROM observability.observability_vm_instances")
        release = threading.Timer(READER_HOLDS_S, reader.release)
        release.start()
        node = programs.node(database_url, "upgraded")
        node.ready()
        release.join()
    finally:
        stopping.set()
        for w in writers:
            w.join(60)
    assert failures == []
    assert query(database_url, "SELECT max(version) FROM _schema_migrations") == [(32,)]
    assert query(database_url,
                 "SELECT max(version) FROM observability._schema_migrations") == [(9,)]
    assert "migration gave way to running programs; trying it again" in node.log()
    # A writer waits at most the migrations' lock timeout (500 ms) behind them, not the hold.
    assert max(waits) < READER_HOLDS_S / 2, max(waits)
    report(f"faults: a node migrating beside writers and a {READER_HOLDS_S} s reader: started; "
           f"longest writer wait {max(waits) * 1000:.0f} ms over {len(waits)} statements")


# The engine's latest migrations undone (the observability schema's stay).
UNDO_LATEST_ENGINE_MIGRATIONS = UNDO_LATEST_MIGRATIONS[UNDO_LATEST_MIGRATIONS.index(
    "DROP TRIGGER action_call_requests_remove_on_outcome"):]
# A grace far longer than the bound a stop during the start-up keeps.
MIGRATION_STOP_GRACE_S = 10
# How long after the program's exit the server may still keep the migration's session.
SESSION_GONE_WITHIN_S = 5


def migration_session(database_url):
    """(pid, state) of the node's session inside a migration's transaction, or None."""
    rows = query(database_url, "SELECT pid, state FROM pg_stat_activity"
                               " WHERE application_name = 'trelvon-node'"
                               " AND datname = current_database()"
                               " AND state LIKE 'idle in transaction%%'")
    return rows[0] if rows else None


def test_a_migration_cut_off_from_the_server_leaves_no_session_behind(database_url, programs,
                                                                      report):
    """The path to the server freezes (every connection up, nothing passing) once a pending
    migration has run its text and its bookkeeping row: the server does not keep the migration's
    session, and its locks, for as long as the partition lasts, and a stop ends the start-up
    within the wind-down bound, not after the grace too."""
    query(database_url, UNDO_LATEST_ENGINE_MIGRATIONS)
    relay = FreezingRelay(database_url, b"INSERT INTO _schema_migrations")
    try:
        node = programs.node(relay.url, "migrating",
                             TRELVON_SHUTDOWN_GRACE_MS=str(MIGRATION_STOP_GRACE_S * 1000))
        session = wait_until(lambda: relay.frozen_at and migration_session(database_url), 60,
                             "the migration's session idle in its transaction")
        pid = session[0]
        node.signal(signal.SIGTERM)
        stopped = time.monotonic()
        status = node.wait(timeout=MIGRATION_STOP_GRACE_S + 10)
        exited_after = time.monotonic() - stopped
        exited = time.monotonic()

        def gone():
            return not query(database_url, "SELECT 1 FROM pg_stat_activity WHERE pid = %s", pid)

        while not gone() and time.monotonic() < exited + SESSION_GONE_WITHIN_S:
            time.sleep(0.1)
        kept = time.monotonic() - relay.frozen_at
        assert gone(), (f"the server still keeps the migration's session {kept:.1f} s after the "
                        f"path froze, {time.monotonic() - exited:.1f} s after the node's exit")
        assert status == 0, node.stderr
        assert exited_after < 5, f"the stop took {exited_after:.1f} s; log tail:\n" + \
            "\n".join(node.lines[-20:])
        # Nothing of the migration stays: it is applied by the next start.
        assert query(database_url, "SELECT max(version) FROM _schema_migrations") == [(27,)]
    finally:
        relay.close()
    report(f"faults: a migration whose path froze: the server dropped its session "
           f"{kept:.1f} s after the freeze; SIGTERM ended the node in {exited_after:.1f} s "
           f"(grace {MIGRATION_STOP_GRACE_S} s)")
