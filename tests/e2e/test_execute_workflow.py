"""Black-box tests of ExecuteWorkflow: a workflow run inside the real trelvon-bridge over one
stream, with the test as the client that executes the actions."""
import os
import queue
import re
import struct
import threading
import time

import grpc
import pytest

from bridge_process import Bridge
from trelvon.client import Client, WorkflowError, from_value, program_from_source, to_value
from trelvon.proto import ast_pb2, messages_pb2, python_value_pb2



@pytest.fixture
def start_bridge(build_dir):
    started = []

    def start(env):
        bridge = Bridge(build_dir, {"TRELVON_LOG": "debug", **env})
        started.append(bridge)
        return bridge.serving()

    yield start
    for bridge in started:
        bridge.stop()


@pytest.fixture(params=["memory", "database"])
def bridge(request, start_bridge):
    """The bridge in memory mode, and beside the database mode."""
    if request.param == "memory":
        return start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "true"})
    return start_bridge({"TRELVON_DATABASE_URL": request.getfixturevalue("database_url")})


@pytest.fixture
def memory_bridge(start_bridge):
    return start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "true"})


class Session:
    """One ExecuteWorkflow call driven message by message."""

    def __init__(self, bridge, first=None, timeout=60):
        self._requests = queue.Queue()
        self._end = object()
        if first is not None:
            self._requests.put(first)
        client = Client(bridge.address, channel=bridge.channel)
        self.call = client.stub.ExecuteWorkflow(self._outgoing(), timeout=timeout)
        self._responses = iter(self.call)

    @classmethod
    def start(cls, bridge, source, arguments=None, skip_sleep=False):
        first = messages_pb2.WorkflowStreamRequest(
            registration=Client.registration(program_from_source(source), "wf",
                                             arguments=arguments),
            skip_sleep=skip_sleep)
        return cls(bridge, first)

    def _outgoing(self):
        while True:
            item = self._requests.get()
            if item is self._end:
                return
            yield item

    def send(self, request):
        self._requests.put(request)

    def answer(self, dispatch, value=None, raised=None, metadata=None):
        outcome = python_value_pb2.ActionOutcome()
        if raised is not None:
            outcome.exception.type_id = raised
            outcome.exception.details.CopyFrom(to_value("failed"))
        else:
            outcome.value.CopyFrom(to_value(value))
        self.send(messages_pb2.WorkflowStreamRequest(action_result=messages_pb2.ActionResult(
            metadata=dispatch.metadata if metadata is None else metadata,
            payload=outcome.SerializeToString())))

    def close_send(self):
        self._requests.put(self._end)

    def next(self):
        return next(self._responses)

    def dispatches(self, count):
        out = []
        for _ in range(count):
            response = self.next()
            assert response.WhichOneof("kind") == "action_dispatch", response
            out.append(response.action_dispatch)
        return out

    def outcome(self):
        """The run's value (WorkflowError for an exception); the stream then ends with OK."""
        response = self.next()
        assert response.WhichOneof("kind") == "outcome", response
        with pytest.raises(StopIteration):
            self.next()
        assert self.call.code() == grpc.StatusCode.OK
        self.close_send()
        outcome = python_value_pb2.WorkflowOutcome.FromString(response.outcome.payload)
        if outcome.WhichOneof("outcome") == "exception":
            return WorkflowError(outcome.exception.type_id, None)
        return from_value(outcome.value)

    def failure(self):
        """The status that ended the call, after any remaining responses."""
        with pytest.raises(grpc.RpcError) as info:
            while True:
                self.next()
        self.close_send()
        return info.value.code(), info.value.details()


def kwargs(dispatch):
    args = python_value_pb2.ActionArguments.FromString(dispatch.arguments)
    from trelvon.client import from_value
    return {a.key: from_value(a.value) for a in args.arguments}


def run_threads(bridge):
    """Threads of in-memory runs: each run's stream thread ("inmem stream") and its driver
    thread, which carries the name of the worker that started it ("bridge worker", a pool of 16
    that never changes size)."""
    names = []
    for tid in os.listdir(f"/proc/{bridge.process.pid}/task"):
        try:
            with open(f"/proc/{bridge.process.pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile (between the listing and the read)
    return names.count("inmem stream") + names.count("bridge worker") - 16


def wait_for_no_run_threads(bridge, timeout=30):
    end = time.monotonic() + timeout
    while run_threads(bridge) > 0 and time.monotonic() < end:
        time.sleep(0.05)
    assert run_threads(bridge) == 0


# ---- workflows run through the client helper, actions answered as they come

WORKFLOWS = [
    ("straight line", """
def wf(a, b):
    x = t.add(x=a, y=b)
    y = t.add(x=x, y=10)
    return [x, y]
""", {"a": 1, "b": 2}, [3, 13]),
    ("branches and loops", """
def wf(n):
    total = 0
    for i in range(n):
        if i % 2 == 0:
            total = t.add(x=total, y=i)
        else:
            total = total - 1
    while total > 3:
        total = t.add(x=total, y=-2)
    return total
""", {"n": 5}, 2),
    ("parallel and spread", """
def wf(n):
    a, b = parallel(t.add(x=1, y=1), t.add(x=2, y=2))
    ys = [t.add(x=i, y=100) for i in range(n)]
    return [a, b, ys]
""", {"n": 3}, [2, 4, [100, 101, 102]]),
    ("caught action exception", """
def wf():
    try:
        y = t.fail(x=1)
    except ZeroDivisionError as e:
        y = "caught"
    return y
""", {}, "caught"),
    ("skipped sleep", """
def wf():
    sleep(3600)
    return t.add(x=1, y=2)
""", {}, 3),
]


@pytest.mark.parametrize("name,source,arguments,expected", WORKFLOWS, ids=[w[0] for w in WORKFLOWS])
def test_workflows_run_with_local_actions(bridge, name, source, arguments, expected):
    client = Client(bridge.address, channel=bridge.channel)
    actions = {"add": lambda x, y: x + y, "fail": lambda x: 1 / 0}
    assert client.run_workflow(program_from_source(source), arguments, actions=actions,
                               skip_sleep=True, timeout=60) == expected


def test_unhandled_action_exception_is_the_outcome(bridge):
    client = Client(bridge.address, channel=bridge.channel)
    with pytest.raises(WorkflowError) as info:
        client.run_workflow(program_from_source("""
def wf():
    return t.fail(x=1)
"""), actions={"fail": lambda x: 1 / 0}, timeout=60)
    assert info.value.type_id == "ZeroDivisionError"


def test_retry_until_success_in_memory(memory_bridge):
    calls = []

    def flaky(x):
        calls.append(x)
        if len(calls) < 3:
            raise OSError("boom")
        return 42

    client = Client(memory_bridge.address, channel=memory_bridge.channel)
    assert client.run_workflow(program_from_source("""
def wf():
    return t.f(x=1, _policies=[retry(3, on=["OSError"])])
"""), actions={"f": flaky}, timeout=60) == 42
    assert calls == [1, 1, 1]


# ---- the protocol, message by message

def test_parallel_results_answered_in_reverse_order(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    a, b, c = parallel(t.f(x=1), t.f(x=2), t.f(x=3))
    return [a, b, c]
""")
    dispatches = s.dispatches(3)
    for d in dispatches:
        assert len(d.metadata) == 16
        assert d.action_name == "f"
    for d in reversed(dispatches):
        s.answer(d, kwargs(d)["x"] * 10)
    assert s.outcome() == [10, 20, 30]


def test_dispatch_metadata_is_effect_number_then_promise_id(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    a = t.f(x=1)
    b = t.f(x=2)
    return a + b
""")
    first = s.dispatches(1)[0]
    effect, promise = struct.unpack(">QQ", first.metadata)
    s.answer(first, 1)
    second = s.dispatches(1)[0]
    effect2, promise2 = struct.unpack(">QQ", second.metadata)
    assert (effect2, promise2) != (effect, promise)
    assert effect2 > effect
    # 20 bytes: the first 16 are used.
    s.answer(second, 2, metadata=second.metadata + b"\x00\x01\x02\x03")
    assert s.outcome() == 3


def test_duplicate_result_and_second_registration_are_ignored(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    a = t.f(x=1)
    b = t.f(x=2)
    return [a, b]
""")
    first = s.dispatches(1)[0]
    s.answer(first, "one")
    s.answer(first, "again")  # stale: logged and ignored
    s.send(messages_pb2.WorkflowStreamRequest(
        registration=Client.registration(program_from_source("def wf():\n    return 0\n"), "x")))
    s.send(messages_pb2.WorkflowStreamRequest())  # no kind: ignored
    second = s.dispatches(1)[0]
    s.answer(second, "two")
    assert s.outcome() == ["one", "two"]


def test_action_failure_raised_by_client(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    try:
        y = t.f(x=1)
    except KeyError:
        y = "handled"
    return y
""")
    s.answer(s.dispatches(1)[0], raised="KeyError")
    assert s.outcome() == "handled"


@pytest.mark.parametrize("first,message", [
    (messages_pb2.WorkflowStreamRequest(action_result=messages_pb2.ActionResult()),
     "first message must be a WorkflowRegistration"),
    (messages_pb2.WorkflowStreamRequest(), "first message must be a WorkflowRegistration"),
    (None, "stream closed before registration"),
], ids=["action result first", "no kind", "empty stream"])
def test_malformed_first_message_is_refused(memory_bridge, first, message):
    s = Session(memory_bridge, first)
    s.close_send()
    assert s.failure() == (grpc.StatusCode.INVALID_ARGUMENT, message)


def with_call_renamed(program, name, to, global_function):
    """`program` with every call of `name` made a call of `to` as `global_function`: a call the
    client would not send."""
    stack = [program]
    while stack:
        message = stack.pop()
        if message.DESCRIPTOR.name == "FunctionCall" and message.name == name:
            message.name = to
            message.global_function = global_function
        for field, value in message.ListFields():
            if field.message_type is not None:
                stack.extend(value if field.label == field.LABEL_REPEATED else [value])
    return program


def test_setup_failures_name_their_step(memory_bridge):
    # (name, registration, status, text): what does not decode or compile is the client's error.
    is_exception = with_call_renamed(
        program_from_source("def wf(a):\n    b = 1\n    return len(a)\n"), "len",
        "isexception", ast_pb2.GLOBAL_FUNCTION_IS_EXCEPTION)
    cases = [
        ("a built-in the compiler does not take", messages_pb2.WorkflowRegistration(
            ir=is_exception.SerializeToString(),
            arguments=python_value_pb2.WorkflowArguments(arguments=[
                python_value_pb2.WorkflowArgument(key="a", value=to_value(1))
            ]).SerializeToString()),
         grpc.StatusCode.INVALID_ARGUMENT,
         r"^setup runtime: compile: line 3: function call `isexception` is not supported: "
         r"global functions are not supported$"),
        ("enumerate outside a for", messages_pb2.WorkflowRegistration(
            ir=program_from_source("def wf():\n    x = enumerate([1])\n    return x\n")
            .SerializeToString()),
         grpc.StatusCode.INVALID_ARGUMENT,
         r"^setup runtime: compile: line 2: function call `enumerate` is not supported: "
         r"global functions are not supported$"),
        ("argument without a value", messages_pb2.WorkflowRegistration(
            ir=program_from_source("def wf(a):\n    return a\n").SerializeToString(),
            arguments=python_value_pb2.WorkflowArguments(
                arguments=[python_value_pb2.WorkflowArgument(key="a")]).SerializeToString()),
         grpc.StatusCode.INVALID_ARGUMENT,
         r"^setup runtime: convert workflow arguments: reading the workflow arguments: "),
        ("no function", messages_pb2.WorkflowRegistration(
            ir=ast_pb2.Program().SerializeToString()),
         grpc.StatusCode.INTERNAL,
         r"^setup runtime: invalid entrypoint: function f0 is not found in the functions table$"),
        ("undecodable program", messages_pb2.WorkflowRegistration(ir=b"\xff\xff"),
         grpc.StatusCode.INVALID_ARGUMENT, r"^setup runtime: decode IR: "),
    ]
    for name, registration, status, pattern in cases:
        s = Session(memory_bridge, messages_pb2.WorkflowStreamRequest(registration=registration))
        code, details = s.failure()
        assert code == status, (name, code)
        assert re.search(pattern, details), (name, details)


def test_malformed_results_end_the_run_as_the_clients_error(memory_bridge):
    cases = [
        ("short metadata", lambda s, d: s.answer(d, 1, metadata=d.metadata[:8]),
         r"^malformed ActionResult \(metadata of 8 bytes, payload of \d+ bytes\): Metadata\(",
         r"unable to decode correlation metadata for an action completion metadata_bytes=8 "
         r"payload_bytes=\d+ error=not enough bytes to decode ActionCallCorrelation"),
        ("undecodable payload", lambda s, d: s.send(messages_pb2.WorkflowStreamRequest(
            action_result=messages_pb2.ActionResult(metadata=d.metadata, payload=b"\xff\xff"))),
         r"^malformed ActionResult \(metadata of 16 bytes, payload of 2 bytes\): Outcome\(",
         r"unable to decode the payload of an action completion metadata_bytes=16 "
         r"payload_bytes=2 error="),
    ]
    for name, answer, status, line in cases:
        start = len(memory_bridge.lines)
        s = Session.start(memory_bridge, "def wf():\n    return t.f(x=1)\n")
        answer(s, s.dispatches(1)[0])
        code, details = s.failure()
        assert code == grpc.StatusCode.INVALID_ARGUMENT, name
        assert re.search(status, details), (name, details)
        memory_bridge.wait_for_line(
            r"INFO trelvon_action_runtime_worker_stream::completions_provider: " + line,
            start=start)
        memory_bridge.wait_for_line(r"DEBUG trelvon_vm_driver_hooks_tracing: vm driver cancelled",
                                    start=start)
    assert " ERROR " not in memory_bridge.log()


def test_messages_that_do_not_decode_are_refused(memory_bridge):
    call = memory_bridge.channel.stream_stream("/trelvon.messages.WorkflowService/ExecuteWorkflow")
    registration = messages_pb2.WorkflowStreamRequest(registration=Client.registration(
        program_from_source("def wf():\n    return t.f(x=1)\n"), "wf")).SerializeToString()
    broken = bytes.fromhex("1203")  # a field that runs past the end of the message
    cases = [
        ("first message", [broken], "first message is not a WorkflowStreamRequest: failed to "
                                    "decode Protobuf message: "),
        ("later message", [registration, broken], "malformed message: failed to decode Protobuf "
                                                  "message: "),
    ]
    for name, items, prefix in cases:
        with pytest.raises(grpc.RpcError) as info:
            list(call(iter(items), timeout=60))
        assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT, name
        assert info.value.details().startswith(prefix), (name, info.value.details())


def test_client_closing_its_side_while_waiting_ends_the_run(memory_bridge):
    s = Session.start(memory_bridge, "def wf():\n    return t.f(x=1)\n")
    s.dispatches(1)
    s.close_send()
    assert s.failure() == (
        grpc.StatusCode.CANCELLED,
        "the client closed its side of the stream while the workflow waited for an action "
        "result or a sleep")
    assert " ERROR " not in memory_bridge.log()


def test_workflow_without_actions_answers_one_outcome(memory_bridge):
    s = Session.start(memory_bridge, "def wf(a):\n    return a * 2\n", {"a": 21})
    assert s.outcome() == 42


def test_outcome_nested_too_deep_is_refused(memory_bridge):
    source = """
def wf(n):
    x = []
    for i in range(n):
        x = [x]
    return x
"""
    shallow = Session.start(memory_bridge, source, {"n": 40})
    assert shallow.outcome() is not None
    deep = Session.start(memory_bridge, source, {"n": 200})
    code, details = deep.failure()
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert details == ("the workflow's result is nested too deeply to be sent to a client (more "
                       "than 100 protobuf message levels)")


@pytest.mark.parametrize("duration", ["-1", '"soon"'])
def test_invalid_sleep_duration_ends_the_run(memory_bridge, duration):
    s = Session.start(memory_bridge, f"def wf():\n    sleep({duration})\n    return 1\n")
    code, details = s.failure()
    assert code == grpc.StatusCode.INTERNAL
    assert details.startswith("the workflow's VM failed: Execution(ExtCallSet(Sleep("), details


def test_sleep_waits_unless_skipped(memory_bridge):
    source = "def wf():\n    sleep(1)\n    return 1\n"
    began = time.monotonic()
    assert Session.start(memory_bridge, source).outcome() == 1
    assert time.monotonic() - began >= 1.0
    assert Session.start(memory_bridge, "def wf():\n    sleep(3600)\n    return 2\n",
                         skip_sleep=True).outcome() == 2


def test_timeout_of_an_unanswered_action(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    try:
        y = t.f(x=1, _policies=[timeout(1)])
    except ActionTimeout:
        y = "timed out"
    return y
""")
    s.dispatches(1)  # never answered
    assert s.outcome() == "timed out"


def test_an_uncaught_timeout_reads_as_its_type_alone(memory_bridge):
    s = Session.start(memory_bridge, "def wf():\n    return t.f(x=1, _policies=[timeout(1)])\n")
    s.dispatches(1)  # never answered
    response = s.next()
    assert response.WhichOneof("kind") == "outcome", response
    s.close_send()
    outcome = python_value_pb2.WorkflowOutcome.FromString(response.outcome.payload)
    # As the client raises it: the exception has no details, and says only its type.
    error = WorkflowError(outcome.exception.type_id, from_value(outcome.exception.details))
    assert str(error) == "ActionTimeout"


def test_huge_sleep_duration_saturates(memory_bridge):
    s = Session.start(memory_bridge, "def wf():\n    sleep(9223372036854775807)\n    return 1\n")
    memory_bridge.wait_for_line(r"DEBUG trelvon_transient_sleep_reconciler: recording sleep")
    # Never elapses (no wrap into the past): the run is still waiting; cancelling ends it.
    with pytest.raises(grpc.FutureTimeoutError):
        s.call.exception(timeout=1)
    s.call.cancel()
    memory_bridge.wait_for_line(r"DEBUG trelvon_transient_execution_worker_stream_bringup: "
                                r"vm driver exited")


# ---- the run's threads end with the client

def test_client_cancellation_stops_the_run(memory_bridge):
    s = Session.start(memory_bridge, "def wf():\n    return t.f(x=1)\n")
    s.dispatches(1)
    assert run_threads(memory_bridge) == 2
    start = len(memory_bridge.lines)
    s.call.cancel()
    s.close_send()
    # The driver stops through its token or through the input's end, whichever it sees first:
    # waited for by the end of the call, or by the status of a run ended without its outcome.
    memory_bridge.wait_for_line(r"DEBUG trelvon_transient_execution_worker_stream_bringup: "
                                r"(vm driver exited|in-memory run cancelled)", start=start)
    wait_for_no_run_threads(memory_bridge)


def test_endless_loop_stops_when_the_client_leaves(memory_bridge):
    s = Session.start(memory_bridge, """
def wf():
    i = 0
    while True:
        i = i + 1
    return i
""")
    memory_bridge.wait_for_line(r"vm driver started")
    s.call.cancel()
    s.close_send()
    memory_bridge.wait_for_line(r"DEBUG trelvon_vm_driver_hooks_tracing: vm driver cancelled")
    wait_for_no_run_threads(memory_bridge)


VM_BOUNDS = ["TRELVON_VM_MAX_STRING_BYTES", "TRELVON_VM_MAX_COLLECTION_ENTRIES",
             "TRELVON_VM_MAX_STATE_BYTES", "TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS",
             "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS"]


def test_the_largest_counts_start_and_run(start_bridge):
    # Every count the bridge reads at the largest it takes: the runs at once and a run's bounds.
    env = {"TRELVON_BRIDGE_IN_MEMORY": "true", "TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS": "4294967295"}
    env.update({name: str(2**64 - 1) for name in VM_BOUNDS})
    bridge = start_bridge(env)
    held = Session.start(bridge, "def wf():\n    return t.f(x=1)\n")
    d = held.dispatches(1)[0]
    assert Session.start(bridge, "def wf():\n    return 7\n").outcome() == 7
    held.answer(d, 5)
    assert held.outcome() == 5


def test_runs_at_once_are_bounded(start_bridge):
    bridge = start_bridge({"TRELVON_BRIDGE_IN_MEMORY": "true",
                           "TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS": "1"})
    held = Session.start(bridge, "def wf():\n    return t.f(x=1)\n")
    d = held.dispatches(1)[0]
    refused = Session.start(bridge, "def wf():\n    return 1\n")
    assert refused.failure() == (grpc.StatusCode.RESOURCE_EXHAUSTED,
                                 "too many in-memory runs: at most 1 run at once")
    held.answer(d, 5)
    assert held.outcome() == 5
    # The slot is given back once the run's threads have ended.
    deadline = time.monotonic() + 30
    while True:
        again = Session.start(bridge, "def wf():\n    return 7\n")
        try:
            assert again.outcome() == 7
            break
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
            assert time.monotonic() < deadline
            time.sleep(0.05)
