"""Black-box tests of trelvon-bridge: the real program against the real PostgreSQL, driven
through gRPC by the Python client."""
import ast as pyast
import math
import os
import random
import re
import signal
import subprocess
import threading
import time
import urllib.parse
import uuid

import grpc
import psycopg2
import pytest

from bridge_process import Bridge, health_status
from database import query
from node_process import ROOT
from polling import wait_until
from relay import Relay
from program_process import DATABASE_URL_HINT, free_port, program_env
import trelvon.client
from trelvon.client import (BridgeInMemory, Client, ConnectionSilent, SyntaxNotSupported,
                            VersionConflict, WaitTimeout, WorkflowError, _Converter, arguments_bytes,
                            program_from_source)
from trelvon.proto import ast_pb2, messages_pb2, python_value_pb2

LIMIT = 26214400
SERVICE = "/trelvon.messages.WorkflowService/"

ADD = """
def add(a, b):
    total = a + b
    return total
"""
ADD_CHANGED = """
def add(a, b):
    total = a * b
    return total
"""


@pytest.fixture
def start_bridge(build_dir):
    started = []

    def start(env, serving=True):
        bridge = Bridge(build_dir, env)
        started.append(bridge)
        return bridge.serving() if serving else bridge

    yield start
    for bridge in started:
        bridge.stop()


@pytest.fixture
def bridge(start_bridge, database_url):
    return start_bridge({"TRELVON_DATABASE_URL": database_url})


@pytest.fixture(autouse=True)
def unchecked_arguments(monkeypatch):
    # These tests speak to the bridge, which takes any arguments (a missing input is None): the
    # client's own check of the arguments against the entry's parameters is left out.
    monkeypatch.setattr(trelvon.client, "check_arguments", lambda program, arguments: None)


@pytest.fixture
def client(bridge):
    c = Client(bridge.address, channel=bridge.channel)
    yield c


@pytest.fixture
def debug_bridge(start_bridge, database_url):
    """A bridge that logs its DEBUG lines too."""
    return start_bridge({"TRELVON_DATABASE_URL": database_url,
                         "TRELVON_LOG": "info,trelvon_bridge=debug"})


def rpc_error(call):
    with pytest.raises(grpc.RpcError) as info:
        call()
    return info.value


def registration(source=ADD, name="add", version="v1", arguments=None, ir_hash=""):
    return Client.registration(program_from_source(source), name, version,
                               arguments if arguments is not None else {"a": 1, "b": 2}, ir_hash)


def executables(db):
    return query(db, "SELECT id::text, name, version FROM vm_executables ORDER BY name, version")


def instance_count(db):
    return query(db, "SELECT (SELECT count(*) FROM vm_runtime_snapshots),"
                     " (SELECT count(*) FROM runnable_workloads)")[0]


# ---- registration


def test_register_writes_the_executable_snapshot_and_runnable_rows(client, db):
    version_id, instance_id = client.register_workflow(
        program_from_source(ADD), "add", "v1", arguments={"a": 5, "b": 7})
    assert str(uuid.UUID(version_id)) == version_id
    assert uuid.UUID(instance_id).version == 7
    assert executables(db) == [(version_id, "add", "v1")]
    (executable_id, snapshot), = query(
        db, "SELECT executable_id::text, snapshot FROM vm_runtime_snapshots WHERE vm_id = %s",
        instance_id)
    assert executable_id == version_id
    # The initial state (format 2): one ready frame of function 0 at state 0, registers 0 and 1
    # holding the arguments in input order, next promise id 0, no promises, no select
    # continuations, effect counter 0.
    snapshot = bytes(snapshot)
    ready_int = b"\x81\xa5Ready\x81\xa3Int"
    assert snapshot.startswith(b"\x96\x02\x91\x96\x00\x00")
    assert snapshot.index(ready_int + b"\x05") < snapshot.index(ready_int + b"\x07")
    assert snapshot.endswith(b"\xa8TopLevel\x00\x80\x92\x00\x80\x00")
    assert query(db, "SELECT node_id, expires_at FROM runnable_workloads WHERE workload_id = %s",
                 instance_id) == [(None, None)]


def test_first_write_of_a_name_and_version_wins(client, db):
    first = client.register_workflow(program_from_source(ADD), "add", "v1")
    second = client.register_workflow(program_from_source(ADD), "add", "v1")
    assert first[0] == second[0] and first[1] != second[1]
    before = instance_count(db)
    error = rpc_error(lambda: client.register_workflow(program_from_source(ADD_CHANGED), "add",
                                                       "v1"))
    assert error.code() == grpc.StatusCode.INTERNAL
    assert error.details() == "compile and store: store bytecode: Conflict"
    assert instance_count(db) == before
    assert len(executables(db)) == 1

    # Without a version the ir_hash is the version: equal hashes share an executable.
    a = client.register_workflow(program_from_source(ADD), "add", ir_hash="h1")
    b = client.register_workflow(program_from_source(ADD), "add", ir_hash="h2")
    c = client.register_workflow(program_from_source(ADD), "add", ir_hash="h1")
    assert a[0] != b[0] and a[0] == c[0]
    assert [row[2] for row in executables(db)] == ["h1", "h2", "v1"]


def test_a_changed_workflow_under_its_version_is_refused_by_name_and_logged(client, bridge, db):
    client.register_workflow(program_from_source(ADD), "add", "v1")
    with pytest.raises(VersionConflict) as conflict:
        client.register_workflow(program_from_source(ADD_CHANGED), "add", "v1")
    # The client's own text; the bridge's status as it was.
    assert str(conflict.value).startswith("workflow `add` version `v1` is already registered "
                                          "with a different body"), str(conflict.value)
    assert conflict.value.code() == grpc.StatusCode.INTERNAL
    assert conflict.value.details() == "compile and store: store bytecode: Conflict"
    bridge.wait_for_line(r" WARN trelvon_bridge: workflow registration refused: this name and "
                         r"version are stored with another body; a changed workflow needs a new "
                         r"version .*workflow_name=add version=v1 reason=.*Conflict")
    # A workflow the compiler refuses is logged with the compiler's reason.
    with pytest.raises(trelvon.client.CompileError):
        client.register_workflow(program_from_source("def f():\n    return nowhere\n"), "f")
    bridge.wait_for_line(r" WARN trelvon_bridge: workflow registration refused "
                         r".*workflow_name=f .*reason=.*compile and store: compilation: .*nowhere")
    assert len(executables(db)) == 1
    # Without a version (nor an ir_hash) the text says so, rather than naming an empty one.
    client.register_workflow(program_from_source(ADD), "unversioned")
    with pytest.raises(VersionConflict) as conflict:
        client.register_workflow(program_from_source(ADD_CHANGED), "unversioned")
    assert str(conflict.value) == (
        "workflow `unversioned` without a version is already registered with a different body, "
        "and a registered version never changes: register the changed workflow under a new "
        "version (the `version` argument)")


def test_arguments_that_name_no_input_are_ignored_and_missing_inputs_are_none(client, db):
    # The client refuses such arguments itself; the bridge is called directly here.
    def register(arguments):
        request = messages_pb2.RegisterWorkflowRequest(registration=client.registration(
            program_from_source(ADD), "add", "v1", arguments))
        return client.stub.RegisterWorkflow(request, timeout=60).instance_id

    extra = register({"a": 1, "b": 2, "zzz": 3})
    missing = register({"b": 9})
    empty = messages_pb2.RegisterWorkflowRequest(registration=registration(arguments={}))
    empty.registration.arguments = b""
    reply = client.stub.RegisterWorkflow(empty, timeout=60)
    snapshots = dict(query(db, "SELECT vm_id::text, snapshot FROM vm_runtime_snapshots"))
    assert b"zzz" not in bytes(snapshots[extra])
    # Register 0 (a) holds None, register 1 (b) holds 9.
    assert b"\x81\xa5Ready\xa4None\x81\xa5Ready\x81\xa3Int\x09" in bytes(snapshots[missing])
    assert reply.instance_id in snapshots


def program_bytes(build):
    program = ast_pb2.Program()
    build(program)
    return program.SerializeToString()


def missing_io(program):
    f = program.functions.add()
    f.name = "main"
    f.body.SetInParent()


def unknown_variable(program):
    program.CopyFrom(program_from_source("def main():\n    return nowhere\n"))


REGISTRATION_FAILURES = [
    # (name, how the registration is spoiled, status, exact text or prefix, executable stored)
    ("bad ir bytes", lambda r: setattr(r, "ir", b"\xff\xff\xff"),
     grpc.StatusCode.INVALID_ARGUMENT,
     "decode IR: failed to decode Protobuf message: ", False),
    ("missing io", lambda r: setattr(r, "ir", program_bytes(missing_io)),
     grpc.StatusCode.INVALID_ARGUMENT,
     "convert IR to AST: trelvon_proto::ast missing required field `FunctionDef.io`", False),
    ("unknown variable", lambda r: setattr(r, "ir", program_bytes(unknown_variable)),
     grpc.StatusCode.INVALID_ARGUMENT,
     "compile and store: compilation: line 2: unknown variable `nowhere`", False),
    ("no function", lambda r: setattr(r, "ir", b""), grpc.StatusCode.INTERNAL,
     "register vm runtime: create runtime: function f0 is not found in the functions table",
     True),
    ("arguments do not decode", lambda r: setattr(r, "arguments", b"\x0a\x05"),
     grpc.StatusCode.INVALID_ARGUMENT, "build entry call spec: ", True),
]


@pytest.mark.parametrize("name,spoil,code,text,stored", REGISTRATION_FAILURES,
                         ids=[c[0] for c in REGISTRATION_FAILURES])
def test_registration_failures(client, db, name, spoil, code, text, stored):
    r = registration()
    spoil(r)
    error = rpc_error(lambda: client.stub.RegisterWorkflow(
        messages_pb2.RegisterWorkflowRequest(registration=r), timeout=60))
    assert error.code() == code
    assert error.details().startswith(text), error.details()
    assert (len(executables(db)) == 1) == stored
    assert instance_count(db) == (0, 0)


def chain_source(terms):
    return "def main(x):\n    y = " + " + ".join(["x"] * terms) + "\n    return y\n"


def test_the_client_refuses_exactly_the_programs_the_bridge_cannot_decode(client, db):
    # 48 terms: the deepest program the client builds, and the bridge takes it.
    _, instance_id = client.register_workflow(program_from_source(chain_source(48)), "deep", "v1",
                                              arguments={"x": 1})
    assert instance_count(db) == (1, 1)
    # 49 terms, built without the client's check: one level more than the bridge decodes.
    tree = pyast.parse(chain_source(49))
    too_deep = _Converter({"main"}).program(tree.body)
    error = rpc_error(lambda: client.register_workflow(too_deep, "deep", "v2"))
    assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert "recursion limit reached" in error.details(), error.details()
    for terms in (49, 60):
        with pytest.raises(SyntaxNotSupported) as raised:
            program_from_source(chain_source(terms))
        assert raised.value.line == 2
    assert instance_count(db) == (1, 1)


def test_request_without_registration(client, db):
    for call in (client.stub.RegisterWorkflow, client.stub.RegisterWorkflowBatch):
        req_type = (messages_pb2.RegisterWorkflowRequest if call is client.stub.RegisterWorkflow
                    else messages_pb2.RegisterWorkflowBatchRequest)
        error = rpc_error(lambda: call(req_type(), timeout=60))
        assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert error.details() == "registration missing"
    assert executables(db) == []


# ---- batches


def statement_sizes(db):
    """Instances per registration statement, in order: rows of one statement share NOW()."""
    rows = query(db, "SELECT count(*) FROM vm_runtime_snapshots GROUP BY created_at "
                     "ORDER BY created_at")
    return [n for (n,) in rows]


@pytest.mark.parametrize("count,batch_size,sizes", [
    (1, 0, [1]),
    (1024, 0, [1024]),
    (1025, 0, [1024, 1]),
    (1025, 5000, [1024, 1]),
    (5, 1, [1, 1, 1, 1, 1]),
    (2500, 1000, [1000, 1000, 500]),
])
def test_batch_registers_in_chunks(client, db, count, batch_size, sizes):
    reply = client.register_workflow_batch(program_from_source(ADD), "add", "v1", count=count,
                                           batch_size=batch_size, include_instance_ids=True)
    assert reply.registered_count == count
    assert len(set(reply.instance_ids)) == count
    assert statement_sizes(db) == sizes
    assert instance_count(db) == (count, count)
    stored = {r[0] for r in query(db, "SELECT vm_id::text FROM vm_runtime_snapshots")}
    assert stored == set(reply.instance_ids)


def test_instance_ids_are_time_ordered(client, db):
    """New instance ids carry the millisecond they were drawn in (version 7), so the tables
    keyed by them take their inserts in time order: ids drawn in a later millisecond, alone or
    in a batch, sort after earlier ones, in Python's order and in the database's."""
    def registered(call):
        before = time.time_ns() // 1_000_000
        ids = call()
        after = time.time_ns() // 1_000_000
        for text in ids:
            got = uuid.UUID(text)
            assert (got.version, got.variant) == (7, uuid.RFC_4122), text
            assert before <= got.int >> 80 <= after, text
        time.sleep(0.002)  # the next ids are drawn in a later millisecond
        return ids

    program = program_from_source(ADD)
    first = registered(lambda: [client.register_workflow(program, "add", "v1")[1]])
    batch = registered(lambda: list(client.register_workflow_batch(
        program, "add", "v1", count=300, include_instance_ids=True).instance_ids))
    last = registered(lambda: [client.register_workflow(program, "add", "v1")[1]])
    assert all(uuid.UUID(first[0]) < uuid.UUID(i) < uuid.UUID(last[0]) for i in batch)
    stored = [r[0] for r in query(db, "SELECT vm_id::text FROM vm_runtime_snapshots "
                                      "ORDER BY vm_id")]
    assert stored[0] == first[0] and stored[-1] == last[0] and len(stored) == 302


def test_remove_finished_instances_script(client, db, database_url):
    """scripts/remove-finished-instances removes the instances whose outcome was stored before
    the instant given: their snapshot and outcome rows, and through the snapshot cleanup
    trigger their requests, completions and sleeps. Instances without an outcome (running,
    parked asleep) and those that finished later keep every row, leftovers included. A
    completion left by an instance removed earlier (no snapshot) goes too."""
    ids = list(client.register_workflow_batch(program_from_source(ADD), "add", "v1", count=5,
                                              include_instance_ids=True).instance_ids)
    old, old_too, recent, running, asleep = ids
    finished_at = {old: "2026-12-01 10:00+00", old_too: "2026-12-01 23:59:59+00",
                   recent: "2026-12-02 00:00+00"}
    for vm_id, at in finished_at.items():
        query(db, "INSERT INTO vm_execution_results (vm_id, created_at, result) "
                  "VALUES (%s, %s, '\\x01')", vm_id, at)
    # A finished or parked instance holds no runnable row; the running one keeps its own.
    query(db, "DELETE FROM runnable_workloads WHERE workload_id <> %s", running)
    # Leftovers of every instance: a request, a completion and a sleep each (other promises,
    # so that the completion does not remove the request).
    for vm_id in ids:
        query(db, "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, "
                  "request) VALUES (%s, 1, 1, '\\x01')", vm_id)
        query(db, "INSERT INTO action_call_completions (vm_id, promise_state_id, effect_number, "
                  "execution_result) VALUES (%s, 2, 2, '\\x01')", vm_id)
        query(db, "INSERT INTO sleep_requests (vm_id, promise_state_id, effect_number, wake_at) "
                  "VALUES (%s, 3, 3, NOW())", vm_id)

    removed_earlier = "01a27d3d-0000-4000-8000-00000000e0e0"
    query(db, "INSERT INTO action_call_completions (vm_id, promise_state_id, effect_number, "
              "execution_result) VALUES (%s, 1, 1, '\\x01')", removed_earlier)

    def holders():
        return {table: {r[0] for r in query(db, f"SELECT {column}::text FROM {table}")}
                for table, column in (("vm_runtime_snapshots", "vm_id"),
                                      ("vm_execution_results", "vm_id"),
                                      ("runnable_workloads", "workload_id"),
                                      ("action_call_requests", "vm_id"),
                                      ("action_call_completions", "vm_id"),
                                      ("sleep_requests", "vm_id"))}

    before = holders()
    # One instance per statement: the two old ones take two chunks and a third finds none.
    done = subprocess.run(
        ["/usr/bin/python3", os.path.join(ROOT, "scripts", "remove-finished-instances"),
         "2026-12-02 00:00+00", "--chunk", "1"],
        env=dict(os.environ, TRELVON_DATABASE_URL=database_url),
        capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "removed 2 finished instances\n", "")
    after = holders()
    for table in before:
        assert after[table] == before[table] - {old, old_too, removed_earlier}, table
    assert after["vm_runtime_snapshots"] == {recent, running, asleep}
    assert after["vm_execution_results"] == {recent}
    assert after["runnable_workloads"] == {running}
    error = rpc_error(lambda: client.wait_for_instance(old, timeout=30))
    assert (error.code(), error.details()) == (grpc.StatusCode.NOT_FOUND, "instance not found")


def run_removal(database_url, *args):
    done = subprocess.run(
        ["/usr/bin/python3", os.path.join(ROOT, "scripts", "remove-finished-instances"), *args],
        env=dict(os.environ, TRELVON_DATABASE_URL=database_url),
        capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def test_remove_finished_instances_refuses_recent_instants_and_non_dates(db, database_url):
    """An instant later than the margin (24 hours) before the database's present, or a text that
    is no date, is refused with its own message and removes nothing: the outcome stored a
    moment ago stays for the client that has not read it. `--margin-hours` lowers the margin.
    A connection that fails names the host, port and database, never the password."""
    vm_id = str(uuid.uuid4())
    query(db, "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
              "VALUES (%s, %s, '\\x01')", vm_id, str(uuid.uuid4()))
    query(db, "INSERT INTO vm_execution_results (vm_id, created_at, result) "
              "VALUES (%s, now() - interval '2 hours', '\\x01')", vm_id)
    later = "is later than 24 hours before now"
    cases = [
        (["tomorrow"], 2, later),
        (["now"], 2, later),
        (["2099-01-01"], 2, later),
        (["infinity"], 2, later),
        (["now", "--margin-hours", "1"], 2, "is later than 1 hours before now"),
        (["2026-13-45"], 2, "remove-finished-instances: '2026-13-45' is not a date or timestamp "
                            "(for example 2026-12-01 or '2026-12-01 00:00+00')"),
        (["last tuesday"], 2, "'last tuesday' is not a date or timestamp"),
    ]
    margin = ("remove-finished-instances: --margin-hours must be a number of hours from 0 to "
              "8766000 (1000 years), not ")
    cases += [(["2000-01-01", "--margin-hours", given], 2, margin + shown)
              for given, shown in [("-1", "-1"), ("inf", "inf"), ("1e300", "1e+300"),
                                   ("nan", "nan")]]
    for args, status, message in cases:
        code, out, err = run_removal(database_url, *args)
        assert (code, out) == (status, ""), args
        assert message in err, (args, err)
        assert "Traceback" not in err and "SELECT" not in err, (args, err)
        assert query(db, "SELECT count(*) FROM vm_execution_results")[0][0] == 1, args
    # With the margin lowered, an instant between the outcome and the present lets it go.
    hour_ago = query(db, "SELECT (now() - interval '1 hour')::text")[0][0]
    assert run_removal(database_url, hour_ago)[0] == 2
    # `-infinity` is an instant, before every outcome.
    assert run_removal(database_url, "-infinity") == (0, "removed 0 finished instances\n", "")
    assert run_removal(database_url, hour_ago, "--margin-hours", "0.5") == (
        0, "removed 1 finished instances\n", "")

    port = free_port()
    code, out, err = run_removal(f"postgresql://someone:s3cret-word@127.0.0.1:{port}/nodb",
                                 "2000-01-01")
    assert (code, out) == (1, "")
    assert err.startswith("remove-finished-instances: cannot connect to the database at host "
                          f"127.0.0.1, port {port}, database nodb"), err
    assert "s3cret-word" not in err and "someone" not in err, err
    assert err.endswith(": connection refused\n"), err
    # An unencoded '@' in the password: libpq reads what follows it as the host, so no part of
    # the address is shown.
    code, out, err = run_removal(f"postgresql://someone:s3c@retPw@127.0.0.1:{port}/nodb",
                                 "2000-01-01")
    assert (code, out) == (1, "")
    assert err.startswith("remove-finished-instances: cannot connect to the database named by "
                          "the database URL (its address is not shown"), err
    assert "retPw" not in err and "s3c" not in err and "someone" not in err, err
    # A user the server does not know is not named either.
    live = urllib.parse.urlsplit(database_url)
    code, out, err = run_removal(f"postgresql://nobody_x7:pw@{live.hostname}:{live.port}/nodb",
                                 "2000-01-01")
    assert (code, out) == (1, "")
    assert "nobody_x7" not in err and "cannot connect" in err, err


def test_the_bridge_names_its_sessions(bridge, db):
    # What an operator, or another program waiting for its migrations, sees of it.
    assert query(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND application_name = 'trelvon-bridge'")[0][0] > 0


def test_the_removal_script_names_its_session(db, database_url):
    # Held up by a lock on the outcomes, the script's session is seen waiting under its name.
    holder = psycopg2.connect(database_url)
    try:
        with holder.cursor() as cur:
            cur.execute("LOCK TABLE vm_execution_results IN ACCESS EXCLUSIVE MODE")
        script = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "scripts", "remove-finished-instances"),
             "2000-01-01"], env=dict(os.environ, TRELVON_DATABASE_URL=database_url),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: query(
                db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND application_name = 'trelvon-remove-finished-instances'")[0][0] == 1,
                timeout=30, what="the script's session under its name")
        finally:
            holder.rollback()
        out, err = script.communicate(timeout=60)
        assert (script.returncode, out) == (0, "removed 0 finished instances\n"), err
    finally:
        holder.close()


# Passwords holding '?', '#' and '/' before the '@', with the pieces that must never show and what
# the script shows of the address (a '/' before the '@' hides it: libpq reads the password as
# the port and the database).
DELIMITED_PASSWORDS = [
    ("postgresql://someone:s3c?cr7t@127.0.0.1:{port}/nodb",
     ["s3c", "cr7t", "someone"], "at host 127.0.0.1, port {port}, database nodb"),
    ("postgresql://someone:s3c#cr7t@127.0.0.1:{port}/nodb",
     ["s3c", "cr7t", "someone"], "at host 127.0.0.1, port {port}, database nodb"),
    ("postgresql://someone:s3c/cr7t@127.0.0.1:{port}/nodb",
     ["s3c", "cr7t", "someone"], "named by the database URL"),
]


@pytest.mark.parametrize("url,secrets,address", DELIMITED_PASSWORDS,
                         ids=["question mark", "hash", "slash"])
def test_a_password_holding_delimiters_shows_no_piece_of_it(build_dir, url, secrets, address):
    port = free_port()
    url = url.format(port=port)
    code, out, err = run_removal(url, "2000-01-01")
    assert (code, out) == (1, "")
    assert err.startswith("remove-finished-instances: cannot connect to the database "
                          + address.format(port=port)), err
    for secret in secrets:
        assert secret not in err, (secret, err)
    # The bridge prints the same.
    result = run_to_exit(build_dir, {"TRELVON_DATABASE_URL": url})
    assert result.returncode == 1
    assert result.stderr.startswith("Error: cannot connect to the database "
                                    + address.format(port=port)), result.stderr
    for secret in secrets:
        assert secret not in result.stderr + result.stdout, (secret, result.stderr)


def test_batch_count_zero_stores_the_executable_then_refuses(client, db):
    error = rpc_error(lambda: client.register_workflow_batch(program_from_source(ADD), "add",
                                                             "v1", count=0))
    assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert error.details() == "count must be >= 1 when arguments_list is empty"
    assert len(executables(db)) == 1
    assert instance_count(db) == (0, 0)


def test_batch_arguments_list_wins_and_keeps_its_order(client, db):
    values = [1001, 1002, 1003]
    reply = client.register_workflow_batch(
        program_from_source(ADD), "add", "v1", count=10,
        arguments_list=[{"a": v, "b": 0} for v in values], include_instance_ids=True)
    assert reply.registered_count == 3
    snapshots = dict(query(db, "SELECT vm_id::text, snapshot FROM vm_runtime_snapshots"))
    assert len(snapshots) == 3
    for instance_id, v in zip(reply.instance_ids, values):
        assert b"\x81\xa3Int\xcd" + v.to_bytes(2, "big") in bytes(snapshots[instance_id])


def test_batch_shared_arguments(client, db):
    # Request arguments absent: the registration's; present but empty: no arguments at all.
    request = messages_pb2.RegisterWorkflowBatchRequest(
        registration=registration(arguments={"a": 300, "b": 300}), count=4)
    assert client.stub.RegisterWorkflowBatch(request, timeout=60).registered_count == 4
    request.arguments = b""
    reply = client.stub.RegisterWorkflowBatch(request, timeout=60)
    assert reply.registered_count == 4 and list(reply.instance_ids) == []
    blobs = [bytes(s) for (s,) in query(db, "SELECT snapshot FROM vm_runtime_snapshots")]
    with_args = [b for b in blobs if b"\xcd\x01\x2c" in b]
    assert len(with_args) == 4
    assert all(b"\x81\xa5Ready\xa4None\x81\xa5Ready\xa4None" in b for b in blobs
               if b not in with_args)


def test_batch_bad_entry_registers_nothing(client, db):
    request = messages_pb2.RegisterWorkflowBatchRequest(registration=registration())
    request.arguments_list.append(arguments_bytes({"a": 1, "b": 2}))
    request.arguments_list.append(b"\x0a\x03\x0a\x01a")  # an argument without a value
    error = rpc_error(lambda: client.stub.RegisterWorkflowBatch(request, timeout=60))
    assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert error.details().startswith("build entry call spec: "), error.details()
    assert instance_count(db) == (0, 0)


@pytest.mark.parametrize("count,include_ids,text", [
    (4_000_000_000, False, "count 4000000000 exceeds the largest batch of 13107200 runs"),
    (13_107_201, False, "count 13107201 exceeds the largest batch of 13107200 runs"),
    (700_000, True, "a reply listing 700000 instance ids would exceed the 26214400-byte"),
])
def test_oversize_batches_are_refused_before_anything_is_written(client, db, count, include_ids,
                                                                 text):
    error = rpc_error(lambda: client.register_workflow_batch(
        program_from_source(ADD), "add", "v1", count=count, include_instance_ids=include_ids))
    assert error.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert error.details().startswith(text), error.details()
    assert executables(db) == []
    assert instance_count(db) == (0, 0)


def test_batch_failing_part_way_keeps_earlier_chunks_and_logs_them(client, bridge, db):
    # The second chunk's statement fails: a trigger refuses the 1025th row.
    with db.cursor() as cur:
        cur.execute("""
            CREATE FUNCTION refuse_second_chunk() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
              IF (SELECT count(*) FROM vm_runtime_snapshots) >= 1024 THEN
                RAISE EXCEPTION 'second chunk refused';
              END IF;
              RETURN NEW;
            END $$;
            CREATE TRIGGER refuse_second_chunk BEFORE INSERT ON vm_runtime_snapshots
              FOR EACH ROW EXECUTE FUNCTION refuse_second_chunk();
        """)
    start = len(bridge.lines)
    error = rpc_error(lambda: client.register_workflow_batch(program_from_source(ADD), "add",
                                                             "v1", count=1500))
    assert error.code() == grpc.StatusCode.INTERNAL
    assert error.details().startswith(
        "register vm runtimes: register vm runtimes: register vm runtimes: Database("), \
        error.details()
    assert "second chunk refused" in error.details()
    assert instance_count(db) == (1024, 1024)
    line = bridge.wait_for_line(r"WARN .*batch registration failed after registering", start=start)
    assert "count=1024" in line.string and "requested=1500" in line.string


def give_up_by_deadline(client, db):
    with pytest.raises(grpc.RpcError) as info:
        client.register_workflow_batch(program_from_source(ADD), "add", "v1", count=100_000,
                                       timeout=0.5)
    return info.value.code()


def give_up_by_cancel(client, db):
    future = client.stub.RegisterWorkflowBatch.future(
        messages_pb2.RegisterWorkflowBatchRequest(registration=registration(), count=100_000),
        timeout=120)
    for _ in range(1200):
        if instance_count(db)[0] > 0:
            break
        threading.Event().wait(0.05)
    future.cancel()
    return grpc.StatusCode.CANCELLED


@pytest.mark.parametrize("give_up,code,reason", [
    (give_up_by_deadline, grpc.StatusCode.DEADLINE_EXCEEDED, "deadline exceeded"),
    (give_up_by_cancel, grpc.StatusCode.CANCELLED, "cancelled"),
], ids=["deadline", "cancel"])
def test_batch_stops_between_chunks_once_the_call_is_given_up(client, bridge, db, give_up, code,
                                                              reason):
    start = len(bridge.lines)
    assert give_up(client, db) == code
    line = bridge.wait_for_line(
        r"INFO trelvon_bridge: batch registration stopped: the call was given up .*"
        r"count=(\d+) requested=100000 reason=" + reason, start=start)
    committed = int(line.group(1))
    # Whole chunks only, far fewer than requested, and nothing written after the log line.
    assert committed % 1024 == 0 and committed < 100_000
    assert instance_count(db) == (committed, committed)
    threading.Event().wait(1.0)
    assert instance_count(db) == (committed, committed)


def nul_in(field):
    def spoil(request):
        target = request.registration if field != "schedule_name" else request
        setattr(target, field, "bad\0name")
    return spoil


def schedule_request():
    return messages_pb2.RegisterScheduleRequest(
        schedule_name="nightly", schedule=Client.schedule_definition(interval_seconds=60),
        registration=registration())


UNSTORABLE = [
    # (method, request, where the NUL goes, the field the refusal names)
    ("RegisterWorkflow", lambda: messages_pb2.RegisterWorkflowRequest(
        registration=registration()), nul_in("workflow_name"), "workflow_name"),
    ("RegisterWorkflow", lambda: messages_pb2.RegisterWorkflowRequest(
        registration=registration()), nul_in("workflow_version"), "workflow_version"),
    ("RegisterWorkflow", lambda: messages_pb2.RegisterWorkflowRequest(
        registration=registration(version="")), nul_in("ir_hash"), "ir_hash"),
    ("RegisterWorkflowBatch", lambda: messages_pb2.RegisterWorkflowBatchRequest(
        registration=registration(), count=3), nul_in("workflow_name"), "workflow_name"),
    ("RegisterSchedule", schedule_request, nul_in("schedule_name"), "schedule_name"),
    ("RegisterSchedule", schedule_request, nul_in("workflow_name"), "workflow_name"),
    ("UpdateScheduleStatus", lambda: messages_pb2.UpdateScheduleStatusRequest(
        status=messages_pb2.SCHEDULE_STATUS_PAUSED), nul_in("schedule_name"), "schedule_name"),
    ("DeleteSchedule", messages_pb2.DeleteScheduleRequest, nul_in("schedule_name"),
     "schedule_name"),
]


@pytest.mark.parametrize("method,request_of,spoil,field", UNSTORABLE,
                         ids=[f"{c[0]}-{c[3]}" for c in UNSTORABLE])
def test_texts_the_database_cannot_store_are_refused_before_anything_is_written(
        client, db, method, request_of, spoil, field):
    request = request_of()
    spoil(request)
    error = rpc_error(lambda: getattr(client.stub, method)(request, timeout=60))
    assert (error.code(), error.details()) == (
        grpc.StatusCode.INVALID_ARGUMENT, f"{field} must not contain a NUL character")
    assert executables(db) == []
    assert instance_count(db) == (0, 0)
    assert query(db, "SELECT count(*) FROM schedules") == [(0,)]


def test_an_ir_hash_that_is_not_the_version_is_not_stored_and_not_checked(client, db):
    r = registration(version="v1", ir_hash="ignored\0")
    reply = client.stub.RegisterWorkflow(messages_pb2.RegisterWorkflowRequest(registration=r),
                                         timeout=60)
    assert executables(db) == [(reply.workflow_version_id, "add", "v1")]


# ---- waiting

VALUE_7 = b"\x81\xa3Int\x07"
VALUE_ERROR = b"\x92\xaaValueError\x81\xa6String\xa4oops"


def register(client):
    return client.register_workflow(program_from_source(ADD), "add", "v1")[1]


def store_outcome(db, instance_id, column, blob):
    query_none(db, f"INSERT INTO vm_execution_results (vm_id, {column}) VALUES (%s, %s)",
               instance_id, psycopg2.Binary(blob))


def query_none(db, sql, *args):
    with db.cursor() as cur:
        cur.execute(sql, args)


def test_wait_returns_an_outcome_written_later(client, bridge, db):
    instance_id = register(client)
    future = client.stub.WaitForInstance.future(
        messages_pb2.WaitForInstanceRequest(instance_id=instance_id, poll_interval_secs=0.1),
        timeout=60)
    # The outcome is written only after the call has been seen polling (existence checked).
    wait_for_active_polls(db)
    store_outcome(db, instance_id, "result", VALUE_7)
    outcome = python_value_pb2.WorkflowOutcome.FromString(future.result().payload)
    assert outcome.value.primitive_value.int_value == 7
    assert bridge.alive()


def wait_for_active_polls(db):
    """Blocks until the bridge has polled the outcome table (the database's own statistics of
    that table tell; nothing else reads it)."""
    for _ in range(1200):
        query_none(db, "SELECT pg_stat_clear_snapshot()")
        (scans,), = query(db, "SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM "
                              "pg_stat_user_tables WHERE relname = 'vm_execution_results'")
        if scans > 0:
            return
        threading.Event().wait(0.05)
    pytest.fail("the bridge never polled the outcome table")


def test_wait_answers_a_finished_run_at_once(client, db):
    value_id, error_id = register(client), register(client)
    store_outcome(db, value_id, "result", VALUE_7)
    store_outcome(db, error_id, "error", VALUE_ERROR)
    assert client.wait_for_instance(value_id, poll_interval_secs=1e9, timeout=60) == 7
    with pytest.raises(WorkflowError) as raised:
        client.wait_for_instance(error_id, poll_interval_secs=1e9, timeout=60)
    assert raised.value.type_id == "ValueError" and raised.value.details == "oops"


def test_wait_failures(client, db):
    instance_id = register(client)
    store_outcome(db, instance_id, "result", b"\xc1")
    cases = [
        (str(uuid.uuid4()), grpc.StatusCode.NOT_FOUND, "instance not found"),
        ("", grpc.StatusCode.INVALID_ARGUMENT, "invalid instance_id"),
        ("not-a-uuid", grpc.StatusCode.INVALID_ARGUMENT, "invalid instance_id"),
        (str(uuid.UUID(int=0)), grpc.StatusCode.INVALID_ARGUMENT, "invalid instance_id"),
        (instance_id, grpc.StatusCode.INTERNAL,
         "wait failed: wait for outcome: deserialize outcome: "),
    ]
    for given, code, text in cases:
        error = rpc_error(lambda: client.wait_for_instance(given, timeout=60))
        assert (error.code(), error.details()[:len(text)]) == (code, text), given


@pytest.mark.parametrize("interval", [math.inf, 1e300, 2.0**64, 1e10])
def test_wait_with_huge_intervals_ends_at_the_client_deadline(debug_bridge, interval):
    bridge = debug_bridge
    client = Client(bridge.address, channel=bridge.channel)
    instance_id = register(client)
    start = len(bridge.lines)
    error = rpc_error(lambda: client.wait_for_instance(instance_id, poll_interval_secs=interval,
                                                       timeout=1))
    assert error.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    # The client's own exception, a TimeoutError too, names the instance and the time waited.
    assert isinstance(error, WaitTimeout) and isinstance(error, TimeoutError)
    assert str(error) == (f"instance {instance_id} has not ended within the 1 s waited (it goes "
                          f"on running; wait again for its result)")
    bridge.wait_for_line(f"wait for instance cancelled instance_id={instance_id}", start=start)
    assert client.register_workflow(program_from_source(ADD), "add", "v1")


def test_a_wait_through_a_path_gone_silent_raises_unavailable(bridge):
    instance_id = register(Client(bridge.address, channel=bridge.channel))
    relay = Relay(bridge.address)
    client = Client(relay.address, keepalive_secs=1, keepalive_timeout_secs=1)
    try:
        # The path works: the wait ends at its timeout, the instance not ended.
        error = rpc_error(lambda: client.wait_for_instance(instance_id, timeout=0.5))
        assert str(error).startswith(f"instance {instance_id} has not ended within"), str(error)
        relay.silent.set()
        # A wait without a timeout hears of the silence from the keepalive.
        outcome = []
        waiter = threading.Thread(
            target=lambda: outcome.append(rpc_error(lambda: client.wait_for_instance(instance_id))),
            daemon=True)
        waiter.start()
        waiter.join(30)
        assert outcome, "the wait never ended"
        error = outcome[0]
        assert isinstance(error, ConnectionSilent) and isinstance(error, ConnectionError)
        assert error.code() == grpc.StatusCode.UNAVAILABLE
        assert str(error) == (
            f"the connection to the bridge went silent (no answer to a keepalive ping within 1 s),"
            f" so the wait for instance {instance_id} ended without its result; the instance is "
            f"not known to have ended (wait again for its result once the bridge can be reached)")
        # A wait that runs out while the connection is not ready does not blame the instance.
        # The path is still silent: a keepalive failing on the new connection within the wait
        # ends it as such, which blames the path too.
        error = rpc_error(lambda: client.wait_for_instance(instance_id, timeout=1))
        if isinstance(error, ConnectionSilent):
            assert str(error).startswith("the connection to the bridge went silent"), str(error)
            return
        assert isinstance(error, WaitTimeout), str(error)
        assert str(error).startswith(
            f"no result for instance {instance_id} within the 1 s waited: the connection to the "
            f"bridge is not ready ("), str(error)
    finally:
        client.close()
        relay.close()


@pytest.mark.parametrize("interval", [float("nan"), -1.0, 0.0, 0.05])
def test_wait_with_small_intervals_polls_at_the_floor(client, db, interval):
    instance_id = register(client)
    future = client.stub.WaitForInstance.future(
        messages_pb2.WaitForInstanceRequest(instance_id=instance_id,
                                            poll_interval_secs=interval), timeout=60)
    wait_for_active_polls(db)
    store_outcome(db, instance_id, "result", VALUE_7)
    assert future.result().payload


def test_cancelled_wait_stops_polling(debug_bridge, db):
    # Cancelled waits are routine (every client deadline makes one): logged at DEBUG only.
    bridge = debug_bridge
    client = Client(bridge.address, channel=bridge.channel)
    instance_id = register(client)
    start = len(bridge.lines)
    future = client.stub.WaitForInstance.future(
        messages_pb2.WaitForInstanceRequest(instance_id=instance_id, poll_interval_secs=0.1),
        timeout=60)
    wait_for_active_polls(db)
    future.cancel()
    bridge.wait_for_line(
        f"DEBUG trelvon_bridge: wait for instance cancelled instance_id={instance_id}",
        start=start)
    assert client.register_workflow(program_from_source(ADD), "add", "v1")


def transactions(database_url):
    """Transactions of the database so far, read from another database, so that reading them
    adds none (each statement the bridge sends outside a transaction is one)."""
    admin = psycopg2.connect(os.environ["TRELVON_TEST_PG_URL"] + "/postgres")
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute("SELECT xact_commit + xact_rollback FROM pg_stat_database "
                        "WHERE datname = %s", (database_url.rsplit("/", 1)[1],))
            return cur.fetchone()[0]
    finally:
        admin.close()


def test_a_thousand_waits_cost_a_few_statements_per_poll_interval(client, bridge, db,
                                                                   database_url):
    # Every wait polls at the 0.1 s floor; the bridge polls them all together. A server
    # publishes its sessions' counts about once a second, so the window is long and the bound
    # has room: 6 transactions per interval, where a poll per wait would make 10,000 a second.
    ids = list(client.register_workflow_batch(program_from_source(ADD), "add", "v1", count=1000,
                                              include_instance_ids=True).instance_ids)
    futures = [client.stub.WaitForInstance.future(
        messages_pb2.WaitForInstanceRequest(instance_id=i, poll_interval_secs=0.1), timeout=120)
        for i in ids]
    wait_for_active_polls(db)
    threading.Event().wait(2.0)
    before, start = transactions(database_url), time.monotonic()
    threading.Event().wait(4.0)
    after, seconds = transactions(database_url), time.monotonic() - start
    assert (after - before) / seconds <= 60, (after - before, seconds)
    assert not any(f.done() for f in futures)
    query_none(db, "INSERT INTO vm_execution_results (vm_id, result) "
                   "SELECT unnest(%s::uuid[]), %s", ids, psycopg2.Binary(VALUE_7))
    for f in futures:
        outcome = python_value_pb2.WorkflowOutcome.FromString(f.result().payload)
        assert outcome.value.primitive_value.int_value == 7


def test_the_client_waits_again_across_a_bridge_restart(start_bridge, database_url, db):
    address = f"127.0.0.1:{free_port()}"
    env = {"TRELVON_DATABASE_URL": database_url, "TRELVON_BRIDGE_GRPC_ADDR": address}
    first = start_bridge(env)
    client = Client(address)
    instance_id = register(client)
    got = {}
    waiting = threading.Thread(
        target=lambda: got.update(value=client.wait_for_instance(instance_id, timeout=60)))
    waiting.start()
    wait_for_active_polls(db)
    first.stop()  # the wait in flight ends with UNAVAILABLE
    start_bridge(env)
    store_outcome(db, instance_id, "result", VALUE_7)
    waiting.join(timeout=60)
    assert got == {"value": 7}
    client.close()


def test_the_client_waits_again_until_its_own_timeout(start_bridge):
    # Nothing listens: every attempt ends with UNAVAILABLE, and the wait ends at its timeout.
    client = Client(f"127.0.0.1:{free_port()}")
    start = time.monotonic()
    error = rpc_error(lambda: client.wait_for_instance(str(uuid.uuid4()), timeout=1.5))
    assert error.code() == grpc.StatusCode.UNAVAILABLE
    assert time.monotonic() - start >= 1.5
    client.close()


# ---- malformed requests, limits, modes, health


METHODS = ["RegisterWorkflow", "RegisterWorkflowBatch", "WaitForInstance", "RegisterSchedule",
           "UpdateScheduleStatus", "DeleteSchedule", "ListSchedules"]


def test_malformed_requests_get_an_error_and_the_bridge_keeps_serving(client, bridge):
    rng = random.Random(19)
    good = {
        "RegisterWorkflow": messages_pb2.RegisterWorkflowRequest(
            registration=registration()).SerializeToString(),
        "RegisterWorkflowBatch": messages_pb2.RegisterWorkflowBatchRequest(
            registration=registration(), count=2).SerializeToString(),
        "WaitForInstance": messages_pb2.WaitForInstanceRequest(
            instance_id=str(uuid.uuid4())).SerializeToString(),
    }
    for method in METHODS:
        body = good.get(method, b"")
        bodies = [bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64))) for _ in range(20)]
        bodies += [body[:n] for n in range(1, len(body), max(1, len(body) // 25))]
        for raw in bodies:
            call = bridge.channel.unary_unary(SERVICE + method)
            try:
                call(raw, timeout=60)
            except grpc.RpcError as e:
                assert e.code() != grpc.StatusCode.UNKNOWN, (method, raw, e)
    stream = bridge.channel.stream_stream(SERVICE + "ExecuteWorkflow")
    for _ in range(5):
        raw = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
        with pytest.raises(grpc.RpcError):
            list(stream(iter([raw]), timeout=60))
    assert health_status(bridge.channel) == 1
    assert client.register_workflow(program_from_source(ADD), "add", "v1")


def test_request_over_the_limit_is_refused_by_grpc(client):
    request = messages_pb2.RegisterWorkflowRequest(registration=registration())
    request.registration.workflow_name = "x" * (LIMIT + 1)
    error = rpc_error(lambda: client.stub.RegisterWorkflow(request, timeout=60))
    assert error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED


def test_health_in_database_mode(bridge):
    assert health_status(bridge.channel) == 1


@pytest.mark.parametrize("value", ["TRUE", "yes", "1", "on", "0.0", "disable"])
def test_memory_mode_refuses_every_stored_method(start_bridge, value):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": value})
    bridge.wait_for_line(r"INFO trelvon_bridge: trelvon bridge starting "
                         r"grpc_addr=127\.0\.0\.1:0 in_memory=true")
    for method in METHODS:
        error = rpc_error(lambda: bridge.channel.unary_unary(SERVICE + method)(b"", timeout=60))
        assert (error.code(), error.details()) == (
            grpc.StatusCode.FAILED_PRECONDITION, "bridge running in memory mode"), method
    assert health_status(bridge.channel) == 1


def test_the_client_names_a_bridge_in_memory(start_bridge):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "true"})
    client = Client(bridge.address, channel=bridge.channel)
    program = program_from_source(ADD)
    calls = [
        ("register_workflow", lambda: client.register_workflow(program, "add", arguments={
            "a": 1, "b": 2})),
        ("register_workflow_batch", lambda: client.register_workflow_batch(
            program, "add", count=2, arguments={"a": 1, "b": 2})),
        ("register_schedule", lambda: client.register_schedule(
            "s", Client.schedule_definition(interval_seconds=60), program, "add",
            arguments={"a": 1, "b": 2})),
        ("list_schedules", client.list_schedules),
        ("delete_schedule", lambda: client.delete_schedule("s")),
        ("wait_for_instance", lambda: client.wait_for_instance(str(uuid.uuid4()), timeout=60)),
    ]
    for name, call in calls:
        with pytest.raises(BridgeInMemory) as refused:
            call()
        assert str(refused.value) == (
            "the bridge runs in memory (TRELVON_BRIDGE_IN_MEMORY): it stores no workflows, runs "
            "or schedules; try the workflow with `run_workflow`, or register it with a bridge "
            "that has TRELVON_DATABASE_URL"), name
        assert refused.value.code() == grpc.StatusCode.FAILED_PRECONDITION, name


@pytest.mark.parametrize("value", ["False", " NO ", "0", ""])
def test_false_texts_start_database_mode(start_bridge, database_url, value):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": value,
                           "TRELVON_DATABASE_URL": database_url})
    bridge.wait_for_line("in_memory=false")


# ---- settings, start-up and what never shows


def run_to_exit(build_dir, env):
    return subprocess.run([os.path.join(build_dir, "bin", "trelvon-bridge")], env=program_env(**env),
                          capture_output=True, text=True, timeout=120)


SECRET_URL = "postgresql://alice:hunter2secret@127.0.0.1:1/privatedb"


@pytest.mark.parametrize("env,first_line", [
    ({}, "Error: error reading TRELVON_DATABASE_URL env var: not set"),
    ({"TRELVON_BRIDGE_GRPC_ADDR": "localhost:1"},
     "Error: error reading TRELVON_BRIDGE_GRPC_ADDR env var: unable to parse: invalid socket "
     "address syntax"),
    ({"TRELVON_BRIDGE_GRPC_ADDR": ""},
     "Error: error reading TRELVON_BRIDGE_GRPC_ADDR env var: unable to parse: invalid socket "
     "address syntax"),
    ({"TRELVON_DATABASE_URL": "not a url"}, "Error: invalid database url"),
    ({"TRELVON_DATABASE_URL": SECRET_URL},
     "Error: cannot connect to the database at host 127.0.0.1, port 1, database privatedb: "
     "connection refused"),
], ids=["url unset", "bad address", "empty address", "bad url", "unreachable database"])
def test_bad_settings_end_the_program(build_dir, env, first_line):
    result = run_to_exit(build_dir, env)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0].startswith(first_line), result.stderr
    for secret in ("hunter2secret", "alice"):
        assert secret not in result.stderr + result.stdout


def test_a_connection_error_names_the_host_but_hides_the_credentials(build_dir):
    result = run_to_exit(build_dir, {"TRELVON_DATABASE_URL": SECRET_URL})
    assert result.returncode == 1
    # Host, port and database are what one needs to tell which server failed; user and password
    # stay hidden.
    assert "at host 127.0.0.1, port 1, database privatedb: connection refused" in result.stderr, \
        result.stderr
    for secret in ("hunter2secret", "alice"):
        assert secret not in result.stderr + result.stdout
    # The report ends with the setting to check, after its source location.
    assert result.stderr.endswith(
        "\n\n" + DATABASE_URL_HINT + "\n"), result.stderr


def test_an_unencoded_at_in_the_password_shows_no_part_of_it(build_dir):
    # libpq reads what follows the first '@' as the host.
    result = run_to_exit(build_dir, {
        "TRELVON_DATABASE_URL": "postgresql://alice:hunter2@retPw7@127.0.0.1:1/privatedb"})
    assert result.returncode == 1
    assert result.stderr.startswith("Error: cannot connect to the database named by the database "
                                    "URL (its address is not shown"), result.stderr
    for secret in ("hunter2", "retPw7", "alice", "privatedb"):
        assert secret not in result.stderr + result.stdout, result.stderr


def test_address_in_use_ends_the_program(start_bridge, build_dir):
    first = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "true"})
    result = run_to_exit(build_dir, {"TRELVON_BRIDGE_IN_MEMORY": "true",
                                     "TRELVON_BRIDGE_GRPC_ADDR": first.address})
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == "Error: bridge server exited"
    # The causes name the address, the setting it comes from and the system's reason.
    assert re.search(r"\n +0: unable to serve gRPC on " + re.escape(first.address) +
                     r" \(the address set by TRELVON_BRIDGE_GRPC_ADDR\)\n +1: Address already "
                     r"in use\n", result.stderr), result.stderr


@pytest.fixture
def empty_database_url():
    """URL of a new database without any schema, dropped after the test."""
    admin = psycopg2.connect(os.environ["TRELVON_TEST_PG_URL"] + "/postgres")
    admin.autocommit = True
    name = "e_" + uuid.uuid4().hex[:16]
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}" TEMPLATE template0')
    try:
        yield f"{os.environ['TRELVON_TEST_PG_URL']}/{name}"
    finally:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


@pytest.mark.parametrize("value,reason", [
    ("0", "number would be zero for non-zero type"),
    ("many", "invalid digit found in string"),
    ("4294967296", "4294967296 is more than the largest it takes, 4294967295"),
])
def test_a_bad_setting_ends_the_program_before_the_schema_is_touched(build_dir,
                                                                     empty_database_url, value,
                                                                     reason):
    result = run_to_exit(build_dir, {"TRELVON_DATABASE_URL": empty_database_url,
                                     "TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS": value})
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        "Error: error reading TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS env var: unable to parse: "
        + reason), result.stderr
    conn = psycopg2.connect(empty_database_url)
    try:
        assert query(conn, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") == [(0,)]
    finally:
        conn.close()


def test_migrated_database_starts_and_a_newer_or_modified_one_does_not(build_dir, database_url,
                                                                       db):
    # The template is migrated already: nothing to apply, the bridge serves.
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url})
    try:
        bridge.serving()
        assert not any("migration applied" in line for line in bridge.lines)
    finally:
        bridge.stop()
    # A newer build migrated further: an older program refuses to start and names both.
    (known,), = query(db, "SELECT max(version) FROM _schema_migrations")
    query_none(db, "INSERT INTO _schema_migrations (version, description, success, checksum, "
                   "execution_time) VALUES (%s, 'later', true, '\\x00'::bytea, 1)", known + 1)
    result = run_to_exit(build_dir, {"TRELVON_DATABASE_URL": database_url})
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        f"Error: migration {known + 1} is the database's newest, but the newest this program "
        f"knows is {known}: this database was migrated by a newer build")
    query_none(db, "DELETE FROM _schema_migrations WHERE version = %s", known + 1)
    query_none(db, "UPDATE _schema_migrations SET checksum = '\\x00'::bytea WHERE version = 3")
    result = run_to_exit(build_dir, {"TRELVON_DATABASE_URL": database_url})
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == \
        "Error: migration 3 was previously applied but has been modified"


def test_database_errors_never_show_the_url(client, bridge, database_url):
    name = database_url.rsplit("/", 1)[1]
    admin = psycopg2.connect(os.environ["TRELVON_TEST_PG_URL"] + "/postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'DROP DATABASE "{name}" WITH (FORCE)')
    admin.close()
    texts = []
    for call in (lambda: client.register_workflow(program_from_source(ADD), "add", "v1"),
                 lambda: client.register_workflow_batch(program_from_source(ADD), "add", "v1",
                                                        count=3),
                 lambda: client.wait_for_instance(str(uuid.uuid4()), timeout=60)):
        # A pooled connection the drop ended is met first, as an unanswered statement
        # (UNAVAILABLE); each such connection is met once, and then the missing database answers.
        for _ in range(64):
            error = rpc_error(call)
            texts.append(error.details())
            if error.code() != grpc.StatusCode.UNAVAILABLE:
                break
        assert error.code() == grpc.StatusCode.INTERNAL
    everything = "\n".join(texts + bridge.lines)
    # The database's name only as the address of a failed connection shows it; the URL never.
    assert f"database {name}: the database does not exist" in everything, everything
    assert database_url not in everything
    assert name not in everything.replace(f"database {name}: ", ""), everything
    assert bridge.alive()


def test_log_lines_of_the_bridge(start_bridge):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "1"})
    line = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +[A-Z]+ [a-z_:]+: .+$")
    for text in bridge.lines:
        assert line.match(text), text


def test_bad_log_filter_prints_one_notice(start_bridge):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "1", "TRELVON_LOG": "   "})
    bridge.stop()
    assert bridge.stderr.startswith(
        "Ignoring `TRELVON_LOG`: error reading TRELVON_LOG env var: ")
    assert bridge.stderr.count("\n") == 1


EVERY_CONSTRUCT = """
def main(xs, limit):
    total = 0
    a, b = parallel(t.fetch(x=1), helper(n=2))
    parallel(t.fetch(x=1), mod.work(y=2))
    ys = [t.fetch(x=v) for v in xs]
    [t.notify(v=v) for v in xs]
    sleep(1)
    for i, x in enumerate(xs):
        if i == 0:
            continue
        elif i > limit and x or not x:
            break
        else:
            total = total + x * 2 - 1
    while total < 100:
        total = total + len(xs)
    try:
        z = t.risky(n=total, _policies=[retry(3, on=["ValueError"], backoff=1), timeout(5)])
    except (ValueError, KeyError) as e:
        z = -1
    except:
        z = None
    flags = [total % 3 == 0, total // 2 != 1, total / 2 >= 1, 3 in xs, 4 not in xs]
    return {"total": total, "first": ys[0], "z": z, "flags": flags, "a": a, "b": b}

def helper(n):
    return n + 1
"""


def test_every_construct_of_the_client_compiles(client, db):
    version_id, instance_id = client.register_workflow(
        program_from_source(EVERY_CONSTRUCT), "every", "v1", arguments={"xs": [1, 2], "limit": 3})
    assert executables(db) == [(version_id, "every", "v1")]
    assert instance_count(db) == (1, 1)


@pytest.mark.parametrize("sig,line", [(signal.SIGTERM, "termination requested; shutting down"),
                                      (signal.SIGINT, "Ctrl+C received; shutting down")],
                         ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_ends_the_bridge_with_status_0(bridge, client, sig, line):
    """Also with a call in flight that would wait for ever (no node runs the instance): the
    stop cancels it after its grace. (The call is made on the stub: the client's own wait would
    call again on UNAVAILABLE until its timeout.)"""
    _, instance = client.register_workflow(program_from_source(ADD), "add",
                                           arguments={"a": 1, "b": 2})
    request = messages_pb2.WaitForInstanceRequest(instance_id=instance, poll_interval_secs=0.1)
    waiting = threading.Thread(target=lambda: pytest.raises(grpc.RpcError,
                                                            client.stub.WaitForInstance, request),
                               daemon=True)
    waiting.start()
    bridge.wait_for_line(r"trelvon bridge starting")
    bridge.process.send_signal(sig)
    assert bridge.process.wait(timeout=30) == 0, bridge.stderr
    waiting.join(timeout=10)
    assert not waiting.is_alive()
    assert line in bridge.log(), bridge.log()
