"""The trelvon-worker program against a stand-in worker bridge (a grpcio server in the test).

Each test starts the real program (python/bin/trelvon-worker) as a child process, plays the
node's side of the Attach stream, and checks what the node relies on: the WorkerHello first,
an Ack before each ActionResult, the outcome of every action (values, raised exceptions,
unknown actions, undecodable arguments), the metadata echoed, several actions at once, and a
clean exit on SIGTERM.
"""

import concurrent.futures
import os
import pathlib
import queue
import signal
import subprocess
import textwrap

import grpc
import pytest

from trelvon.proto import messages_pb2 as m
from trelvon.proto import python_value_pb2 as pv
from trelvon import worker as w

HERE = pathlib.Path(__file__).resolve().parent
LAUNCHER = HERE.parent / "bin" / "trelvon-worker"
TIMEOUT = 30

ACTIONS = textwrap.dedent('''
    import asyncio, os, threading
    barrier = threading.Barrier(3)

    def add(a, b):
        return a + b

    async def async_add(a, b):
        await asyncio.sleep(0)
        return a + b

    def boom(message):
        raise KeyError(message)

    def together():
        # Passes only when three actions run at the same time.
        barrier.wait(timeout=20)
        return os.getpid()

    def unencodable():
        return object()

    def undecodable_name():
        # A file name that is not UTF-8, as os.fsdecode gives it.
        return os.fsdecode(b"report-\\xff.txt")

    def undecodable_error():
        raise FileNotFoundError(os.fsdecode(b"report-\\xff.txt"))

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def unprintable_error():
        raise Unprintable()

    gate = threading.Event()

    def hold():
        # Keeps its thread until release() runs (True) or 20 seconds pass (False).
        return gate.wait(timeout=20)

    async def release():
        # Runs on the worker's loop, not on an action thread.
        gate.set()
''')


class Bridge:
    """The node's side of one worker's Attach stream."""

    def __init__(self, refuse=None):
        self.refuse = refuse
        self.inbound = queue.Queue()   # envelopes from the worker
        self.outbound = queue.Queue()  # envelopes to the worker (None ends the stream)
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4))
        handler = grpc.stream_stream_rpc_method_handler(
            self.attach, request_deserializer=m.Envelope.FromString,
            response_serializer=m.Envelope.SerializeToString)
        self.server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(
            "trelvon.messages.WorkerBridge", {"Attach": handler})])
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def attach(self, requests, context):
        if self.refuse:
            context.abort(grpc.StatusCode.NOT_FOUND, self.refuse)

        def pump():
            try:
                for env in requests:
                    self.inbound.put(env)
            except grpc.RpcError:
                pass
            finally:
                self.inbound.put(None)
        concurrent.futures.ThreadPoolExecutor(max_workers=1).submit(pump)
        while True:
            env = self.outbound.get()
            if env is None:
                return
            yield env

    def next(self):
        return self.inbound.get(timeout=TIMEOUT)

    def dispatch(self, delivery_id, action, metadata=b"", **kwargs):
        args = pv.ActionArguments()
        for key, value in kwargs.items():
            args.arguments.add(key=key, value=w.encode_value(value))
        d = m.ActionDispatch(module_name="worker_test_actions", action_name=action,
                             metadata=metadata, arguments=args.SerializeToString())
        self.outbound.put(m.Envelope(delivery_id=delivery_id, kind=m.MESSAGE_KIND_ACTION_DISPATCH,
                                     payload=d.SerializeToString()))

    def stop(self):
        self.outbound.put(None)
        self.server.stop(0)


@pytest.fixture
def actions_dir(tmp_path):
    (tmp_path / "worker_test_actions.py").write_text(ACTIONS)
    return tmp_path


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.stop()


def start_worker(bridge, actions_dir, worker_id=4294967297, concurrency=4, env=None):
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([str(actions_dir), os.environ.get("PYTHONPATH", "")])
    environment["TRELVON_CONCURRENT_PER_WORKER"] = str(concurrency)
    environment.update(env or {})
    return subprocess.Popen(
        [str(LAUNCHER), "--bridge", f"127.0.0.1:{bridge.port}", "--worker-id", str(worker_id),
         "--user-module", "worker_test_actions"], env=environment)


def outcome_of(env):
    result = m.ActionResult.FromString(env.payload)
    return result, pv.ActionOutcome.FromString(result.payload)


def results_after_acks(bridge, count):
    """Reads until `count` results came, each after its own Ack; {delivery_id: outcome_of}."""
    acked, results = set(), {}
    while len(results) < count:
        env = bridge.next()
        if env.kind == m.MESSAGE_KIND_ACK:
            acked.add(m.Ack.FromString(env.payload).acked_delivery_id)
        elif env.kind == m.MESSAGE_KIND_ACTION_RESULT:
            assert env.delivery_id in acked, "a result came before its Ack"
            results[env.delivery_id] = outcome_of(env)
    return results


def test_hello_first_then_ack_before_each_result(bridge, actions_dir):
    worker = start_worker(bridge, actions_dir)
    try:
        first = bridge.next()
        assert first.kind == m.MESSAGE_KIND_WORKER_HELLO
        assert m.WorkerHello.FromString(first.payload).worker_id == 4294967297

        bridge.dispatch(1, "add", metadata=b"meta-1", a=2, b=3)
        bridge.dispatch(2, "async_add", metadata=b"meta-2", a=[1], b=[2])
        bridge.dispatch(3, "boom", message="gone")
        bridge.dispatch(4, "nope")
        bad = m.ActionDispatch(module_name="worker_test_actions", action_name="add",
                               arguments=b"\x0a\x05\x0a")
        bridge.outbound.put(m.Envelope(delivery_id=5, kind=m.MESSAGE_KIND_ACTION_DISPATCH,
                                       payload=bad.SerializeToString()))
        bridge.dispatch(6, "unencodable")
        bridge.dispatch(7, "add", a=2**62, b=2**62)
        bridge.dispatch(8, "async_add", a=1)
        bridge.dispatch(9, "undecodable_name")
        bridge.dispatch(10, "undecodable_error")
        bridge.dispatch(11, "unprintable_error")

        results = results_after_acks(bridge, 11)

        result, outcome = results[1]
        assert outcome.value.primitive_value.int_value == 5
        assert result.metadata == b"meta-1"
        assert 0 < result.worker_start_ns <= result.worker_end_ns
        assert [v.primitive_value.int_value for v in results[2][1].value.list_value.items] == [1, 2]
        assert results[2][0].metadata == b"meta-2"
        expected_failures = {
            3: ("KeyError", "'gone'"),
            4: ("ActionNotFoundError", "action worker_test_actions.nope not found"),
            5: ("ActionArgumentsError", "unable to decode the action's arguments"),
            6: ("ResultEncodingError", "a value of type object cannot be encoded"),
            7: ("ResultEncodingError", "does not fit in 64 bits"),
            8: ("TypeError", "missing 1 required positional argument: 'b'"),
            9: ("ResultEncodingError", "a string that is not valid UTF-8 cannot be encoded"),
            10: ("FileNotFoundError", "report-\\udcff.txt"),
            11: ("Unprintable", "<Unprintable message that cannot be shown>"),
        }
        for delivery, (type_id, text) in expected_failures.items():
            exception = results[delivery][1].exception
            assert exception.type_id == type_id, delivery
            assert text in exception.details.primitive_value.string_value, delivery
    finally:
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=TIMEOUT) == 0


def test_several_actions_run_at_once(bridge, actions_dir):
    worker = start_worker(bridge, actions_dir, concurrency=3)
    try:
        assert bridge.next().kind == m.MESSAGE_KIND_WORKER_HELLO
        for delivery in (1, 2, 3):
            bridge.dispatch(delivery, "together")
        outcomes = []
        while len(outcomes) < 3:
            env = bridge.next()
            if env.kind == m.MESSAGE_KIND_ACTION_RESULT:
                outcomes.append(outcome_of(env)[1])
        assert all(o.HasField("value") for o in outcomes), outcomes
    finally:
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=TIMEOUT) == 0


def test_dispatches_beyond_the_thread_count_wait_their_turn(bridge, actions_dir):
    # Both action threads hold until the (async) release; the plain dispatches that arrive
    # meanwhile wait for a thread, and the threads serve again once idle.
    worker = start_worker(bridge, actions_dir, concurrency=2)
    try:
        assert bridge.next().kind == m.MESSAGE_KIND_WORKER_HELLO
        bridge.dispatch(1, "hold")
        bridge.dispatch(2, "hold")
        for delivery in range(3, 7):
            bridge.dispatch(delivery, "add", metadata=b"m%d" % delivery, a=delivery, b=100)
        bridge.dispatch(7, "release")
        later = range(8, 11)
        for delivery in later:
            bridge.dispatch(delivery, "add", metadata=b"m%d" % delivery, a=delivery, b=100)

        results = results_after_acks(bridge, 10)
        assert [results[d][1].value.primitive_value.bool_value for d in (1, 2)] == [True, True]
        for delivery in [*range(3, 7), *later]:
            result, outcome = results[delivery]
            assert outcome.value.primitive_value.int_value == delivery + 100, delivery
            assert result.metadata == b"m%d" % delivery
    finally:
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=TIMEOUT) == 0


def test_sigterm_ends_the_worker_cleanly(bridge, actions_dir):
    worker = start_worker(bridge, actions_dir)
    assert bridge.next().kind == m.MESSAGE_KIND_WORKER_HELLO
    worker.send_signal(signal.SIGTERM)
    assert worker.wait(timeout=TIMEOUT) == 0
    assert bridge.next() is None  # the worker closed its side


def test_a_refused_attach_ends_the_worker_with_an_error(actions_dir):
    bridge = Bridge(refuse="reservation 4294967297 not found")
    try:
        worker = start_worker(bridge, actions_dir)
        assert worker.wait(timeout=TIMEOUT) == 1
    finally:
        bridge.stop()


@pytest.mark.parametrize("value", [
    None, True, False, 0, -7, 2**63 - 1, 1.5, "text", [1, "a", None], (1, 2), {"k": [1, {"n": 2}]},
])
def test_values_round_trip(value):
    assert w.decode_value(pv.Value.FromString(w.encode_value(value).SerializeToString())) == value


@pytest.mark.parametrize("value, text", [
    (2**63, "does not fit in 64 bits"),
    ({1: "x"}, "dict key 1 is not a string"),
    ({"a": set()}, "a value of type set cannot be encoded"),
    (["ok", "\udcff"], "a string that is not valid UTF-8 cannot be encoded"),
    ({"\udcff": 1}, "dict key '\\\\udcff' is not valid UTF-8"),
])
def test_values_that_cannot_travel(value, text):
    with pytest.raises(w.ResultEncodingError, match=text):
        w.encode_value(value)


def test_deep_nesting_is_refused_before_protobuf_readers_would():
    value = []
    for _ in range(60):
        value = [value]
    with pytest.raises(w.ResultEncodingError, match="nests too deeply"):
        w.encode_value(value)
