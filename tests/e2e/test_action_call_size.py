"""An action call larger than the 26,214,400-byte message that would carry it: on a node beside
running neighbours, and in memory. The call fails alone inside its workflow, as a "ValueError"
naming its size and the limit (caught like any action's failure); nothing is sent, the worker
goes on and its other actions end right. The real node, bridge, worker and PostgreSQL.

The values: a 26 MiB string (under the 32 MiB string bound) and `v = [v, v]` 21 times (2^21
texts of 8 bytes, 184 MB expanded, under the state bound; about 38.8 MB once encoded), also
given four times to one call."""
import os
import re
import textwrap

import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from test_run_bounds import ADDRESS_SPACE, PEAK_RSS, peak_rss
from trelvon.client import Client, WorkflowError, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ACTIONS = textwrap.dedent('''
    import os, time

    def slow(directory, tag, seconds):
        # Says it began (a file named `tag` in `directory`), then takes `seconds`.
        open(os.path.join(directory, tag), "w").close()
        time.sleep(seconds)
        return [tag, os.getpid()]

    def take(a, b=None, c=None, d=None):
        return "taken"

    def pid():
        return os.getpid()
''')

NEIGHBOUR = """
def main(directory, tag):
    return call_size_actions.slow(directory=directory, tag=tag, seconds=5)
"""

# The value of `shape`, given to `take` `count` times (1 or 4); caught, or left to end the run.
HELPERS = """
def value(shape):
    v = 'abcdefgh'
    if shape == "text":
        while len(v) < 2097152:
            v = v + v
        two = v
        while len(v) < 8388608:
            v = v + v
        return v + v + v + two
    i = 0
    while i < 21:
        v = [v, v]
        i = i + 1
    return v

def call(v, count):
    if count == 4:
        return call_size_actions.take(a=v, b=v, c=v, d=v)
    return call_size_actions.take(a=v)
"""
CAUGHT = """
def caught(shape, count):
    v = value(shape=shape)
    try:
        taken = call(v=v, count=count)
    except ValueError:
        taken = "caught"
    return [taken, call_size_actions.pid()]
""" + HELPERS
BARE = """
def bare(shape, count):
    v = value(shape=shape)
    return call(v=v, count=count)
""" + HELPERS

WORDS = r"^action call take is (\d+) bytes once encoded, over the 26214400-byte message limit of {}$"

SHAPES = [("text", 1), ("doubled", 1), ("doubled", 4)]
SHAPE_IDS = [f"{shape}-x{count}" for shape, count in SHAPES]


def assert_named(error, receiver):
    assert error.type_id == "ValueError", error
    match = re.match(WORDS.format(receiver), error.details)
    assert match, error.details
    assert int(match.group(1)) > 26214400


@pytest.fixture
def node_and_client(build_dir, database_url, tmp_path):
    (tmp_path / "call_size_actions.py").write_text(ACTIONS)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_USER_MODULE": "call_size_actions",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])},
                address_space=ADDRESS_SPACE)
    try:
        yield node.ready(), Client(bridge.address, channel=bridge.channel)
    finally:
        node.stop()
        bridge.stop()


@pytest.mark.parametrize("shape,count", SHAPES, ids=SHAPE_IDS)
def test_an_oversized_call_fails_alone_beside_running_neighbours(node_and_client, tmp_path,
                                                                  shape, count):
    node, client = node_and_client
    began = tmp_path / "began"
    began.mkdir()
    neighbours = []
    for n in range(3):
        _, instance = client.register_workflow(program_from_source(NEIGHBOUR), "main",
                                               arguments={"directory": str(began),
                                                          "tag": f"n{n}"})
        neighbours.append(instance)
    # All three run in the one worker before the oversized calls are made.
    wait_until(lambda: len(os.listdir(began)) == 3, what="the neighbours' actions to begin")

    arguments = {"shape": shape, "count": count}
    _, caught = client.register_workflow(program_from_source(CAUGHT), "caught",
                                         arguments=arguments)
    _, bare = client.register_workflow(program_from_source(BARE), "bare", arguments=arguments)
    with pytest.raises(WorkflowError) as error:
        client.wait_for_instance(bare, timeout=60)
    assert_named(error.value, "a worker")
    taken, worker = client.wait_for_instance(caught, timeout=60)
    assert taken == "caught"
    # The neighbours end right, in the same worker: it was neither ended nor replaced.
    for n, instance in enumerate(neighbours):
        assert client.wait_for_instance(instance, timeout=60) == [f"n{n}", worker]
    log = node.log()
    for line in ("worker ended unexpectedly", "worker bridge call failed", "ActionExecutionLost"):
        assert line not in log, line
    print(f"{shape} x{count}: node peak RSS {peak_rss(node.process) >> 20} MiB")


@pytest.fixture
def memory_bridge(build_dir):
    bridge = Bridge(build_dir, {"TRELVON_BRIDGE_IN_MEMORY": "true"},
                    address_space=ADDRESS_SPACE).serving()
    yield bridge
    bridge.stop()


@pytest.mark.parametrize("shape,count", SHAPES, ids=SHAPE_IDS)
def test_an_oversized_call_fails_alone_in_memory(memory_bridge, shape, count):
    client = Client(memory_bridge.address, channel=memory_bridge.channel)
    actions = {"take": lambda **kwargs: "taken", "pid": lambda: 7}
    arguments = {"shape": shape, "count": count}
    assert client.run_workflow(program_from_source(CAUGHT), arguments, actions=actions,
                               timeout=60) == ["caught", 7]
    with pytest.raises(WorkflowError) as error:
        client.run_workflow(program_from_source(BARE), arguments, actions=actions, timeout=60)
    assert_named(error.value, "the client")
    peak = peak_rss(memory_bridge.process)
    print(f"{shape} x{count}: bridge peak RSS {peak >> 20} MiB")
    assert peak < PEAK_RSS
