"""An action call larger than the 26,214,400-byte message that would carry it: on a node beside
running neighbours, and in memory. The call fails alone inside its workflow, as a "ValueError"
naming its size and the limit (caught like any action's failure); nothing is sent, the worker
goes on and its other actions end right. The real node, bridge, worker and PostgreSQL.

The values: a 26 MiB string (under the 32 MiB string bound) and `v = [v, v]` 21 times (2^21
texts of 8 bytes, 184 MB expanded, under the state bound; about 38.8 MB once encoded), also
given four times to one call."""
import os
import re
import signal
import textwrap
import time

import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from test_run_bounds import ADDRESS_SPACE, PEAK_RSS, peak_rss
from trelvon.client import Client, WorkflowError, program_from_source
from trelvon.proto import messages_pb2, python_value_pb2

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

    def take_all(**arguments):
        return len(arguments)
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


# ---- refusing a call costs what its distinct payloads hold

# One call of 1,024 arguments, each the same `v = [v, v]` 21 times: 184 MB apiece written out,
# 21 payloads in all. Its checks follow each shared payload once, so it is refused in a fraction
# of a second (before: each argument's 2^21 leaves walked, 55 to 124 s on a node, whose stop it
# held for its whole grace, and about two minutes in memory); each wait gives it 30 s.
MANY = 1024
SHARED_ARGUMENTS = """
def many():
    v = 'abcdefgh'
    i = 0
    while i < 21:
        v = [v, v]
        i = i + 1
    try:
        taken = call_size_actions.take_all({})
    except ValueError as e:
        taken = e
    return [taken, call_size_actions.pid()]
""".format(", ".join(f"a{k}=v" for k in range(MANY)))
TAKE_ALL_WORDS = (r"^action call take_all is (\d+) bytes once encoded, over the 26214400-byte "
                  r"message limit of {}$")


def assert_refused_by_size(taken, receiver):
    assert isinstance(taken, WorkflowError), taken
    assert taken.type_id == "ValueError", taken
    match = re.match(TAKE_ALL_WORDS.format(receiver), taken.details)
    assert match, taken.details
    assert int(match.group(1)) > MANY * 38_000_000


def test_a_call_of_many_shared_arguments_is_refused_at_once_on_a_node(node_and_client):
    node, client = node_and_client
    program = program_from_source(SHARED_ARGUMENTS)
    started = time.monotonic()
    _, refused = client.register_workflow(program, "many")
    taken, worker = client.wait_for_instance(refused, timeout=30)
    elapsed = time.monotonic() - started
    assert_refused_by_size(taken, "a worker")
    assert isinstance(worker, int)
    print(f"{MANY} shared arguments refused after {elapsed:.2f} s on a node, node peak RSS "
          f"{peak_rss(node.process) >> 20} MiB")
    # A stop while another such call is made ends as any stop does.
    client.register_workflow(program, "many")
    stopping = time.monotonic()
    node.signal(signal.SIGTERM)
    assert node.wait(timeout=60) == 0
    print(f"stopped in {time.monotonic() - stopping:.2f} s")


def test_a_call_of_many_shared_arguments_is_refused_at_once_in_memory(memory_bridge):
    client = Client(memory_bridge.address, channel=memory_bridge.channel)
    actions = {"take_all": lambda **kwargs: len(kwargs), "pid": lambda: 7}
    started = time.monotonic()
    taken, pid = client.run_workflow(program_from_source(SHARED_ARGUMENTS), actions=actions,
                                     timeout=30)
    elapsed = time.monotonic() - started
    assert_refused_by_size(taken, "the client")
    assert pid == 7
    print(f"{MANY} shared arguments refused after {elapsed:.2f} s in memory, bridge peak RSS "
          f"{peak_rss(memory_bridge.process) >> 20} MiB")


# ---- in memory, a result over the message fails its action alone

LIMIT = 26214400
RESULT = """
def result(n):
    try:
        r = call_size_actions.text(n=n)
        r = len(r)
    except ResultEncodingError as e:
        r = e
    return [r, call_size_actions.pid()]
"""


def result_request_bytes(n):
    """The request that answers a dispatch (16 bytes of metadata) with a text of `n` bytes."""
    outcome = python_value_pb2.ActionOutcome()
    outcome.value.primitive_value.string_value = "x" * n
    return messages_pb2.WorkflowStreamRequest(action_result=messages_pb2.ActionResult(
        metadata=bytes(16), payload=outcome.SerializeToString())).ByteSize()


def test_a_result_over_the_message_fails_its_action_alone_in_memory(memory_bridge):
    # Near the limit one more byte of text is one more byte of the request.
    near = LIMIT - 100
    at_limit = near + LIMIT - result_request_bytes(near)
    assert result_request_bytes(at_limit) == LIMIT
    client = Client(memory_bridge.address, channel=memory_bridge.channel)
    actions = {"call_size_actions.text": lambda n: "x" * n, "call_size_actions.pid": lambda: 7}
    program = program_from_source(RESULT)
    assert client.run_workflow(program, {"n": at_limit}, actions=actions,
                               timeout=60) == [at_limit, 7]
    # One byte more: the action fails alone, caught by the workflow, and the run goes on.
    caught, pid = client.run_workflow(program, {"n": at_limit + 1}, actions=actions, timeout=60)
    assert isinstance(caught, WorkflowError), caught
    assert (caught.type_id, caught.details) == (
        "ResultEncodingError",
        f"the result of action call_size_actions.text is {LIMIT + 1} bytes once encoded, over "
        f"the {LIMIT}-byte message limit of the bridge")
    assert pid == 7
    peak = peak_rss(memory_bridge.process)
    print(f"a result one byte over the message in memory: caught; bridge peak RSS {peak >> 20} MiB")
