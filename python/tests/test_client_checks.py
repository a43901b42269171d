"""The client's checks before and after the bridge: arguments against the entry function's
parameters, the compiler's refusal as CompileError, a changed workflow under a stored version
as VersionConflict, and how a workflow's exception reads."""
import grpc
import pytest

from trelvon.client import (ArgumentsMismatch, Client, CompileError, VersionConflict,
                            WorkflowError, check_arguments, program_from_source, to_value)
from trelvon.proto import messages_pb2, python_value_pb2

BASKET = """
def basket(first, second):
    total = helper(x=first)
    return total + second

def helper(x):
    return x
"""


@pytest.mark.parametrize("arguments,missing,unknown", [
    ({"first": 1, "second": 2}, None, None),
    ({"second": 2, "first": 1}, None, None),
    ({"first": 1}, ["second"], []),
    (None, ["first", "second"], []),
    ({"first": 1, "second": 2, "third": 3}, [], ["third"]),
    ({"frist": 1, "second": 2}, ["first"], ["frist"]),
    # The helper's parameter is not the workflow's.
    ({"first": 1, "second": 2, "x": 3}, [], ["x"]),
])
def test_arguments_must_name_the_entry_functions_parameters(arguments, missing, unknown):
    program = program_from_source(BASKET)
    if missing is None:
        check_arguments(program, arguments)
        return
    with pytest.raises(ArgumentsMismatch) as refused:
        check_arguments(program, arguments)
    assert refused.value.missing == missing
    assert refused.value.unknown == unknown
    assert isinstance(refused.value, TypeError)


def test_the_mismatch_names_the_workflow_and_what_is_wrong():
    with pytest.raises(ArgumentsMismatch) as refused:
        check_arguments(program_from_source(BASKET), {"frist": 1, "zzz": 2})
    assert str(refused.value) == ("the arguments of workflow `basket(first, second)` do not match "
                                  "its parameters: missing `first`, `second`; unknown `frist`, "
                                  "`zzz`")


def test_a_workflow_without_parameters_takes_no_arguments():
    program = program_from_source("def main():\n    return 1\n")
    check_arguments(program, {})
    check_arguments(program, None)
    with pytest.raises(ArgumentsMismatch):
        check_arguments(program, {"a": 1})


class Refusal(grpc.RpcError):
    def __init__(self, code, details):
        super().__init__()
        self._code = code
        self._details = details

    def code(self):
        return self._code

    def details(self):
        return self._details


class Stub:
    """Records the calls; answers each with `reply` or raises it."""

    def __init__(self, reply):
        self.reply = reply
        self.calls = []

    def __getattr__(self, name):
        def call(request, timeout=None):
            self.calls.append(name)
            if isinstance(self.reply, Exception):
                raise self.reply
            return self.reply
        return call


def client_with(stub):
    client = Client.__new__(Client)
    client.stub = stub
    return client


REGISTRATIONS = [
    ("register_workflow", lambda c, p, a: c.register_workflow(p, "basket", arguments=a)),
    ("register_workflow_batch", lambda c, p, a: c.register_workflow_batch(
        p, "basket", count=2, arguments=a)),
    ("register_workflow_batch list", lambda c, p, a: c.register_workflow_batch(
        p, "basket", arguments_list=[{"first": 1, "second": 2}, a])),
    ("register_schedule", lambda c, p, a: c.register_schedule(
        "s", Client.schedule_definition(interval_seconds=60), p, "basket", arguments=a)),
]


@pytest.mark.parametrize("name,register", REGISTRATIONS, ids=[r[0] for r in REGISTRATIONS])
def test_a_mismatch_is_refused_before_the_bridge_is_called(name, register):
    stub = Stub(None)
    with pytest.raises(ArgumentsMismatch):
        register(client_with(stub), program_from_source(BASKET), {"first": 1})
    assert stub.calls == []


@pytest.mark.parametrize("details,message,line", [
    ("compile and store: compilation: line 3: unknown variable `nowhere`",
     "unknown variable `nowhere`", 3),
    ("compile and store: compilation: break statement outside of a loop",
     "break statement outside of a loop", None),
    ("register schedule: compile and store: compilation: line 12: unknown function `g`",
     "unknown function `g`", 12),
])
@pytest.mark.parametrize("name,register", REGISTRATIONS, ids=[r[0] for r in REGISTRATIONS])
def test_a_refused_compilation_is_a_compile_error(name, register, details, message, line):
    stub = Stub(Refusal(grpc.StatusCode.INVALID_ARGUMENT, details))
    with pytest.raises(CompileError) as refused:
        register(client_with(stub), program_from_source(BASKET), {"first": 1, "second": 2})
    assert refused.value.message == message
    assert refused.value.line == line
    assert str(refused.value) == (f"line {line}: {message}" if line else message)


@pytest.mark.parametrize("code,details", [
    (grpc.StatusCode.INTERNAL, "compile and store: store bytecode: Conflict"),
    (grpc.StatusCode.INVALID_ARGUMENT, "registration missing"),
    (grpc.StatusCode.UNAVAILABLE, "compile and store: compilation: line 1: not really"),
])
def test_other_failures_stay_grpc_errors(code, details):
    stub = Stub(Refusal(code, details))
    with pytest.raises(grpc.RpcError) as failed:
        client_with(stub).register_workflow(program_from_source(BASKET), "basket",
                                            arguments={"first": 1, "second": 2})
    assert not isinstance(failed.value, CompileError)
    assert failed.value.details() == details


@pytest.mark.parametrize("details", [
    "compile and store: store bytecode: Conflict",
    "register schedule: compile and store: store bytecode: Conflict",
])
@pytest.mark.parametrize("name,register", REGISTRATIONS, ids=[r[0] for r in REGISTRATIONS])
def test_a_changed_workflow_under_a_stored_version_is_a_version_conflict(name, register, details):
    stub = Stub(Refusal(grpc.StatusCode.INTERNAL, details))
    with pytest.raises(VersionConflict) as conflict:
        register(client_with(stub), program_from_source(BASKET), {"first": 1, "second": 2})
    # It names the pair and says what to do; the bridge's status stays readable.
    assert str(conflict.value) == (
        "workflow `basket` without a version is already registered with a different body, and a "
        "registered version never changes: register the changed workflow under a new version "
        "(the `version` argument)")
    assert (conflict.value.workflow, conflict.value.version) == ("basket", "")
    assert conflict.value.code() == grpc.StatusCode.INTERNAL
    assert conflict.value.details() == details


@pytest.mark.parametrize("version,ir_hash,shown", [("v2", "", "v2"), ("", "h1", "h1"),
                                                    ("v2", "h1", "v2")])
def test_the_conflict_names_the_version_the_bridge_stored_under(version, ir_hash, shown):
    stub = Stub(Refusal(grpc.StatusCode.INTERNAL, "compile and store: store bytecode: Conflict"))
    with pytest.raises(VersionConflict) as conflict:
        client_with(stub).register_workflow(program_from_source(BASKET), "basket", version=version,
                                            ir_hash=ir_hash, arguments={"first": 1, "second": 2})
    assert conflict.value.version == shown
    assert f"version `{shown}`" in str(conflict.value)


@pytest.mark.parametrize("details,text", [
    (None, "ActionTimeout"),
    ("took too long", "ActionTimeout: 'took too long'"),
    ({"after": 3}, "ActionTimeout: {'after': 3}"),
])
def test_a_workflow_error_shows_its_details_only_when_it_has_some(details, text):
    assert str(WorkflowError("ActionTimeout", details)) == text


class Answers:
    """A stub whose WaitForInstance raises the given errors in turn, then answers 7."""

    def __init__(self, errors):
        self.errors = list(errors)
        self.calls = 0

    def WaitForInstance(self, request, timeout=None):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        outcome = python_value_pb2.WorkflowOutcome(value=to_value(7))
        return messages_pb2.WaitForInstanceResponse(payload=outcome.SerializeToString())


STOPPING = [
    # (what ended the first attempt, whether the wait starts again)
    (Refusal(grpc.StatusCode.UNAVAILABLE, "Socket closed"), True),
    (Refusal(grpc.StatusCode.UNAVAILABLE, "the bridge is shutting down"), True),
    # gRPC cancels a call that reaches the bridge in the moment its stop begins.
    (Refusal(grpc.StatusCode.CANCELLED, "CANCELLED"), True),
    # This process closed the channel: nothing to wait on any more.
    (Refusal(grpc.StatusCode.CANCELLED, "Channel closed!"), False),
    (Refusal(grpc.StatusCode.INTERNAL, "wait failed: wait for outcome: x"), False),
    (Refusal(grpc.StatusCode.NOT_FOUND, "instance not found"), False),
]


@pytest.mark.parametrize("error,again", STOPPING, ids=[f"{e.code().name} {e.details()}"
                                                       for e, _ in STOPPING])
def test_a_wait_ended_by_a_stopping_bridge_starts_again(error, again):
    stub = Answers([error, error])
    client = client_with(stub)
    if again:
        assert client.wait_for_instance("i", timeout=10) == 7
        assert stub.calls == 3
    else:
        with pytest.raises(grpc.RpcError) as raised:
            client.wait_for_instance("i", timeout=10)
        assert raised.value.code() == error.code()
        assert stub.calls == 1
