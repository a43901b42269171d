"""Black-box tests of the schedule methods of trelvon-bridge: the real program against the real
PostgreSQL, driven through the Python client."""
import time
import uuid

import grpc
import psycopg2
import pytest

from bridge_process import Bridge
from database import query
from trelvon.client import Client, program_from_source
from trelvon.proto import messages_pb2

ADD = """
def add(a, b):
    total = a + b
    return total
"""
ACTIVE = messages_pb2.SCHEDULE_STATUS_ACTIVE
PAUSED = messages_pb2.SCHEDULE_STATUS_PAUSED
every = Client.schedule_definition


@pytest.fixture
def bridge(build_dir, database_url):
    b = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url})
    try:
        yield b.serving()
    finally:
        b.stop()


@pytest.fixture
def client(bridge):
    return Client(bridge.address, channel=bridge.channel)


def rpc_error(call):
    with pytest.raises(grpc.RpcError) as info:
        call()
    return info.value.code(), info.value.details()


def micros(ts):
    return ts.seconds * 1_000_000 + ts.nanos // 1000


def now_micros():
    return time.time_ns() // 1000


def register(client, name, definition, **kw):
    return client.register_schedule(name, definition, program_from_source(ADD), "add", "v1",
                                    arguments={"a": 1, "b": 2}, timeout=60, **kw)


def stored_next_run(db, name):
    return query(db, "SELECT (EXTRACT(EPOCH FROM next_run_at) * 1000000)::bigint FROM schedules"
                     " WHERE schedule_name = %s", name)[0][0]


# ---- RegisterSchedule


def test_register_answers_the_first_run_and_stores_the_schedule(client, db):
    before = now_micros()
    plain = micros(register(client, "plain", every(interval_seconds=60)))
    jittered = micros(register(client, "jittered", every(interval_seconds=60, jitter_seconds=10)))
    after = now_micros()
    # The bridge's clock sits between the two readings; an interval keeps its microseconds.
    assert before + 60_000_000 <= plain <= after + 60_000_000
    assert before + 60_000_000 <= jittered <= after + 70_000_000
    # The answer is exactly what is stored, microseconds included.
    assert stored_next_run(db, "plain") == plain
    assert stored_next_run(db, "jittered") == jittered
    (status, last, snapshot, workflow), = query(
        db, "SELECT status, last_instance_id, initial_snapshot, vm_executables.name"
            " FROM schedules JOIN vm_executables ON vm_executables.id = executable_id"
            " WHERE schedule_name = 'plain'")
    assert (status, last, workflow) == ("active", None, "add")
    assert bytes(snapshot).startswith(b"\x96\x02\x91\x96\x00\x00")  # one ready frame of function 0
    # The definition blob in its stored form: interval 60, no jitter, no duplicates.
    assert bytes(query(db, "SELECT definition FROM schedules WHERE schedule_name = 'plain'")[0][0]) \
        == b"\x93\x81\xafIntervalSeconds\x3c\x00\xc2"

    cron = micros(register(client, "cron", every(cron="*/5 * * * *")))
    assert cron % 300_000_000 == 0 and now_micros() < cron <= after + 300_000_000


REFUSALS = [
    # (what is sent, status, message)
    ("nothing", {}, grpc.StatusCode.INVALID_ARGUMENT, "registration missing"),
    ("registration only", {"registration": True}, grpc.StatusCode.INVALID_ARGUMENT,
     "schedule missing"),
    ("no name", {"registration": True, "schedule": every(interval_seconds=5)},
     grpc.StatusCode.INVALID_ARGUMENT, "schedule_name missing"),
    ("no variant", {"registration": True, "schedule": every(), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "the schedule definition has no cron expression or interval"),
    ("zero interval", {"registration": True, "schedule": every(interval_seconds=0), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "interval must be positive, got 0"),
    ("negative interval", {"registration": True, "schedule": every(interval_seconds=-5),
                           "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "interval must be positive, got -5"),
    ("negative jitter", {"registration": True,
                         "schedule": every(interval_seconds=5, jitter_seconds=-1), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "jitter must be non-negative, got -1"),
    ("interval before jitter", {"registration": True,
                                "schedule": every(interval_seconds=0, jitter_seconds=-1),
                                "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "interval must be positive, got 0"),
    ("year field", {"registration": True, "schedule": every(cron="0 0 0 1 1 * 2030"),
                    "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT,
     'invalid cron expression: year field in cron expression "0 0 0 1 1 * 2030" is not supported'),
    ("no instant", {"registration": True, "schedule": every(cron="0 0 0 31 2 *"), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT, "the schedule definition matches no instant"),
    ("beyond time", {"registration": True,
                     "schedule": every(interval_seconds=9223372036854776), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT,
     "interval must be at most 3155760000 seconds (100 years), got 9223372036854776"),
    ("interval beyond 100 years", {"registration": True,
                                   "schedule": every(interval_seconds=900000000000), "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT,
     "interval must be at most 3155760000 seconds (100 years), got 900000000000"),
    ("jitter beyond 100 years", {"registration": True,
                                 "schedule": every(interval_seconds=60, jitter_seconds=10**13),
                                 "name": "s"},
     grpc.StatusCode.INVALID_ARGUMENT,
     "jitter must be at most 3155760000 seconds (100 years), got 10000000000000"),
    ("name longer than its index takes", {"registration": True,
                                          "schedule": every(interval_seconds=60),
                                          "name": "".join(chr(0x4e00 + (i * 7919) % 20000)
                                                          for i in range(3000))},
     grpc.StatusCode.INVALID_ARGUMENT, "schedule_name must be at most 1024 bytes, got 9000"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_register_refusals(client, db, case):
    _, fields, code, message = case
    request = messages_pb2.RegisterScheduleRequest(schedule_name=fields.get("name", ""))
    if fields.get("registration"):
        request.registration.CopyFrom(Client.registration(program_from_source(ADD), "add", "v1"))
    if "schedule" in fields:
        request.schedule.CopyFrom(fields["schedule"])
    assert rpc_error(lambda: client.stub.RegisterSchedule(request, timeout=60)) == (code, message)
    assert query(db, "SELECT count(*) FROM schedules") == [(0,)]


def test_the_longest_schedule_name_is_stored(client):
    """A name at the limit (1024 bytes, of text that does not compress) fits the index."""
    name = "x" + "".join(chr(0x4e00 + (i * 7919) % 20000) for i in range(341))
    assert len(name.encode()) == 1024
    register(client, name, every(interval_seconds=60))
    assert [s.schedule_name for s in client.list_schedules(timeout=60)] == [name]


def test_a_definition_without_a_first_run_leaves_the_executable_stored(client, db):
    code, _ = rpc_error(lambda: register(client, "never", every(cron="0 0 0 31 2 *")))
    assert code == grpc.StatusCode.INVALID_ARGUMENT
    assert query(db, "SELECT name, version FROM vm_executables") == [("add", "v1")]


def test_a_registration_whose_ir_does_not_decode_is_the_clients_error(client):
    request = messages_pb2.RegisterScheduleRequest(
        schedule_name="s", schedule=every(interval_seconds=5),
        registration=messages_pb2.WorkflowRegistration(workflow_name="w", ir=b"\xff"))
    code, message = rpc_error(lambda: client.stub.RegisterSchedule(request, timeout=60))
    assert code == grpc.StatusCode.INVALID_ARGUMENT
    assert message.startswith("register schedule: decode IR: "), message


# ---- UpdateScheduleStatus, DeleteSchedule, ListSchedules


def test_pause_resume_and_reregistration(client, db):
    first = micros(register(client, "s", every(interval_seconds=60)))
    client.pause_schedule("s", timeout=60)
    (info,) = client.list_schedules(timeout=60)
    assert (info.status, micros(info.next_run_at)) == (PAUSED, first)  # the run time stays
    client.resume_schedule("s", timeout=60)
    assert client.list_schedules(timeout=60)[0].status == ACTIVE

    # Registering a paused schedule's name again makes it active; the last instance stays.
    client.pause_schedule("s", timeout=60)
    last = str(uuid.uuid4())
    query(db, "UPDATE schedules SET last_instance_id = %s", last)
    register(client, "s", every(cron="0 0 * * * *", allow_duplicate=True))
    (info,) = client.list_schedules(timeout=60)
    assert (info.status, info.last_instance_id, info.definition.cron,
            info.definition.allow_duplicate) == (ACTIVE, last, "0 0 * * * *", True)


def test_status_and_delete_errors(client):
    assert rpc_error(lambda: client.update_schedule_status("missing", 0, timeout=60)) == (
        grpc.StatusCode.INVALID_ARGUMENT, "schedule status is unspecified")
    assert rpc_error(lambda: client.update_schedule_status("missing", 7, timeout=60)) == (
        grpc.StatusCode.INVALID_ARGUMENT, "schedule status is unspecified")
    assert rpc_error(lambda: client.resume_schedule("missing", timeout=60)) == (
        grpc.StatusCode.NOT_FOUND, "no such schedule")
    register(client, "s", every(interval_seconds=60))
    client.delete_schedule("s", timeout=60)
    assert rpc_error(lambda: client.delete_schedule("s", timeout=60)) == (
        grpc.StatusCode.NOT_FOUND, "no such schedule")
    assert client.list_schedules(timeout=60) == []


def test_list_filters_and_orders_by_name(client):
    register(client, "b", every(interval_seconds=60, jitter_seconds=3))
    register(client, "a", every(cron="*/5 * * * *"))
    register(client, "c", every(interval_seconds=3_153_600_000))
    client.pause_schedule("b", timeout=60)
    for status_filter in (0, 3, -1):
        assert [s.schedule_name for s in client.list_schedules(status_filter, timeout=60)] == \
            ["a", "b", "c"], status_filter
    (paused,) = client.list_schedules(PAUSED, timeout=60)
    assert (paused.schedule_name, paused.workflow_name, paused.status, paused.last_instance_id) \
        == ("b", "add", PAUSED, "")
    assert (paused.definition.interval_seconds, paused.definition.jitter_seconds,
            paused.definition.allow_duplicate) == (60, 3, False)
    assert [s.schedule_name for s in client.list_schedules(ACTIVE, timeout=60)] == ["a", "c"]


def test_unreadable_rows_fail_the_listing(client, db):
    register(client, "a", every(interval_seconds=60))
    register(client, "b", every(interval_seconds=60))
    interval_beyond_wire = b"\x93\x81\xafIntervalSeconds\xcf\x80" + b"\x00" * 7 + b"\x00\xc2"
    cases = [
        ("UPDATE schedules SET definition = %s WHERE schedule_name = 'b'",
         (psycopg2.Binary(interval_beyond_wire),),
         "interval 9223372036854775808 does not fit the wire field"),
        ("UPDATE schedules SET definition = %s WHERE schedule_name = 'b'",
         (psycopg2.Binary(b"\xc1"),),
         "list schedules: list schedules: decode schedule definition: "),
        ("ALTER TABLE schedules DROP CONSTRAINT IF EXISTS schedules_status_check;"
         " UPDATE schedules SET status = 'Active', definition = %s WHERE schedule_name = 'b'",
         (psycopg2.Binary(b"\x93\x81\xafIntervalSeconds\x3c\x00\xc2"),),
         'list schedules: list schedules: list schedules: InvalidStatus("Active")'),
    ]
    for sql, args, message in cases:
        query(db, sql, *args)
        code, details = rpc_error(lambda: client.list_schedules(timeout=60))
        assert code == grpc.StatusCode.INTERNAL
        assert details.startswith(message), (message, details)


def test_database_errors_are_internal(client, db):
    register(client, "a", every(interval_seconds=60))
    query(db, "ALTER TABLE schedules RENAME TO gone")
    for call, prefix in [
        (lambda: client.pause_schedule("a", timeout=60),
         "update schedule status: update schedule status: database: server error 42P01"),
        (lambda: client.delete_schedule("a", timeout=60),
         "delete schedule: delete schedule: database: server error 42P01"),
        (lambda: client.list_schedules(timeout=60),
         'list schedules: list schedules: list schedules: Database(Server { sqlstate: "42P01"'),
        (lambda: register(client, "a", every(interval_seconds=60)),
         'register schedule: register schedule: upsert schedule: Database(Server { sqlstate: '
         '"42P01"'),
    ]:
        code, details = rpc_error(call)
        assert code == grpc.StatusCode.INTERNAL
        assert details.startswith(prefix), (prefix, details)
