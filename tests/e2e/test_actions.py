"""What an action receives and what a workflow hears when an action is missing, through the real
programs: a node with its trelvon-worker processes (registered runs) and the bridge's in-memory
runs, whose actions are the client's local functions."""
import os
import re

import psycopg2
import pytest

from bridge_process import Bridge
from node_process import ROOT, Node
from polling import wait_until
from trelvon.client import Client, WorkflowError, program_from_source

# A user module: what each action receives, as text, so that None and a default differ.
NONE_ACTIONS = """
def greet(name):
    return "hello " + repr(name)


def fetch(limit=100):
    return limit


def _private_helper():
    return "private"


from os import getcwd
"""

PASS_NONE = """
def pass_none(given):
    a = none_actions.greet(name=None)
    b = none_actions.fetch(limit=given)
    c = none_actions.fetch(limit=[None])
    return [a, b, c]
"""

# A None in any position reaches the action as None: never dropped, never the action's default.
RECEIVED = ["hello None", None, [None]]


@pytest.fixture
def modules_dir(tmp_path):
    (tmp_path / "none_actions.py").write_text(NONE_ACTIONS)
    return tmp_path


@pytest.fixture
def programs(build_dir, database_url, modules_dir):
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_USER_MODULE": "none_actions,shop_actions",
        "PYTHONPATH": os.pathsep.join([str(modules_dir), os.path.join(ROOT, "examples"),
                                       os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")]),
    })
    try:
        node.ready()
        yield bridge, node
    finally:
        node.stop()
        bridge.stop()


def test_a_none_argument_arrives_as_none_registered(programs):
    bridge, _ = programs
    client = Client(bridge.address, channel=bridge.channel)
    _, run = client.register_workflow(program_from_source(PASS_NONE), "pass_none",
                                      arguments={"given": None})
    assert client.wait_for_instance(run, timeout=60) == RECEIVED


def test_a_none_argument_arrives_as_none_in_memory(build_dir, modules_dir, monkeypatch):
    monkeypatch.syspath_prepend(str(modules_dir))
    import none_actions
    bridge = Bridge(build_dir, {"TRELVON_BRIDGE_IN_MEMORY": "true"}).serving()
    try:
        client = Client(bridge.address, channel=bridge.channel)
        actions = {"none_actions.greet": none_actions.greet,
                   "none_actions.fetch": none_actions.fetch}
        assert client.run_workflow(program_from_source(PASS_NONE), {"given": None},
                                   actions=actions, timeout=60) == RECEIVED
    finally:
        bridge.stop()


RULE = ("an action is a plain or `async def` function that a user module defines itself, under "
        "a name that does not start with `_` (not a name imported from elsewhere, a class or "
        "another callable)")
LOADS = ("node {node} loads the user modules none_actions, shop_actions (TRELVON_USER_MODULE)")

NOT_FOUND = [
    # (name, the call, the ActionNotFoundError's text: "{node}" is the node's id)
    ("a misspelled name", "none_actions.gret(name=key)",
     f"action none_actions.gret not found: {RULE}; the nearest actions of none_actions: greet; "
     f"{LOADS}"),
    ("a private helper", "none_actions._private_helper()",
     f"action none_actions._private_helper not found: {RULE}; no action of none_actions is near "
     f"that name; its actions: greet, fetch; {LOADS}"),
    ("an imported name", "none_actions.getcwd()",
     f"action none_actions.getcwd not found: {RULE}; no action of none_actions is near that "
     f"name; its actions: greet, fetch; {LOADS}"),
    ("a module the node does not load", "my_actions.greet(name=key)",
     f"action my_actions.greet not found: module my_actions is not one of the worker's user "
     f"modules; {LOADS}"),
]


@pytest.mark.parametrize("name,call,text", NOT_FOUND, ids=[c[0] for c in NOT_FOUND])
def test_a_missing_action_is_named_with_the_rule_its_nearest_actions_and_the_node(
        programs, name, call, text):
    bridge, node = programs
    node_id = re.search(r"starting worker infrastructure node_id=(\S+)", node.log()).group(1)
    client = Client(bridge.address, channel=bridge.channel)
    _, run = client.register_workflow(
        program_from_source(f"def call(key):\n    return {call}\n"), "call",
        arguments={"key": "tea"})
    with pytest.raises(WorkflowError) as failed:
        client.wait_for_instance(run, timeout=60)
    assert (failed.value.type_id, failed.value.details) == (
        "ActionNotFoundError", text.format(node=node_id))


def node_with(build_dir, database_url, modules_dir, user_modules):
    return Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_USER_MODULE": user_modules,
        "TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS": "100",
        "TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS": "50",
        "PYTHONPATH": os.pathsep.join([str(modules_dir), os.path.join(ROOT, "examples"),
                                       os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")]),
    })


def node_id_of(node):
    return re.search(r"starting worker infrastructure node_id=(\S+)", node.log()).group(1)


SECOND_NODES = [
    # (name, the second node's TRELVON_USER_MODULE, whether it warns)
    ("the same modules in another order", "none_actions, shop_actions", False),
    ("another module besides", "shop_actions,none_actions,slow_actions", True),
]


@pytest.mark.parametrize("name,user_modules,warns", SECOND_NODES,
                         ids=[c[0] for c in SECOND_NODES])
def test_a_node_beside_a_live_node_with_other_modules_says_so_at_start(
        build_dir, database_url, modules_dir, name, user_modules, warns):
    (modules_dir / "slow_actions.py").write_text("def nap():\n    return 1\n")
    first = node_with(build_dir, database_url, modules_dir, "shop_actions,none_actions")
    second = None
    try:
        first.ready()
        first_id = node_id_of(first)

        def sampled():
            with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
                cur.execute("SELECT count(*) FROM observability.essential_metrics_node_samples "
                            "WHERE node_id = %s", (first_id,))
                return cur.fetchone()[0] > 0
        wait_until(sampled, 60, "a sample of the first node")
        second = node_with(build_dir, database_url, modules_dir, user_modules).ready()
        warning = re.compile(
            r" WARN trelvon_node: another live node loads other action modules; an action that "
            r"only some nodes load fails with ActionNotFoundError on the others: give every node "
            r"the same TRELVON_USER_MODULE and PYTHONPATH node_id=" + node_id_of(second) +
            r" user_modules=shop_actions, none_actions, slow_actions other_node_id=" + first_id +
            r" other_user_modules=shop_actions, none_actions$", re.M)
        assert bool(warning.search(second.log())) == warns, second.log()
        assert "other action modules" not in first.log()
    finally:
        if second is not None:
            second.stop()
        first.stop()
