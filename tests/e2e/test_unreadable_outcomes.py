"""An outcome no client could read, by its size or by its nesting: refused by name the same way
in a bridge's memory and on a node (the same deepest outcome read on both), never stored as a
success, and shown by the state API, the timeline and so the console as the failure that was
stored, with its words. The real node, bridge and PostgreSQL."""
import json
import re
import urllib.request

import grpc
import psycopg2
import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from test_run_bounds import ADDRESS_SPACE, DOUBLED, NODE_ADDRESS_SPACE, OUTCOME_OVER, peak_rss
from trelvon.client import Client, WorkflowError, program_from_source

NESTED = """
def wf(n, dicts):
    x = []
    for i in range(n):
        if dicts:
            x = {"k": x}
        else:
            x = [x]
    return x
"""
TOO_DEEP = ("the workflow's result is nested too deeply to be sent to a client (more than 100 "
            "protobuf message levels)")
# (shape, dicts, the most wraps a client reads): a client decodes 100 message levels below the
# WorkflowOutcome; the empty list inside is two (its Value and its ListValue), each list around
# it two more, each dict three (Value, DictValue, DictEntry). So 49 lists around it (level 100)
# and 32 dicts (level 98) are read, one more of either is not.
BOUNDARY = [("lists", False, 49), ("dicts", True, 32)]


def nested(n, dicts):
    x = []
    for _ in range(n):
        x = {"k": x} if dicts else [x]
    return x


@pytest.fixture
def memory_client(build_dir):
    bridge = Bridge(build_dir, {"TRELVON_BRIDGE_IN_MEMORY": "true"},
                    address_space=ADDRESS_SPACE).serving()
    yield Client(bridge.address, channel=bridge.channel)
    bridge.stop()


@pytest.fixture
def node_and_client(build_dir, database_url):
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_HTTP_ENABLED": "true",
        "TRELVON_HTTP_ADDR": "127.0.0.1:0",
        "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS": "50"},
        address_space=NODE_ADDRESS_SPACE)
    try:
        node.ready()
        addr = re.search(r"http server started .*addr=(\S+)", node.wait_for_line(
            r"http server started .*task_name=main http server")).group(1)
        yield node, Client(bridge.address, channel=bridge.channel), f"http://{addr}/api"
    finally:
        node.stop()
        bridge.stop()


def get_json(url):
    with urllib.request.urlopen(urllib.request.Request(
            url, headers={"Accept": "application/json"}), timeout=10) as r:
        return json.loads(r.read())


@pytest.mark.parametrize("shape,dicts,deepest", BOUNDARY, ids=[b[0] for b in BOUNDARY])
def test_the_deepest_outcome_read_is_the_same_in_memory_and_on_a_node(
        memory_client, node_and_client, shape, dicts, deepest):
    node, client, _ = node_and_client
    program = program_from_source(NESTED)
    # In memory: the deepest is the run's value; one more ends the run at the bound, by name.
    assert memory_client.run_workflow(program, {"n": deepest, "dicts": dicts},
                                      timeout=60) == nested(deepest, dicts)
    with pytest.raises(grpc.RpcError) as refused:
        memory_client.run_workflow(program, {"n": deepest + 1, "dicts": dicts}, timeout=60)
    assert refused.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED, refused.value
    assert refused.value.details() == TOO_DEEP
    # On a node: the same depth is read, and one more is the run's stored failure, in the same
    # words.
    _, read = client.register_workflow(program, "wf", shape, {"n": deepest, "dicts": dicts})
    _, deeper = client.register_workflow(program, "wf", shape, {"n": deepest + 1,
                                                               "dicts": dicts})
    assert client.wait_for_instance(read, timeout=60) == nested(deepest, dicts)
    with pytest.raises(WorkflowError) as info:
        client.wait_for_instance(deeper, timeout=60)
    assert (info.value.type_id, info.value.details) == ("ResourceLimitError", TOO_DEEP)
    errors = [line for line in node.lines if " ERROR " in line]
    assert errors == [], errors
    print(f"{shape}: {deepest} read, {deepest + 1} refused; node peak RSS "
          f"{peak_rss(node.process) >> 20} MiB")


REFUSED = [
    # (name, source, arguments, the words of the error)
    ("over the message", DOUBLED, {"n": 21}, OUTCOME_OVER),
    ("60 nested lists", NESTED, {"n": 59, "dicts": False}, "^" + re.escape(TOO_DEEP) + "$"),
]


@pytest.mark.parametrize("name,source,arguments,words", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_outcome_is_stored_and_shown_as_the_runs_failure(
        node_and_client, database_url, name, source, arguments, words):
    node, client, api = node_and_client
    cases = [(name, source, arguments, words),
             ("readable", NESTED, {"n": 3, "dicts": False}, None)]
    runs = [(name, words, client.register_workflow(program_from_source(source), "wf", name,
                                                   arguments)[1])
            for name, source, arguments, words in cases]
    shown = {}
    for name, words, instance in runs:
        if words is None:
            assert client.wait_for_instance(instance, timeout=60) == [[[[]]]]
            continue
        with pytest.raises(WorkflowError) as info:
            client.wait_for_instance(instance, timeout=60)
        assert info.value.type_id == "ResourceLimitError", (name, info.value)
        assert re.search(words, info.value.details), (name, info.value.details)
        shown[instance] = info.value.details
    # What is stored is the error, never a value: no row holds a result a client cannot read.
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        cur.execute("SELECT vm_id::text, result IS NOT NULL, octet_length(error) "
                    "FROM vm_execution_results")
        rows = {vm: (has_result, error) for vm, has_result, error in cur.fetchall()}
    for name, words, instance in runs:
        has_result, error = rows[instance]
        assert has_result == (words is None), (name, rows[instance])
        if words is not None:
            assert error < 1024, (name, error)

    # The instance state (one instance, and the list the console shows) and the timeline say the
    # same: the refused runs ended with the unhandled exception, its type and its words; no
    # event of theirs says they completed.
    def state(instance):
        return (get_json(f"{api}/observability-state/instances/{instance}")["outcome"] or {}).get(
            "kind")

    for name, words, instance in runs:
        kind = "complete" if words is None else "unhandled_exception"
        wait_until(lambda: state(instance) == kind, timeout=30,
                   what=f"the state of the run {name}")
    listed = get_json(f"{api}/observability-state/instances?from=2000-01-01T00:00:00Z"
                      f"&to=2100-01-01T00:00:00Z&limit=100")
    kinds = {i["vm_id"]: (i["outcome"] or {}).get("kind") for i in listed["items"]}
    for name, words, instance in runs:
        assert kinds[instance] == ("complete" if words is None else "unhandled_exception"), name
    for instance, details in shown.items():
        events = get_json(f"{api}/observability-events/vms/{instance}/timeline?limit=500")
        effects = [e["payload"]["observation"]["effect"] for e in events["items"]
                   if e["payload"]["observation"].get("kind") == "effect_emitted"]
        assert [e["kind"] for e in effects] == ["unhandled_exception"], effects
        assert effects[0]["exception_type"] == "ResourceLimitError"
        assert effects[0]["exception_message"] == details
    errors = [line for line in node.lines if " ERROR " in line]
    assert errors == [], errors
    print(f"refused outcomes shown as stored; node peak RSS {peak_rss(node.process) >> 20} MiB")
