"""The trelvon-worker program against a stand-in worker bridge (a grpcio server in the test).

Each test starts the real program (build/<preset>/bin/trelvon-worker) as a child process,
plays the node's side of the Attach stream, and checks what the node relies on: the
WorkerHello first, an Ack before each ActionResult, the outcome of every action (values,
raised exceptions, unknown actions, undecodable arguments, unencodable and oversized results),
the metadata echoed, which actions resolve, several actions at once, and a clean exit on
SIGTERM.
"""

import concurrent.futures
import dataclasses
import os
import queue
import re
import resource
import select
import signal
import subprocess
import textwrap
import time

import grpc
import pytest

from polling import wait_until
from trelvon.proto import messages_pb2 as m
from trelvon.proto import python_value_pb2 as pv

TIMEOUT = 30
MODULE = "worker_test_actions"
MESSAGE_LIMIT = 26214400

ACTIONS = textwrap.dedent('''
    import asyncio, dataclasses, os, threading
    barrier = threading.Barrier(3)

    def add(a, b):
        return a + b

    async def async_add(a, b):
        await asyncio.sleep(0)
        return a + b

    def echo(value):
        return value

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

    def maybe_hold(hold, timeout=20):
        return gate.wait(timeout=timeout) if hold else False

    async_gate = None

    async def wait_async_gate(n):
        global async_gate
        if async_gate is None:
            async_gate = asyncio.Event()
        await asyncio.wait_for(async_gate.wait(), 20)
        return n

    async def open_async_gate():
        global async_gate
        if async_gate is None:
            async_gate = asyncio.Event()
        async_gate.set()
        gate.set()

    def define_late_async():
        # An `async def` action that the module defines only after the worker started.
        global late_async

        async def late_async(n):
            await asyncio.sleep(0)
            return [n, threading.current_thread() is threading.main_thread()]
        return "defined"

    @dataclasses.dataclass
    class Point:
        x: int
        y: int

    def make_point(x, y):
        return Point(x, y)

    def point_sum(point):
        return point.x + point.y if isinstance(point, Point) else ["not a Point", point]

    @dataclasses.dataclass
    class Guarded:
        lock: object

    def locked_result():
        # dataclasses.asdict copies the lock, which cannot be copied.
        return Guarded(threading.Lock())

    def sized_text(size):
        return "x" * size

    def length(text):
        return len(text)

    def huge_int_text():
        return 10 ** 5000

    def write_to_closed_pipe():
        reading, writing = os.pipe()
        os.close(reading)
        try:
            os.write(writing, b"x")
        finally:
            os.close(writing)

    def write_past_file_size_limit(path):
        import resource
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (10, limits[1]))
        try:
            with open(path, "wb", buffering=0) as file:
                for _ in range(2):  # the first write stops at the limit, the second fails
                    file.write(b"x" * 100)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limits)

    def terminate_child():
        # A child process's blocked signals, and whether terminate() ends it.
        import subprocess
        child = subprocess.Popen(["sleep", "60"])
        try:
            with open(f"/proc/{child.pid}/status") as status:
                blocked = [l.split()[1] for l in status if l.startswith("SigBlk:")][0]
            child.terminate()
            return [blocked, child.wait(timeout=10)]
        finally:
            child.kill()
            child.wait()

    def fork_and_return():
        pid = os.fork()
        if pid == 0:
            return "the child"  # back in the worker, in a copy of it
        return ["the parent", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])]

    async def async_fork_and_return():
        return fork_and_return()

    def run_python(code):
        import subprocess, sys
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=20).stdout

    def square(n):
        return n * n

    tallied = 0

    def tally():
        # How many tallies began, this one included.
        global tallied
        tallied += 1
        return tallied

    async def async_tally():
        return tally()

    def hold_the_interpreter(seconds):
        # A long C call that keeps Python's lock: no other action of the worker begins meanwhile.
        import ctypes
        ctypes.PyDLL(None).usleep(int(seconds * 1_000_000))
        return seconds

    async def block_the_loop(seconds):
        # An async action that blocks the loop without awaiting.
        import time
        time.sleep(seconds)
        return seconds

    held = 0
    held_lock = threading.Lock()

    def hold_counted():
        # Like hold, counted while it holds its thread, and with time for many thousands.
        global held
        with held_lock:
            held += 1
        try:
            return gate.wait(timeout=600)
        finally:
            with held_lock:
                held -= 1

    def count_held():
        return held

    async def async_count_held():
        return held

    def keep_the_lock():
        # The regular expression engine keeps Python's lock for the whole match: here, forever.
        import re
        return re.match(r"(a*)*b", "a" * 64)

    def say(text):
        print(text)

    async def async_say(text):
        print(text)

    async def stop_loop():
        asyncio.get_running_loop().stop()
        return "stopped"

    async def stray_system_exit():
        async def leave():
            raise SystemExit(3)
        asyncio.get_running_loop().create_task(leave())
        return "started"

    def stray_callback_system_exit():
        # From an action thread: a callback on the loop that raises SystemExit.
        def leave():
            raise SystemExit(4)
        loop_of_async_actions.call_soon_threadsafe(leave)
        return "scheduled"

    loop_of_async_actions = None

    async def find_loop():
        global loop_of_async_actions
        loop_of_async_actions = asyncio.get_running_loop()
        return "found"

    async def async_sys_exit():
        raise SystemExit(5)

    async def cancel_next_task():
        # The next task the loop creates is cancelled before its first step.
        loop = asyncio.get_running_loop()

        def cancelled(loop, coroutine, **kwargs):
            loop.set_task_factory(None)
            task = asyncio.Task(coroutine, loop=loop, **kwargs)
            task.cancel()
            return task
        loop.set_task_factory(cancelled)
        return "armed"

    def spawn_pool_square(n):
        import multiprocessing
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            return pool.apply(square, (n,))

    def fork_and_end(how):
        # The exit status of a forked child whose code ends in the given way.
        pid = os.fork()
        if pid == 0:
            if how == "exit 3":
                import sys
                sys.exit(3)
            if how == "exit text":
                raise SystemExit("the child gives up")
            if how == "raise":
                raise ValueError("the child fails")
            return "the child returns"
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    async def async_fork_and_end(how):
        return fork_and_end(how)

    def argv():
        import sys
        return sys.argv

    def sync_wrapper(fn):
        import functools

        @functools.wraps(fn)
        def wrapper(**kwargs):
            return fn(**kwargs)
        return wrapper

    @sync_wrapper
    async def wrapped_async(n):
        await asyncio.sleep(0)
        return [n, threading.current_thread() is threading.main_thread()]

    import functools

    @functools.lru_cache
    async def cached_async(n):
        await asyncio.sleep(0)
        return n + 1

    async def rebound():
        return "async"

    def rebind():
        # From now on the name holds a plain function that blocks until release().
        global rebound

        def rebound():
            return gate.wait(timeout=20)
        return "rebound"

    # Objects that compute their attributes: finding the actions must not ask them for any.
    probed = []

    class Lazy:
        def __getattr__(self, name):
            probed.append(name)
            raise AttributeError(name)

    class WrappedProperty:
        @property
        def __wrapped__(self):
            probed.append("property __wrapped__")
            raise AttributeError("__wrapped__")

    lazy = Lazy()
    computed = WrappedProperty()

    def probed_names():
        return probed
''')

# A module whose import leaves a mark: nothing may import it at dispatch time.
MARKING = textwrap.dedent('''
    import os
    open(os.environ["WORKER_TEST_MARK"], "w").close()

    def run():
        return "ran"
''')

# A second user module that shares an action name with the first.
OTHER = textwrap.dedent('''
    def add(a, b):
        return "other"

    def only_here():
        return "other module"
''')


# A user module whose namespace holds much that is no action of it: what it imports from other
# modules, a class, a callable object, a partial, a private helper; next to its own functions,
# decorated ones and one it takes from another user module.
EXPORTING = textwrap.dedent('''
    import dataclasses, functools
    from asyncio import create_subprocess_shell, sleep
    from os import getenv, system
    from shutil import rmtree
    from subprocess import getoutput
    from worker_test_other import only_here
    from worker_test_unlisted import unlisted

    def logged(fn):
        @functools.wraps(fn)
        def wrapper(**kwargs):
            return ["logged", fn(**kwargs)]
        return wrapper

    @logged
    def greeted(name):
        return "hello " + name

    @functools.lru_cache
    def doubled(n):
        return 2 * n

    async def async_doubled(n):
        return 2 * n

    tripled = lambda n: 3 * n
    partial_tripled = functools.partial(tripled, 1)

    @dataclasses.dataclass
    class Point:
        x: int
        y: int

    class Greeter:
        def __call__(self, name):
            return "called " + name

    greeter = Greeter()

    def _private():
        return "private"
''')

# A module on PYTHONPATH that is not a user module of the worker.
UNLISTED = textwrap.dedent('''
    def unlisted():
        return "unlisted"
''')


def encode(value):
    """The node's side: a Python value as a python_value.Value."""
    out = pv.Value()
    if value is None:
        out.primitive_value.null_value = pv.NULL_VALUE
    elif isinstance(value, bool):
        out.primitive_value.bool_value = value
    elif isinstance(value, int):
        out.primitive_value.int_value = value
    elif isinstance(value, float):
        out.primitive_value.double_value = value
    elif isinstance(value, str):
        out.primitive_value.string_value = value
    elif isinstance(value, (list, tuple)):
        sequence = out.list_value if isinstance(value, list) else out.tuple_value
        sequence.SetInParent()
        for item in value:
            sequence.items.add().CopyFrom(encode(item))
    elif isinstance(value, dict):
        out.dict_value.SetInParent()
        for key, item in value.items():
            out.dict_value.entries.add(key=key).value.CopyFrom(encode(item))
    elif isinstance(value, Model):
        model = out.base_model_value
        model.module, model.name = value.module, value.name
        model.data.SetInParent()
        for key, item in value.data.items():
            model.data.entries.add(key=key).value.CopyFrom(encode(item))
    else:
        raise TypeError(value)
    return out


def decode(value):
    kind = value.WhichOneof("kind")
    if kind == "primitive_value":
        p = value.primitive_value
        pk = p.WhichOneof("kind")
        return None if pk in (None, "null_value") else getattr(p, pk)
    if kind == "list_value":
        return [decode(v) for v in value.list_value.items]
    if kind == "tuple_value":
        return tuple(decode(v) for v in value.tuple_value.items)
    if kind == "dict_value":
        return {e.key: decode(e.value) for e in value.dict_value.entries}
    if kind == "base_model_value":
        bm = value.base_model_value
        return Model(bm.module, bm.name, {e.key: decode(e.value) for e in bm.data.entries})
    raise AssertionError(kind)


@dataclasses.dataclass
class Model:
    module: str
    name: str
    data: dict


class Bridge:
    """The node's side of one worker's Attach stream."""

    def __init__(self, refuse=None):
        self.refuse = refuse
        self.inbound = queue.Queue()   # envelopes from the worker
        self.outbound = queue.Queue()  # envelopes to the worker (None ends the stream)
        limits = [("grpc.max_receive_message_length", 64 << 20),
                  ("grpc.max_send_message_length", 64 << 20)]
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4),
                                  options=limits)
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

    def next(self, timeout=TIMEOUT):
        return self.inbound.get(timeout=timeout)

    def send_dispatch(self, delivery_id, dispatch):
        self.outbound.put(m.Envelope(delivery_id=delivery_id, kind=m.MESSAGE_KIND_ACTION_DISPATCH,
                                     payload=dispatch.SerializeToString()))

    def dispatch(self, delivery_id, action, metadata=b"", module=MODULE, lapse_at_us=0,
                 begin_by_ns=0, **kwargs):
        args = pv.ActionArguments()
        for key, value in kwargs.items():
            args.arguments.add(key=key, value=encode(value))
        self.send_dispatch(delivery_id, m.ActionDispatch(
            module_name=module, action_name=action, metadata=metadata,
            arguments=args.SerializeToString(), lapse_at_us=lapse_at_us,
            begin_by_ns=begin_by_ns))

    def send_limits(self, limits):
        """Answers a CallLimitRequest: {delivery_id: begin_by_ns}."""
        self.outbound.put(m.Envelope(kind=m.MESSAGE_KIND_CALL_LIMITS, payload=m.CallLimits(
            delivery_ids=list(limits), begin_by_ns=list(limits.values())).SerializeToString()))

    def stop(self):
        self.outbound.put(None)
        self.server.stop(0)


@pytest.fixture
def actions_dir(tmp_path):
    (tmp_path / f"{MODULE}.py").write_text(ACTIONS)
    (tmp_path / "worker_test_marking.py").write_text(MARKING)
    (tmp_path / "worker_test_other.py").write_text(OTHER)
    (tmp_path / "worker_test_exporting.py").write_text(EXPORTING)
    (tmp_path / "worker_test_unlisted.py").write_text(UNLISTED)
    return tmp_path


@pytest.fixture
def bridge():
    b = Bridge()
    yield b
    b.stop()


@pytest.fixture
def start_worker(build_dir, actions_dir):
    program = os.path.join(build_dir, "bin", "trelvon-worker")
    started = []

    def start(bridge, concurrency=4, modules=(MODULE,), stderr=None, stdout=None, unset=(),
              blocked_signals=(), env=None, pass_fds=()):
        environment = dict(os.environ)
        environment["PYTHONPATH"] = os.pathsep.join(
            [str(actions_dir), os.environ.get("PYTHONPATH", "")])
        environment["TRELVON_CONCURRENT_PER_WORKER"] = str(concurrency)
        environment["WORKER_TEST_MARK"] = str(actions_dir / "imported")
        for name in unset:
            environment.pop(name, None)
        environment.update(env or {})
        command = [program, "--bridge", f"127.0.0.1:{bridge.port}", "--worker-id", "4294967297"]
        for module in modules:
            command += ["--user-module", module]
        if blocked_signals:
            # Through a Python that blocks them and execs the worker (a mask survives exec;
            # preexec_fn is unsafe in this process, whose gRPC threads run).
            numbers = [int(number) for number in blocked_signals]
            command = ["/usr/bin/python3", "-c",
                       "import os, signal, sys; "
                       f"signal.pthread_sigmask(signal.SIG_BLOCK, {numbers}); "
                       "os.execv(sys.argv[1], sys.argv[1:])", *command]
        worker = subprocess.Popen(command, env=environment, stderr=stderr, stdout=stdout,
                                  text=True, pass_fds=pass_fds)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        if worker.poll() is None:
            worker.kill()
            worker.wait(timeout=TIMEOUT)


def stop(worker):
    worker.send_signal(signal.SIGTERM)
    assert worker.wait(timeout=TIMEOUT) == 0


def outcome_of(env):
    result = m.ActionResult.FromString(env.payload)
    return result, pv.ActionOutcome.FromString(result.payload)


def results_after_acks(bridge, count, acked=None, timeout=TIMEOUT):
    """Reads until `count` results came, each after its own Ack; {delivery_id: outcome_of}.
    `acked`: the deliveries acknowledged so far (read by earlier calls), updated. `timeout`: the
    longest wait for any one message."""
    acked = set() if acked is None else acked
    results = {}
    while len(results) < count:
        env = bridge.next(timeout)
        assert env is not None, "the worker's stream ended"
        if env.kind == m.MESSAGE_KIND_ACK:
            acked.add(m.Ack.FromString(env.payload).acked_delivery_id)
        elif env.kind == m.MESSAGE_KIND_ACTION_RESULT:
            assert env.delivery_id in acked, "a result came before its Ack"
            results[env.delivery_id] = outcome_of(env)
    return results


def attached(bridge, worker):
    first = bridge.next()
    assert first is not None and first.kind == m.MESSAGE_KIND_WORKER_HELLO
    return worker


def with_dir(kwargs, directory):
    """The arguments with "{dir}" in their texts replaced by `directory`."""
    return {key: value.format(dir=directory) if isinstance(value, str) else value
            for key, value in kwargs.items()}


def failure(outcome):
    assert outcome.HasField("exception"), outcome
    return outcome.exception.type_id, outcome.exception.details.primitive_value.string_value


def test_hello_first_then_ack_before_each_result(bridge, start_worker):
    worker = start_worker(bridge)
    try:
        first = bridge.next()
        assert first.kind == m.MESSAGE_KIND_WORKER_HELLO
        assert m.WorkerHello.FromString(first.payload).worker_id == 4294967297

        bridge.dispatch(1, "add", metadata=b"meta-1", a=2, b=3)
        bridge.dispatch(2, "async_add", metadata=b"meta-2", a=[1], b=[2])
        bridge.dispatch(3, "boom", message="gone")
        bridge.dispatch(4, "nope")
        bad = m.ActionDispatch(module_name=MODULE, action_name="add", arguments=b"\x0a\x05\x0a")
        bridge.send_dispatch(5, bad)
        bridge.dispatch(6, "unencodable")
        bridge.dispatch(7, "add", a=2**62, b=2**62)
        bridge.dispatch(8, "async_add", a=1)
        bridge.dispatch(9, "undecodable_name")
        bridge.dispatch(10, "undecodable_error")
        bridge.dispatch(11, "unprintable_error")
        bridge.outbound.put(m.Envelope(delivery_id=12, kind=m.MESSAGE_KIND_ACTION_DISPATCH,
                                       payload=b"\x0a\x05\x0a"))

        results = results_after_acks(bridge, 12)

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
            12: ("ActionArgumentsError", "unable to decode the dispatch"),
        }
        for delivery, (type_id, text) in expected_failures.items():
            got_type, got_text = failure(results[delivery][1])
            assert got_type == type_id, delivery
            assert text in got_text, delivery
    finally:
        stop(worker)


def test_several_actions_run_at_once(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, concurrency=3))
    try:
        for delivery in (1, 2, 3):
            bridge.dispatch(delivery, "together")
        outcomes = []
        while len(outcomes) < 3:
            env = bridge.next()
            if env.kind == m.MESSAGE_KIND_ACTION_RESULT:
                outcomes.append(outcome_of(env)[1])
        assert all(o.HasField("value") for o in outcomes), outcomes
    finally:
        stop(worker)


def test_dispatches_beyond_the_thread_count_wait_their_turn(bridge, start_worker):
    # Both action threads hold until the (async) release; the plain dispatches that arrive
    # meanwhile wait for a thread, and the threads serve again once idle.
    worker = attached(bridge, start_worker(bridge, concurrency=2))
    try:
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
        stop(worker)


def test_a_dispatch_past_its_lapse_instant_is_withheld_not_begun(bridge, start_worker):
    # A dispatch may carry the instant its call's lock lapses: the worker begins none past it,
    # plain or async, whether it came late or waited in the worker for a thread, and answers it
    # withheld (no payload, metadata echoed); one before its instant, or without one, runs.
    worker = attached(bridge, start_worker(bridge, concurrency=1, stderr=subprocess.PIPE))
    try:
        acked = set()
        now_us = time.time_ns() // 1000
        bridge.dispatch(1, "tally", metadata=b"m1", lapse_at_us=now_us - 1)
        bridge.dispatch(2, "async_tally", lapse_at_us=now_us - 1)
        bridge.dispatch(3, "tally", lapse_at_us=now_us + 600_000_000)
        first = results_after_acks(bridge, 3, acked)
        # The only thread is held: the next tally waits for it past its instant.
        bridge.dispatch(4, "hold")
        bridge.dispatch(5, "tally", lapse_at_us=time.time_ns() // 1000 + 300_000)
        time.sleep(0.6)
        bridge.dispatch(6, "release")
        bridge.dispatch(7, "tally")
        rest = results_after_acks(bridge, 4, acked)
        withheld = {d: r for d, (r, _) in {**first, **rest}.items() if r.withheld}
        assert sorted(withheld) == [1, 2, 5]
        assert all(r.payload == b"" for r in withheld.values())
        assert withheld[1].metadata == b"m1"
        assert decode(first[3][1].value) == 1
        assert rest[4][1].value.primitive_value.bool_value is True
        assert decode(rest[7][1].value) == 2, "a withheld tally began"
    finally:
        stop(worker)
    assert "trelvon-worker: action worker_test_actions.tally withheld: " in \
        worker.stderr.read()


def worker_clock_ns():
    """The clock of the worker's limits (`WorkerHello.clock_ns`), read here on the same machine."""
    return time.clock_gettime_ns(time.CLOCK_BOOTTIME)


@pytest.mark.parametrize("blocker,quick", [("hold_the_interpreter", "tally"),
                                           ("block_the_loop", "async_tally")])
@pytest.mark.parametrize("answer", ["renewed", "lost", "unanswered", "frozen"])
@pytest.mark.parametrize("concurrency", [1, 2])
def test_a_call_waiting_in_the_worker_begins_while_its_node_renews_its_limit(
        bridge, start_worker, blocker, quick, answer, concurrency):
    # A call that waits in the worker (behind an action that keeps Python's lock, or one that
    # blocks the asyncio loop) far past the limit it came with asks the node about it as the
    # limit nears, and begins once the worker can run it for as long as the node's answers move
    # the limit on. One the node answers lost (1), or does not answer, is withheld; so is one
    # whose worker was frozen with the dispatch unread past its limit (its own clock ran on).
    # (At concurrency 1 a plain call waits for the only thread, at 2 for Python's lock.)
    worker = start_worker(bridge, concurrency=concurrency, stderr=subprocess.PIPE)
    try:
        hello = m.WorkerHello.FromString(bridge.next().payload)
        assert hello.clock_ns > 0 and abs(hello.clock_ns - worker_clock_ns()) < 5e9
        assert abs(hello.wall_clock_us - time.time_ns() // 1000) < 5e6
        life = 400_000_000
        if answer == "frozen":
            worker.send_signal(signal.SIGSTOP)
            bridge.dispatch(1, quick, begin_by_ns=worker_clock_ns() + life)
            time.sleep(1.0)
            worker.send_signal(signal.SIGCONT)
        else:
            bridge.dispatch(1, blocker, seconds=1.5)
            time.sleep(0.2)  # the blocker holds the worker
            bridge.dispatch(2, quick, begin_by_ns=worker_clock_ns() + life)
        asked, results, acks = [], {}, set()
        while len(results) < (1 if answer == "frozen" else 2):
            env = bridge.next()
            assert env is not None, "the worker's stream ended"
            if env.kind == m.MESSAGE_KIND_ACK:
                ack = m.Ack.FromString(env.payload)
                assert ack.clock_ns >= hello.clock_ns
                acks.add(ack.acked_delivery_id)
            elif env.kind == m.MESSAGE_KIND_ACTION_RESULT:
                assert env.delivery_id in acks
                results[env.delivery_id] = outcome_of(env)
            elif env.kind == m.MESSAGE_KIND_CALL_LIMIT_REQUEST:
                request = m.CallLimitRequest.FromString(env.payload)
                asked.append(list(request.delivery_ids))
                if answer == "renewed":
                    bridge.send_limits({d: worker_clock_ns() + life
                                        for d in request.delivery_ids})
                elif answer == "lost":
                    bridge.send_limits({d: 1 for d in request.delivery_ids})
        quick_id = 1 if answer == "frozen" else 2
        result, outcome = results[quick_id]
        if answer == "renewed":
            assert not result.withheld and decode(outcome.value) == 1
            assert len(asked) >= 2 and all(ids == [2] for ids in asked), asked
        else:
            assert result.withheld and result.payload == b""
        if answer in ("lost", "unanswered"):
            assert asked and all(ids == [2] for ids in asked), asked
    finally:
        stop(worker)
    said = worker.stderr.read()
    if answer == "lost":
        assert f"trelvon-worker: action {MODULE}.{quick} withheld: its node no longer holds " \
            "its lock" in said
    elif answer != "renewed":
        assert f"trelvon-worker: action {MODULE}.{quick} withheld: " in said


def test_a_blocking_plain_action_holds_up_no_other(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, concurrency=4))
    try:
        acked = set()
        bridge.dispatch(1, "hold")
        bridge.dispatch(2, "add", a=1, b=2)
        first = results_after_acks(bridge, 1, acked)
        assert list(first) == [2] and first[2][1].value.primitive_value.int_value == 3
        bridge.dispatch(3, "release")
        assert results_after_acks(bridge, 2, acked)[1][1].value.primitive_value.bool_value is True
    finally:
        stop(worker)


def test_a_quick_action_that_blocks_once_holds_up_no_other(bridge, start_worker):
    # Quick in its first runs, the action runs on the reading thread; when it blocks, another
    # thread reads on.
    worker = attached(bridge, start_worker(bridge, concurrency=4))
    try:
        acked = set()
        for delivery in range(1, 6):
            bridge.dispatch(delivery, "maybe_hold", hold=False)
            assert results_after_acks(bridge, 1, acked)[delivery][1].HasField("value")
        bridge.dispatch(6, "maybe_hold", hold=True)
        bridge.dispatch(7, "add", a=1, b=2)
        first = results_after_acks(bridge, 1, acked)
        assert list(first) == [7] and first[7][1].value.primitive_value.int_value == 3
        bridge.dispatch(8, "release")
        assert results_after_acks(bridge, 2, acked)[6][1].value.primitive_value.bool_value is True
    finally:
        stop(worker)


def test_async_actions_run_together_while_plain_ones_block(bridge, start_worker):
    # Both action threads block until the last async action opens the gates; the async
    # actions before it all wait on the loop at the same time meanwhile.
    worker = attached(bridge, start_worker(bridge, concurrency=2))
    try:
        bridge.dispatch(1, "hold")
        bridge.dispatch(2, "hold")
        waiting = range(3, 23)
        for delivery in waiting:
            bridge.dispatch(delivery, "wait_async_gate", n=delivery)
        bridge.dispatch(23, "open_async_gate")
        bridge.dispatch(24, "async_add", a=1, b=2)
        results = results_after_acks(bridge, 24)
        assert [results[d][1].value.primitive_value.bool_value for d in (1, 2)] == [True, True]
        for delivery in waiting:
            assert results[delivery][1].value.primitive_value.int_value == delivery
        assert results[24][1].value.primitive_value.int_value == 3
        # An `async def` action defined after the start runs on the loop too.
        bridge.dispatch(25, "define_late_async")
        assert decode(results_after_acks(bridge, 1)[25][1].value) == "defined"
        bridge.dispatch(26, "late_async", n=7)
        assert decode(results_after_acks(bridge, 1)[26][1].value) == [7, False]
    finally:
        stop(worker)


@pytest.mark.parametrize("blocked_signals", [(), (signal.SIGTERM, signal.SIGINT)])
def test_sigterm_ends_the_worker_cleanly(bridge, start_worker, blocked_signals):
    # Also when whoever started it left the stop signals blocked.
    worker = attached(bridge, start_worker(bridge, blocked_signals=blocked_signals))
    stop(worker)
    assert bridge.next() is None  # the worker closed its side


def test_sigterm_ends_the_worker_while_an_action_runs(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge))
    bridge.dispatch(1, "hold")
    assert bridge.next().kind == m.MESSAGE_KIND_ACK
    stop(worker)


def test_what_actions_print_is_written_out_when_the_worker_stops(bridge, start_worker):
    # Standard output is a pipe here, as under the node: Python buffers it (unless told not to).
    worker = attached(bridge, start_worker(bridge, stdout=subprocess.PIPE,
                                           unset=("PYTHONUNBUFFERED",)))
    bridge.dispatch(1, "say", text="from a plain action")
    bridge.dispatch(2, "async_say", text="from an async action")
    results_after_acks(bridge, 2)
    stop(worker)
    # The two run side by side (a thread and the event loop), so either may print first.
    assert sorted(worker.stdout.read().splitlines()) == ["from a plain action",
                                                         "from an async action"]


def test_a_stop_ends_the_worker_while_an_action_keeps_the_interpreter_lock(bridge,
                                                                            start_worker):
    # The output cannot be written out then: the stop waits for it only so long.
    worker = attached(bridge, start_worker(bridge, stdout=subprocess.PIPE,
                                           unset=("PYTHONUNBUFFERED",)))
    bridge.dispatch(1, "say", text="buffered")
    bridge.dispatch(2, "keep_the_lock")
    assert bridge.next().kind == m.MESSAGE_KIND_ACK
    time.sleep(0.5)
    stop(worker)


def test_a_refused_attach_ends_the_worker_with_an_error(start_worker):
    bridge = Bridge(refuse="reservation 4294967297 not found")
    try:
        worker = start_worker(bridge, stderr=subprocess.PIPE)
        assert worker.wait(timeout=TIMEOUT) == 1
        assert ("trelvon-worker: worker bridge call failed: NOT_FOUND reservation 4294967297 "
                "not found") in worker.stderr.read()
    finally:
        bridge.stop()


LEAVES_NO_ACTION_THREAD = textwrap.dedent('''
    import resource

    # The process may map 12 MiB more: the asyncio loop's thread (an 8 MiB stack) fits, an
    # action thread's stack (as large) no more.
    with open("/proc/self/status") as status:
        size_kib = int([line.split()[1] for line in status if line.startswith("VmSize:")][0])
    resource.setrlimit(resource.RLIMIT_AS, ((size_kib << 10) + (12 << 20), resource.RLIM_INFINITY))
''')


def test_a_worker_that_gets_no_action_thread_ends_before_it_attaches(bridge, start_worker,
                                                                     actions_dir):
    # The thread it keeps for actions is started before the call: without it the worker could
    # attach and then run no plain action at all.
    (actions_dir / "worker_test_no_thread.py").write_text(LEAVES_NO_ACTION_THREAD)
    worker = start_worker(bridge, modules=(MODULE, "worker_test_no_thread"),
                          stderr=subprocess.PIPE)
    assert worker.wait(timeout=TIMEOUT) == 1
    assert ("trelvon-worker: no thread for an action (failed to spawn thread: ") in \
        worker.stderr.read()
    assert bridge.inbound.empty(), "the worker attached"


UNIMPORTABLE_MODULES = [
    # (module source, or None for no module; what standard error shows)
    (None, "the user module worker_test_unimportable cannot be imported: ModuleNotFoundError"),
    ("import sys\nsys.exit(0)\n",
     "the user module worker_test_unimportable cannot be imported: SystemExit: 0"),
    ("raise SystemExit('no configuration')\n",
     "the user module worker_test_unimportable cannot be imported: SystemExit: no configuration"),
    ("raise KeyboardInterrupt\n",
     "the user module worker_test_unimportable cannot be imported: KeyboardInterrupt"),
]


@pytest.mark.parametrize("source,shown", UNIMPORTABLE_MODULES)
def test_a_user_module_that_cannot_be_imported_ends_the_worker(bridge, start_worker, actions_dir,
                                                               source, shown):
    if source is not None:
        (actions_dir / "worker_test_unimportable.py").write_text(source)
    worker = start_worker(bridge, modules=(MODULE, "worker_test_unimportable"),
                          stderr=subprocess.PIPE)
    assert worker.wait(timeout=TIMEOUT) == 1
    text = worker.stderr.read()
    assert shown in text
    assert source is None or "Traceback" in text


TAKES_THE_PROGRESS_NUMBER = textwrap.dedent('''
    import os

    # The worker's progress descriptor is closed, and a file of the module's own takes its number.
    number = int(os.environ["WORKER_TEST_PROGRESS_FD"])
    os.close(number)
    own = os.open(os.environ["WORKER_TEST_OWN_FILE"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    if own != number:
        os.dup2(own, number)
        os.close(own)

    def write_own():
        os.write(number, b"the module's own line\\n")
        return True
''')


def test_a_progress_descriptor_whose_number_a_user_module_took_is_left_alone(
        bridge, start_worker, actions_dir, tmp_path):
    # The worker writes its progress lines into the pipe only: once the module has put a file of
    # its own at that number, the worker neither writes into it nor closes it.
    (actions_dir / "worker_test_progress.py").write_text(TAKES_THE_PROGRESS_NUMBER)
    own_file = tmp_path / "own"
    reading, writing = os.pipe()
    try:
        worker = start_worker(bridge, modules=("worker_test_progress",), pass_fds=(writing,),
                              env={"TRELVON_WORKER_PROGRESS_FD": str(writing),
                                   "WORKER_TEST_PROGRESS_FD": str(writing),
                                   "WORKER_TEST_OWN_FILE": str(own_file)})
        os.close(writing)
        writing = -1
        attached(bridge, worker)
        bridge.dispatch(1, "write_own", module="worker_test_progress")
        (_, outcome), = results_after_acks(bridge, 1).values()
        assert outcome.value.primitive_value.bool_value is True, outcome
        assert own_file.read_text() == "the module's own line\n"
        # The pipe had the first line, then ended with the module's close.
        with os.fdopen(reading, "rb") as pipe:
            reading = -1
            assert pipe.read() == b"importing worker_test_progress\n"
        stop(worker)
    finally:
        for fd in (reading, writing):
            if fd >= 0:
                os.close(fd)


# User modules that do to the descriptors from 200 up what shell-minded code does (`exec
# 200>lockfile`, closing every descriptor from some number on): the worker's stop must neither
# write into their files nor be lost.
HIGH_DESCRIPTOR_MODULES = {
    "takes": textwrap.dedent('''
        import os

        # A file of the module's own at 200 and the numbers after it.
        own = os.open(os.environ["WORKER_TEST_OWN_FILE"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        for number in range(200, 208):
            os.dup2(own, number)
        os.close(own)
        os.write(200, b"imported\\n")

        def write_own():
            for number in range(200, 208):
                os.write(number, b"written by an action\\n")
            return True
    '''),
    "closes": textwrap.dedent('''
        import os

        os.closerange(200, 4096)
        own = os.open(os.environ["WORKER_TEST_OWN_FILE"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.write(own, b"imported\\n")

        def write_own():
            os.write(own, b"written by an action\\n")
            return True
    '''),
}


@pytest.mark.parametrize("kind", sorted(HIGH_DESCRIPTOR_MODULES))
def test_sigterm_ends_the_worker_whatever_a_user_module_does_to_high_descriptors(
        bridge, start_worker, actions_dir, tmp_path, kind):
    (actions_dir / "worker_test_high.py").write_text(HIGH_DESCRIPTOR_MODULES[kind])
    own_file = tmp_path / "own"
    worker = attached(bridge, start_worker(bridge, modules=("worker_test_high",),
                                           stderr=subprocess.PIPE,
                                           env={"WORKER_TEST_OWN_FILE": str(own_file)}))
    bridge.dispatch(1, "write_own", module="worker_test_high")
    (_, outcome), = results_after_acks(bridge, 1).values()
    assert outcome.value.primitive_value.bool_value is True, outcome
    worker.send_signal(signal.SIGTERM)
    # The stop writes out Python's output (at most a second) and ends the worker.
    try:
        status = worker.wait(timeout=2)
    except subprocess.TimeoutExpired:
        status = "still running 2 s after SIGTERM"
    written = 8 if kind == "takes" else 1
    assert (status, own_file.read_bytes()) == (
        0, b"imported\n" + b"written by an action\n" * written)
    assert worker.stderr.read() == ""


def test_concurrency_setting_of_thirty_thousand_holds_what_the_process_can(bridge,
                                                                           start_worker):
    # The setting is cut to the action threads the process can hold (each costs memory maps,
    # of which the kernel allows a fixed number), with a message; that many blocked actions
    # run at once, a quick one is still answered beside them, and a dispatch beyond them
    # waits for a thread.
    worker = attached(bridge, start_worker(bridge, concurrency=30000, stderr=subprocess.PIPE))
    try:
        said = ""
        if select.select([worker.stderr], [], [], 0)[0]:
            said = worker.stderr.readline()
        cut = re.fullmatch(r"trelvon-worker: TRELVON_CONCURRENT_PER_WORKER 30000 is more than the "
                           r"(\d+) action threads this process can hold; \1 plain actions run at "
                           r"once, the others wait\n", said)
        capacity = int(cut.group(1)) if cut else 30000
        if cut is None:
            assert said == "", said
        acked = set()
        polls = iter(range(1000000, 2000000))

        # While a wave of a thousand threads starts, each of them wants Python's lock first: an
        # answer can take longer than the usual bound.
        def ask(action):
            delivery = next(polls)
            bridge.dispatch(delivery, action)
            return decode(results_after_acks(bridge, 1, acked, timeout=300)[delivery][1].value)

        # In waves: thousands of new threads that all wait for Python's lock at once slow each
        # other down far more than the same threads started a thousand at a time.
        deadline = time.monotonic() + 600
        sent = 0
        while sent < capacity - 1:
            wave = range(sent + 1, min(sent + 1000, capacity - 1) + 1)
            for delivery in wave:
                bridge.dispatch(delivery, "hold_counted")
            sent = wave[-1]
            while ask("async_count_held") < sent:
                assert time.monotonic() < deadline, sent
                time.sleep(0.2)
        # A quick plain action still gets a thread beside them.
        assert ask("count_held") == capacity - 1
        for delivery in (capacity + 1, capacity + 2):
            bridge.dispatch(delivery, "hold_counted")
        # One of them gets the last thread; the other waits for one.
        while ask("async_count_held") < capacity:
            assert time.monotonic() < deadline
            time.sleep(0.2)
        for _ in range(5):
            time.sleep(0.2)
            assert ask("async_count_held") == capacity
        bridge.dispatch(capacity + 3, "release")
        # Every held thread wakes at once and each needs Python's lock to return: on a loaded
        # machine the first answers can take longer than the usual bound.
        results = results_after_acks(bridge, capacity + 2, acked, timeout=300)
        held_deliveries = [*range(1, capacity), capacity + 1, capacity + 2]
        assert all(results[d][1].value.primitive_value.bool_value for d in held_deliveries)
        for delivery in range(1, 51):
            bridge.dispatch(100000 + delivery, "add", a=delivery, b=1)
        results = results_after_acks(bridge, 50, acked)
        assert all(results[d][1].value.primitive_value.int_value == d - 99999 for d in results)
    finally:
        stop(worker)


EXPORTING_MODULE = "worker_test_exporting"
USER_MODULES = f"{MODULE}, worker_test_other, {EXPORTING_MODULE}"

LOOP_SCRIPTS = [
    # Steps (action, the value, or the exception's type) of one script; after each script an
    # `async def` action is still answered.
    [("stop_loop", "stopped")],
    [("stray_system_exit", "started")],
    [("find_loop", "found"), ("stray_callback_system_exit", "scheduled")],
    [("async_sys_exit", "SystemExit")],
    [("cancel_next_task", "armed"), ("async_add", "CancelledError")],
]


def test_the_asyncio_loop_outlives_what_actions_do_to_it(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, stderr=subprocess.PIPE))
    try:
        acked = set()
        delivery = 0
        for script in LOOP_SCRIPTS:
            for action, expected in [*script, ("async_add", 3)]:
                delivery += 1
                bridge.dispatch(delivery, action, **({"a": 1, "b": 2} if action == "async_add"
                                                     else {}))
                outcome = results_after_acks(bridge, 1, acked)[delivery][1]
                if isinstance(expected, str) and expected.endswith(("Exit", "Error")):
                    assert failure(outcome)[0] == expected, (script, action)
                else:
                    assert decode(outcome.value) == expected, (script, action)
    finally:
        stop(worker)
    text = worker.stderr.read()
    assert "trelvon-worker: an async action ended the asyncio loop; it runs on:" in text
    assert "SystemExit: 3" in text and "SystemExit: 4" in text


ACTIONS_ON_THE_PROCESS = [
    # (action, arguments ("{dir}": the modules' directory), the value, or the exception's type)
    ("write_to_closed_pipe", {}, "BrokenPipeError"),
    ("write_past_file_size_limit", {"path": "{dir}/big"}, "OSError"),
    # The child starts with no signal blocked, and SIGTERM ends it.
    ("terminate_child", {}, ["0000000000000000", -15]),
    # A forked child never answers; the parent's answer comes.
    ("fork_and_return", {}, ["the parent", 0]),
    ("async_fork_and_return", {}, ["the parent", 0]),
    # sys.executable is a Python; multiprocessing's "spawn" starts it.
    ("run_python", {"code": "print(6 * 7)"}, "42\n"),
    ("spawn_pool_square", {"n": 7}, 49),
    # sys.argv names the program.
    ("argv", {}, ["trelvon-worker"]),
]


def test_what_an_action_does_to_the_process_stays_with_that_action(bridge, start_worker,
                                                                    actions_dir):
    worker = attached(bridge, start_worker(bridge))
    try:
        acked = set()
        for n, (action, kwargs, expected) in enumerate(ACTIONS_ON_THE_PROCESS, start=1):
            bridge.dispatch(n, action, **with_dir(kwargs, actions_dir))
            results = results_after_acks(bridge, 1, acked)
            assert list(results) == [n], action
            outcome = results[n][1]
            if isinstance(expected, str) and expected.endswith("Error"):
                assert failure(outcome)[0] == expected, action
            else:
                assert outcome.HasField("value"), (action, outcome)
                assert decode(outcome.value) == expected, action
            # The worker still answers, and only once per dispatch.
            bridge.dispatch(1000 + n, "add", a=n, b=1)
            after = results_after_acks(bridge, 1, acked)
            assert list(after) == [1000 + n], action
            assert after[1000 + n][1].value.primitive_value.int_value == n + 1
    finally:
        stop(worker)


def limit_address_space(worker, spare_mib):
    """Lets the worker map only `spare_mib` MiB more: no 8 MiB action thread stack fits."""
    with open(f"/proc/{worker.pid}/status") as status:
        size_kib = int([line.split()[1] for line in status if line.startswith("VmSize:")][0])
    limit = (size_kib << 10) + (spare_mib << 20)
    resource.prlimit(worker.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))


def lift_address_space_limit(worker):
    resource.prlimit(worker.pid, resource.RLIMIT_AS,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def test_a_dispatch_without_a_thread_waits_for_one_off_the_reading_thread(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, concurrency=4, stderr=subprocess.PIPE))
    try:
        acked = set()
        polls = iter(range(1000, 2000))

        def held():
            delivery = next(polls)
            bridge.dispatch(delivery, "async_count_held")
            return decode(results_after_acks(bridge, 1, acked)[delivery][1].value)

        # No thread can start: the first dispatch runs on the thread the worker has kept since
        # it started, the second waits (neither on the reading thread: async actions are
        # answered meanwhile).
        limit_address_space(worker, 4)
        bridge.dispatch(1, "hold_counted")
        bridge.dispatch(5, "hold_counted")
        bridge.dispatch(2, "async_add", a=1, b=2)
        assert list(results_after_acks(bridge, 1, acked)) == [2]
        wait_until(lambda: held() == 1, timeout=10, what="the first dispatch on the kept thread")
        time.sleep(0.5)
        assert held() == 1, "the second dispatch ran without a thread"
        assert bridge.inbound.empty(), "a dispatch without a thread was answered"
        # Threads start again: the waiting dispatch gets one without a new dispatch to trigger
        # it, and the release reaches both.
        lift_address_space_limit(worker)
        while held() != 2:
            time.sleep(0.05)
        bridge.dispatch(3, "release")
        results = results_after_acks(bridge, 3, acked)
        assert results[1][1].value.primitive_value.bool_value is True
        assert results[5][1].value.primitive_value.bool_value is True
        bridge.dispatch(4, "add", a=2, b=2)
        assert results_after_acks(bridge, 1, acked)[4][1].value.primitive_value.int_value == 4
    finally:
        lift_address_space_limit(worker)
        stop(worker)
    assert "trelvon-worker: no thread for an action (failed to spawn thread: " in \
        worker.stderr.read()


RESOLUTION_CASES = [
    # (module, action, arguments ("{dir}": the modules' directory), the value, or the
    # ActionNotFoundError's text)
    (MODULE, "add", {"a": 1, "b": 2}, 3),
    ("worker_test_other", "add", {"a": 1, "b": 2}, "other"),
    ("", "only_here", {}, "other module"),
    ("", "echo", {"value": 4}, 4),
    ("", "add", {"a": 1, "b": 2},
     "action add is ambiguous: it is defined in the user modules worker_test_actions, "
     "worker_test_other"),
    ("", "nowhere", {}, f"action nowhere not found in the user modules ({USER_MODULES})"),
    ("subprocess", "getoutput", {"cmd": "id"},
     "action subprocess.getoutput not found: module subprocess is not one of the worker's user "
     "modules"),
    ("os", "system", {"command": "id"},
     "action os.system not found: module os is not one of the worker's user modules"),
    ("worker_test_marking", "run", {},
     "action worker_test_marking.run not found: module worker_test_marking is not one of the "
     "worker's user modules"),
    # Names the module's namespace holds that are no function of it.
    (MODULE, "os", {}, "action worker_test_actions.os not found"),
    (MODULE, "os.system", {"command": "id"}, "action worker_test_actions.os.system not found"),
    (MODULE, "__builtins__", {}, "action worker_test_actions.__builtins__ not found"),
    (MODULE, "__class__", {}, "action worker_test_actions.__class__ not found"),
    # A user module's own functions, decorated ones by the function they wrap, and a function
    # it takes from another user module.
    (EXPORTING_MODULE, "greeted", {"name": "ann"}, ["logged", "hello ann"]),
    (EXPORTING_MODULE, "doubled", {"n": 4}, 8),
    (EXPORTING_MODULE, "async_doubled", {"n": 5}, 10),
    (EXPORTING_MODULE, "tripled", {"n": 2}, 6),
    (EXPORTING_MODULE, "only_here", {}, "other module"),
    # What it imports from elsewhere, coroutine functions included, with or without its name.
    (EXPORTING_MODULE, "system", {"command": "touch {dir}/ran"},
     "action worker_test_exporting.system not found"),
    (EXPORTING_MODULE, "getoutput", {"cmd": "touch {dir}/ran"},
     "action worker_test_exporting.getoutput not found"),
    (EXPORTING_MODULE, "rmtree", {"path": "{dir}/kept"},
     "action worker_test_exporting.rmtree not found"),
    (EXPORTING_MODULE, "getenv", {"key": "WORKER_TEST_MARK"},
     "action worker_test_exporting.getenv not found"),
    ("", "getenv", {"key": "WORKER_TEST_MARK"},
     f"action getenv not found in the user modules ({USER_MODULES})"),
    (EXPORTING_MODULE, "create_subprocess_shell", {"cmd": "touch {dir}/ran"},
     "action worker_test_exporting.create_subprocess_shell not found"),
    (EXPORTING_MODULE, "sleep", {"delay": 0}, "action worker_test_exporting.sleep not found"),
    (EXPORTING_MODULE, "unlisted", {}, "action worker_test_exporting.unlisted not found"),
    # Callables that are no function: a class, a callable object, a partial; a private name.
    (EXPORTING_MODULE, "Point", {"x": 1, "y": 2}, "action worker_test_exporting.Point not found"),
    (EXPORTING_MODULE, "greeter", {"name": "x"}, "action worker_test_exporting.greeter not found"),
    (EXPORTING_MODULE, "partial_tripled", {},
     "action worker_test_exporting.partial_tripled not found"),
    (EXPORTING_MODULE, "_private", {}, "action worker_test_exporting._private not found"),
    ("", "_private", {}, f"action _private not found in the user modules ({USER_MODULES})"),
]


def test_only_actions_of_the_user_modules_resolve(bridge, start_worker, actions_dir):
    (actions_dir / "kept").mkdir()
    worker = attached(bridge, start_worker(
        bridge, modules=(MODULE, "worker_test_other", EXPORTING_MODULE)))
    try:
        for n, (module, action, kwargs, _) in enumerate(RESOLUTION_CASES, start=1):
            bridge.dispatch(n, action, module=module, **with_dir(kwargs, actions_dir))
        # A model argument naming a module that is not loaded stays its data.
        bridge.dispatch(100, "echo", value=Model("worker_test_marking", "Anything", {"a": 1}))
        results = results_after_acks(bridge, len(RESOLUTION_CASES) + 1)
        for n, (module, action, _, expected) in enumerate(RESOLUTION_CASES, start=1):
            outcome = results[n][1]
            if isinstance(expected, str) and expected.startswith("action "):
                # The text, then what follows it (the rule, the nearest actions, the modules).
                kind, text = failure(outcome)
                assert kind == "ActionNotFoundError", (module, action)
                assert text == expected or re.match(re.escape(expected) + "[:;] ", text), \
                    (module, action, text)
            else:
                assert decode(outcome.value) == expected, (module, action)
        assert decode(results[100][1].value) == {"a": 1}
        assert not (actions_dir / "imported").exists(), "a dispatch imported a module"
        assert not (actions_dir / "ran").exists(), "a command ran"
        assert (actions_dir / "kept").is_dir()
    finally:
        stop(worker)


@pytest.mark.parametrize("value", [
    None, True, False, 0, -7, 2**63 - 1, -2**63, 1.5, "", "text", "żółw", [], (),
    [1, "a", None], (1, 2), {}, {"k": [1, {"n": 2}]}, [(1, [2, (3,)])],
])
def test_values_round_trip(bridge, start_worker, value):
    worker = attached(bridge, start_worker(bridge))
    try:
        bridge.dispatch(1, "echo", value=value)
        outcome = results_after_acks(bridge, 1)[1][1]
        assert outcome.HasField("value"), outcome
        assert decode(outcome.value) == value
        assert type(decode(outcome.value)) is type(value)
    finally:
        stop(worker)


def test_models_travel_as_their_class_data(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge))
    try:
        bridge.dispatch(1, "make_point", x=2, y=5)
        made = decode(results_after_acks(bridge, 1)[1][1].value)
        assert made == Model(MODULE, "Point", {"x": 2, "y": 5})
        # Back as an argument, it is an instance of its (loaded) class again.
        bridge.dispatch(2, "point_sum", point=made)
        assert results_after_acks(bridge, 1)[2][1].value.primitive_value.int_value == 7
    finally:
        stop(worker)


CANNOT_TRAVEL = [
    # (returned value, as Python source; the exception's type; a part of its message)
    ("2**63", "ResultEncodingError", "integer 9223372036854775808 does not fit in 64 bits"),
    ("{1: 'x'}", "ResultEncodingError", "dict key 1 is not a string"),
    ("{'a': set()}", "ResultEncodingError", "a value of type set cannot be encoded"),
    ("['ok', '\\udcff']", "ResultEncodingError",
     "a string that is not valid UTF-8 cannot be encoded"),
    ("{'\\udcff': 1}", "ResultEncodingError", "dict key '\\udcff' is not valid UTF-8"),
    ("nested(60)", "ResultEncodingError", "value nests too deeply"),
    # Failures of the conversion's own Python code are answered too.
    ("locked_result()", "TypeError", "cannot pickle '_thread.lock' object"),
    ("huge_int_text()", "ValueError", "Exceeds the limit"),
]


def test_results_that_cannot_travel_are_answered_as_exceptions(bridge, start_worker,
                                                                actions_dir):
    # A plain result that fails to encode is answered, so its slot is free for the next
    # dispatch: one action thread serves them all.
    (actions_dir / "worker_test_values.py").write_text(textwrap.dedent('''
        from worker_test_actions import *

        def nested(depth):
            value = []
            for _ in range(depth):
                value = [value]
            return value

        def returning(source):
            return eval(source)

        async def async_returning(source):
            return eval(source)
    '''))
    worker = attached(bridge, start_worker(bridge, concurrency=1,
                                           modules=("worker_test_values",)))
    try:
        for n, (source, _, _) in enumerate(CANNOT_TRAVEL):
            bridge.dispatch(2 * n + 1, "returning", module="worker_test_values", source=source)
            bridge.dispatch(2 * n + 2, "async_returning", module="worker_test_values",
                            source=source)
        bridge.dispatch(1000, "returning", module="worker_test_values", source="nested(48)")
        results = results_after_acks(bridge, 2 * len(CANNOT_TRAVEL) + 1)
        for n, (source, type_id, text) in enumerate(CANNOT_TRAVEL):
            for delivery in (2 * n + 1, 2 * n + 2):
                got_type, got_text = failure(results[delivery][1])
                assert got_type == type_id, (source, delivery)
                assert text in got_text, (source, delivery)
        assert results[1000][1].HasField("value")
    finally:
        stop(worker)


def test_large_values_fail_only_their_own_call(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, concurrency=4))
    try:
        bridge.dispatch(1, "hold")
        bridge.dispatch(2, "length", text="y" * (5 * 1000 * 1000))
        bridge.dispatch(3, "sized_text", size=30 * 1000 * 1000)
        bridge.dispatch(4, "sized_text", size=MESSAGE_LIMIT - 1000)
        bridge.dispatch(5, "release")
        results = results_after_acks(bridge, 5)
        assert results[1][1].value.primitive_value.bool_value is True
        assert results[2][1].value.primitive_value.int_value == 5 * 1000 * 1000
        type_id, text = failure(results[3][1])
        assert type_id == "ResultEncodingError"
        assert "exceeds the 26214400-byte message limit" in text
        assert len(results[4][1].value.primitive_value.string_value) == MESSAGE_LIMIT - 1000
        bridge.dispatch(6, "add", a=1, b=1)
        assert results_after_acks(bridge, 1)[6][1].value.primitive_value.int_value == 2
    finally:
        stop(worker)


def test_failures_are_reported_on_stderr_with_the_action(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, stderr=subprocess.PIPE))
    bridge.dispatch(1, "boom", message="gone")
    bridge.dispatch(2, "nope", module="subprocess")
    results_after_acks(bridge, 2)
    stop(worker)
    text = worker.stderr.read()
    assert "trelvon-worker: action worker_test_actions.boom failed:\nTraceback" in text
    assert 'in boom\n    raise KeyError(message)\nKeyError: \'gone\'' in text
    assert "trelvon-worker: action subprocess.nope failed:" in text


FORKED_CHILD_ENDS = [
    # (how the child's code ends, the exit status python3 gives it, what it writes)
    ("return", 0, None),
    ("exit 3", 3, None),
    ("exit text", 1, "the child gives up"),
    ("raise", 1, "ValueError: the child fails"),
]


@pytest.mark.parametrize("action", ["fork_and_end", "async_fork_and_end"])
def test_a_forked_child_ends_with_its_own_status(bridge, start_worker, action):
    worker = attached(bridge, start_worker(bridge, stderr=subprocess.PIPE))
    try:
        for n, (how, status, _) in enumerate(FORKED_CHILD_ENDS, start=1):
            bridge.dispatch(n, action, how=how)
            assert decode(results_after_acks(bridge, 1)[n][1].value) == status, how
    finally:
        stop(worker)
    text = worker.stderr.read()
    for how, _, written in FORKED_CHILD_ENDS:
        if written:
            assert written in text, how
    assert "Traceback (most recent call last)" in text
    # The child answers nothing and is no failed action.
    assert f"action {MODULE}.{action} failed" not in text, text


SIGNALS = textwrap.dedent('''
    import signal

    def leave(signum, frame):
        print("the user module's handler ran", flush=True)
        raise SystemExit(7)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGUSR1, leave)

    def set_handler():
        signal.signal(signal.SIGUSR2, leave)
''')


def test_a_user_modules_signal_handlers_neither_keep_the_worker_nor_run_in_actions(
        bridge, start_worker, actions_dir):
    (actions_dir / "worker_test_signals.py").write_text(SIGNALS)
    worker = attached(bridge, start_worker(bridge, modules=(MODULE, "worker_test_signals"),
                                           stderr=subprocess.PIPE, stdout=subprocess.PIPE))
    try:
        acked = set()
        # Quick actions run on the thread that reads; none of them runs the module's handler of
        # a signal that came meanwhile.
        for delivery in range(1, 6):
            bridge.dispatch(delivery, "add", a=delivery, b=1)
            assert results_after_acks(bridge, 1, acked)[delivery][1].HasField("value")
        worker.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        for delivery in range(6, 11):
            bridge.dispatch(delivery, "add", a=delivery, b=1)
            outcome = results_after_acks(bridge, 1, acked)[delivery][1]
            assert outcome.value.primitive_value.int_value == delivery + 1, outcome
        # An action cannot set one either (Python allows that on the main thread only).
        bridge.dispatch(11, "set_handler", module="worker_test_signals")
        assert failure(results_after_acks(bridge, 1, acked)[11][1])[0] == "ValueError"
    finally:
        # The node's stop still stops it.
        stop(worker)
    text = worker.stderr.read()
    # A signal ignored when the worker started (SIGINT under a shell's background job) stays
    # ignored, and the module's SIG_IGN changes nothing there.
    names = ["SIGTERM"]
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        names.append("SIGINT")
    for name in names:
        assert (f"trelvon-worker: a user module set its own disposition of {name}; the worker's "
                "stop takes it back") in text
    assert "the user module's handler ran" not in worker.stdout.read()


MASKING = textwrap.dedent('''
    import signal, subprocess

    # Blocked at import, on the thread that imports: every thread started later would inherit
    # it, and every process those threads start.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})


    def _sigterm_blocked_in_a_child():
        status = subprocess.run(["grep", "SigBlk", "/proc/self/status"], capture_output=True,
                                text=True, check=True).stdout
        return bool(int(status.split()[1], 16) & (1 << (signal.SIGTERM - 1)))


    def masks(block=False):
        # SIGTERM blocked in this action's thread, and in a process it starts; `block` then
        # blocks it in this thread, for whatever runs on the thread next.
        seen = [signal.SIGTERM in signal.pthread_sigmask(signal.SIG_BLOCK, []),
                _sigterm_blocked_in_a_child()]
        if block:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        return seen


    async def async_masks():
        return masks()
''')


def test_sigterm_blocked_by_a_user_module_is_blocked_in_no_action_thread_nor_child(
        bridge, start_worker, actions_dir):
    (actions_dir / "worker_test_masking.py").write_text(MASKING)
    worker = attached(bridge, start_worker(bridge, concurrency=1,
                                           modules=("worker_test_masking",),
                                           stderr=subprocess.PIPE))
    try:
        acked = set()
        # One action thread: an action that blocks SIGTERM leaves it blocked on the thread the
        # next action runs on, unless each action starts afresh.
        for delivery, (action, kwargs) in enumerate(
                [("masks", {"block": True}), ("masks", {}), ("async_masks", {}),
                 ("masks", {"block": True}), ("async_masks", {}), ("masks", {})], start=1):
            bridge.dispatch(delivery, action, module="worker_test_masking", **kwargs)
            outcome = results_after_acks(bridge, 1, acked)[delivery][1]
            assert decode(outcome.value) == [False, False], (delivery, action, outcome)
    finally:
        # And the node's stop still stops it.
        stop(worker)
    assert ("trelvon-worker: a user module blocked SIGTERM at import; the worker's threads and "
            "what its actions start have it unblocked") in worker.stderr.read()


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_missing_action_costs_little_in_a_module_of_thousands_and_is_matched_without_case(
        bridge, start_worker, actions_dir):
    # 3,000 actions, all of a shape near the missing names: the nearest-action hint has them
    # all to look at, at every miss.
    (actions_dir / "worker_test_many.py").write_text(
        "def greet(name):\n    return name\n\n" +
        "".join(f"def handle_order_{i:04d}():\n    return {i}\n\n" for i in range(3000)))
    worker = attached(bridge, start_worker(bridge, modules=("worker_test_many",)))
    try:
        bridge.dispatch(1, "greet", module="worker_test_many", name="x")
        assert decode(results_after_acks(bridge, 1)[1][1].value) == "x"
        misses = 50
        before = cpu_seconds(worker.pid)
        for delivery in range(2, 2 + misses):
            bridge.dispatch(delivery, f"handle_ordr_{delivery:04d}", module="worker_test_many")
        results = results_after_acks(bridge, misses)
        spent = cpu_seconds(worker.pid) - before
        for delivery in range(2, 2 + misses):
            kind, text = failure(results[delivery][1])
            assert kind == "ActionNotFoundError"
            assert f"the nearest actions of worker_test_many: handle_order_{delivery:04d}" in text
        # Each miss used to take about 0.1 s of the worker's CPU; now well under 1 ms.
        assert spent / misses < 0.01, f"{spent / misses * 1000:.1f} ms of CPU per miss"
        # Without regard to case, with or without the module's name.
        bridge.dispatch(100, "GREET", module="worker_test_many")
        bridge.dispatch(101, "Greet", module="")
        results = results_after_acks(bridge, 2)
        assert "the nearest actions of worker_test_many: greet;" in failure(results[100][1])[1]
        assert ("the nearest actions of the user modules: worker_test_many.greet;"
                in failure(results[101][1])[1])
    finally:
        stop(worker)


def test_a_refused_thread_waits_for_no_unrelated_action(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, concurrency=4, stderr=subprocess.PIPE))
    try:
        acked = set()
        bridge.dispatch(1, "hold")
        bridge.dispatch(2, "async_count_held")
        wait_until_held = results_after_acks(bridge, 1, acked)
        assert decode(wait_until_held[2][1].value) in (0, 1)
        # No thread can start: the plain dispatches run on the thread the worker keeps, one
        # after the other, while the hold runs.
        limit_address_space(worker, 4)
        for delivery in (3, 4):
            bridge.dispatch(delivery, "add", a=delivery, b=1)
        bridge.dispatch(5, "async_add", a=1, b=2)
        results = results_after_acks(bridge, 3, acked)
        assert {d: r[1].value.primitive_value.int_value for d, r in results.items()} == \
            {3: 4, 4: 5, 5: 3}
        lift_address_space_limit(worker)
        bridge.dispatch(6, "release")
        assert results_after_acks(bridge, 2, acked)[1][1].value.primitive_value.bool_value
    finally:
        lift_address_space_limit(worker)
        stop(worker)


def test_names_longer_than_any_action_are_refused_without_being_kept(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge, stderr=subprocess.DEVNULL))
    try:
        acked = set()
        bridge.dispatch(1, "a" * 1024)
        type_id, text = failure(results_after_acks(bridge, 1, acked)[1][1])
        assert type_id == "ActionNotFoundError" and "a" * 1024 in text
        bridge.dispatch(2, "a" * 1025)
        bridge.dispatch(3, "add", module="m" * 1025)
        results = results_after_acks(bridge, 2, acked)
        for delivery in (2, 3):
            assert failure(results[delivery][1]) == (
                "ActionNotFoundError", "an action or module name of 1025 bytes is longer than "
                "any action's: names have at most 1024 bytes"), delivery

        def resident_mib():
            with open(f"/proc/{worker.pid}/status") as status:
                return int([line.split()[1] for line in status
                            if line.startswith("VmRSS:")][0]) >> 10
        before = resident_mib()
        for n in range(150):
            bridge.dispatch(100 + n, f"{n:06d}" + "x" * (1 << 20))
            results_after_acks(bridge, 1, acked)
        grown = resident_mib() - before
        assert grown < 64, f"150 names of 1 MiB grew the worker by {grown} MiB"
    finally:
        stop(worker)


def test_a_user_modules_lazy_objects_are_not_asked_for_attributes(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge))
    try:
        bridge.dispatch(1, "lazy")
        bridge.dispatch(2, "computed")
        bridge.dispatch(3, "probed_names")
        results = results_after_acks(bridge, 3)
        assert failure(results[1][1])[0] == "ActionNotFoundError"
        assert failure(results[2][1])[0] == "ActionNotFoundError"
        assert decode(results[3][1].value) == []
    finally:
        stop(worker)


def test_a_synchronous_wrapper_of_an_async_action_is_awaited(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge))
    try:
        bridge.dispatch(1, "wrapped_async", n=4)
        bridge.dispatch(2, "cached_async", n=5)
        results = results_after_acks(bridge, 2)
        assert decode(results[1][1].value) == [4, False]
        assert decode(results[2][1].value) == 6
    finally:
        stop(worker)


def test_an_async_name_rebound_to_a_plain_function_holds_up_no_async_action(bridge,
                                                                          start_worker):
    worker = attached(bridge, start_worker(bridge))
    try:
        acked = set()
        bridge.dispatch(1, "rebind")
        assert decode(results_after_acks(bridge, 1, acked)[1][1].value) == "rebound"
        # The name was an `async def` at start; what it holds now blocks on an action thread.
        bridge.dispatch(2, "rebound")
        bridge.dispatch(3, "async_add", a=1, b=2)
        assert list(results_after_acks(bridge, 1, acked)) == [3]
        bridge.dispatch(4, "release")
        results = results_after_acks(bridge, 2, acked)
        assert results[2][1].value.primitive_value.bool_value is True
    finally:
        stop(worker)


def test_the_end_of_the_call_waits_for_no_blocked_action(bridge, start_worker):
    worker = attached(bridge, start_worker(bridge))
    acked = set()
    # Quick in its first runs, the action then runs on the reading thread, and blocks there.
    for delivery in range(1, 21):
        bridge.dispatch(delivery, "maybe_hold", hold=False)
        assert results_after_acks(bridge, 1, acked)[delivery][1].HasField("value")
    bridge.dispatch(21, "maybe_hold", hold=True, timeout=600)
    bridge.dispatch(22, "add", a=1, b=2)
    assert results_after_acks(bridge, 1, acked)[22][1].value.primitive_value.int_value == 3
    # The node ends the call: the worker ends (status 0) with the action still blocked.
    bridge.outbound.put(None)
    assert worker.wait(timeout=TIMEOUT) == 0
