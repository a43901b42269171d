"""Live tests of the gRPC frame: a real client (python3-grpcio) against the test server.

Run by CTest with PYTHONPATH=<build>/lib/proto/python and TRELVON_FRAME_TEST_SERVER set to
the trelvon_grpc_frame_test_server program. Raw bytes go on the wire wherever the point is a
malformed message.
"""

import os
import subprocess
import tempfile
import threading

import grpc
import pytest

from trelvon.proto import messages_pb2 as m

LIMIT = 26214400
SERVICE = "/trelvon.messages.WorkflowService/"


def start_server():
    server = subprocess.Popen(
        [os.environ["TRELVON_FRAME_TEST_SERVER"]],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    port = None
    for line in server.stdout:
        if line.startswith("PORT "):
            port = int(line.split()[1])
            break
    assert port, "the test server did not report its port"
    # Keep reading its log so that it never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
    return server, port


@pytest.fixture(scope="module")
def port():
    server, port = start_server()
    yield port
    server.stdin.close()
    assert server.wait(timeout=30) == 0


@pytest.fixture(scope="module")
def channel(port):
    ch = grpc.insecure_channel(
        f"127.0.0.1:{port}",
        options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)],
    )
    yield ch
    ch.close()


def unary(channel, method, request: bytes, **kwargs) -> bytes:
    return channel.unary_unary(method)(request, timeout=60, **kwargs)


def rpc_error(call) -> grpc.RpcError:
    with pytest.raises(grpc.RpcError) as info:
        call()
    return info.value


def registration(name="wf", ir=b"ir"):
    return m.WorkflowRegistration(workflow_name=name, ir=ir)


UNARY_CASES = [
    # (method, request, response type, check)
    (
        "RegisterWorkflow",
        m.RegisterWorkflowRequest(registration=registration("wf", b"abc")),
        m.RegisterWorkflowResponse,
        lambda r: r.workflow_version_id == "register_workflow" and r.instance_id == "wf/3",
    ),
    (
        "RegisterWorkflowBatch",
        m.RegisterWorkflowBatchRequest(arguments_list=[b"a", b"b"]),
        m.RegisterWorkflowBatchResponse,
        lambda r: r.workflow_version_id == "register_workflow_batch" and r.registered_count == 2,
    ),
    (
        "WaitForInstance",
        m.WaitForInstanceRequest(instance_id="i1"),
        m.WaitForInstanceResponse,
        lambda r: r.payload == b"wait_for_instance:i1",
    ),
    (
        "RegisterSchedule",
        m.RegisterScheduleRequest(schedule_name="s"),
        m.RegisterScheduleResponse,
        lambda r: r.next_run_at.seconds == 42,
    ),
    (
        "ListSchedules",
        m.ListSchedulesRequest(status_filter=2),
        m.ListSchedulesResponse,
        lambda r: r.schedules[0].schedule_name == "list_schedules:2",
    ),
]


@pytest.mark.parametrize("method,request_msg,response_type,check", UNARY_CASES,
                         ids=[c[0] for c in UNARY_CASES])
def test_unary_methods_are_routed_by_exact_path(channel, method, request_msg, response_type,
                                                check):
    raw = unary(channel, SERVICE + method, request_msg.SerializeToString())
    assert check(response_type.FromString(raw))


def test_empty_response_and_operation_status(channel):
    ok = unary(channel, SERVICE + "UpdateScheduleStatus",
               m.UpdateScheduleStatusRequest(status=1).SerializeToString())
    assert ok == b""
    err = rpc_error(lambda: unary(channel, SERVICE + "UpdateScheduleStatus", b""))
    assert err.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert err.details() == "schedule status is unspecified"
    err = rpc_error(lambda: unary(channel, SERVICE + "DeleteSchedule",
                                  m.DeleteScheduleRequest(schedule_name="x").SerializeToString()))
    assert err.code() == grpc.StatusCode.NOT_FOUND
    assert err.details() == "no such schedule: x"


def test_operation_status_text_survives_percent_encoding(channel):
    err = rpc_error(lambda: unary(channel, SERVICE + "WaitForInstance",
                                  m.WaitForInstanceRequest(instance_id="fail").SerializeToString()))
    assert err.code() == grpc.StatusCode.NOT_FOUND
    assert err.details() == "instance not found: 100% sure, ünïcode"


@pytest.mark.parametrize("instance_id", ["drop", "throw"])
def test_call_dropped_by_the_implementation_is_answered(channel, instance_id):
    err = rpc_error(lambda: unary(channel, SERVICE + "WaitForInstance",
                                  m.WaitForInstanceRequest(instance_id=instance_id).SerializeToString()))
    assert err.code() == grpc.StatusCode.INTERNAL
    assert err.details() == "the call was dropped without an answer"


def watches(channel):
    """(watch calls received, watch calls whose cancel handler ran) on the server."""
    raw = unary(channel, SERVICE + "WaitForInstance",
                m.WaitForInstanceRequest(instance_id="cancelled watches").SerializeToString())
    received, cancelled = m.WaitForInstanceResponse.FromString(raw).payload.split()
    return int(received), int(cancelled)


def wait_for_watches(channel, done):
    seen = watches(channel)
    for _ in range(1000):
        if done(seen):
            break
        threading.Event().wait(0.01)
        seen = watches(channel)
    return seen


def test_cancellation_reaches_the_implementation(channel):
    received, cancelled = watches(channel)
    watch = m.WaitForInstanceRequest(instance_id="watch").SerializeToString()
    call = channel.unary_unary(SERVICE + "WaitForInstance")
    # The client's deadline passes: the handler runs once.
    err = rpc_error(lambda: call(watch, timeout=0.2))
    assert err.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    assert wait_for_watches(channel, lambda s: s[1] > cancelled) == (received + 1, cancelled + 1)
    # The client cancels a call the implementation holds: the handler runs once.
    future = call.future(watch, timeout=60)
    assert wait_for_watches(channel, lambda s: s[0] > received + 1)[0] == received + 2
    future.cancel()
    assert wait_for_watches(channel, lambda s: s[1] > cancelled + 1) == (received + 2,
                                                                          cancelled + 2)


def late_deadline_answers(channel):
    raw = unary(channel, SERVICE + "RegisterWorkflowBatch", m.RegisterWorkflowBatchRequest(
        registration=registration("deadline answers")).SerializeToString())
    return m.RegisterWorkflowBatchResponse.FromString(raw).workflow_version_id


def test_deadline_asked_after_the_call_ended(channel):
    """A worker may still hold a call gRPC has ended (cancelled, deadline passed) and ask for its
    deadline: it is answered from the call as it began, not from what gRPC has freed."""
    call = channel.unary_unary(SERVICE + "RegisterWorkflowBatch")
    held = m.RegisterWorkflowBatchRequest(
        registration=registration("deadline after the end")).SerializeToString()
    before = late_deadline_answers(channel)
    err = rpc_error(lambda: call(held, timeout=0.2))
    assert err.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    future = call.future(held, timeout=600)
    threading.Event().wait(0.2)
    future.cancel()
    answers = before
    for _ in range(500):
        answers = late_deadline_answers(channel)
        if len(answers) == len(before) + 2:
            break
        threading.Event().wait(0.01)
    # The first call's deadline has passed; the second's (10 minutes) has not.
    assert answers[len(before):] == "10"


def test_request_metadata_reaches_the_implementation(channel):
    raw = unary(channel, SERVICE + "RegisterWorkflow",
                m.RegisterWorkflowRequest(registration=registration()).SerializeToString(),
                metadata=[("x-test", "hello")])
    assert m.RegisterWorkflowResponse.FromString(raw).instance_id == "wf/2/hello"


@pytest.mark.parametrize("path", [
    SERVICE + "registerWorkflow",
    SERVICE + "RegisterWorkflowX",
    SERVICE + "RegisterWorkflo",
    "/trelvon.messages.WorkflowService.RegisterWorkflow",
    "/trelvon.messages.Other/RegisterWorkflow",
    "/trelvon.messages.WorkerBridge/attach",
])
def test_unknown_paths_are_unimplemented(channel, path):
    err = rpc_error(lambda: unary(channel, path, b""))
    assert err.code() == grpc.StatusCode.UNIMPLEMENTED
    assert not err.details()


def test_query_string_is_not_part_of_the_path(channel):
    raw = unary(channel, SERVICE + "ListSchedules?x=1",
                m.ListSchedulesRequest(status_filter=1).SerializeToString())
    assert m.ListSchedulesResponse.FromString(raw).schedules[0].schedule_name == "list_schedules:1"


def test_unary_without_request_message(channel):
    call = channel.stream_unary(SERVICE + "ListSchedules")
    err = rpc_error(lambda: call(iter([]), timeout=60))
    assert err.code() == grpc.StatusCode.INTERNAL
    assert err.details() == "Missing request message."


MALFORMED = [
    # (method, raw request, message after the prefix)
    ("RegisterWorkflow", bytes.fromhex("0a03120561"),
     "WorkflowRegistration.ir: RegisterWorkflowRequest.registration: buffer underflow"),
    ("WaitForInstance", bytes.fromhex("0a01ff"),
     "WaitForInstanceRequest.instance_id: invalid string value: data is not UTF-8 encoded"),
    ("ListSchedules", bytes.fromhex("00"), "invalid tag value: 0"),
    ("RegisterSchedule", bytes.fromhex("1001"),
     "RegisterScheduleRequest.schedule: invalid wire type: Varint (expected LengthDelimited)"),
]


@pytest.mark.parametrize("method,raw,expected", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_request_names_the_path(channel, method, raw, expected):
    err = rpc_error(lambda: unary(channel, SERVICE + method, raw))
    assert err.code() == grpc.StatusCode.INTERNAL
    assert err.details() == "failed to decode Protobuf message: " + expected


def test_later_unary_messages_are_decoded_and_dropped(channel):
    call = channel.stream_unary(SERVICE + "WaitForInstance")
    good = m.WaitForInstanceRequest(instance_id="first").SerializeToString()
    second = m.WaitForInstanceRequest(instance_id="second").SerializeToString()
    raw = call(iter([good, second]), timeout=60)
    assert m.WaitForInstanceResponse.FromString(raw).payload == b"wait_for_instance:first"
    err = rpc_error(lambda: call(iter([good, bytes.fromhex("0a")]), timeout=60))
    assert err.code() == grpc.StatusCode.INTERNAL
    assert err.details() == (
        "failed to decode Protobuf message: WaitForInstanceRequest.instance_id: invalid varint")


def big_registration(total):
    # 0a <4-byte length> 12 <4-byte length> ir: ten bytes around the ir.
    request = m.RegisterWorkflowRequest(registration=m.WorkflowRegistration(ir=b"x" * (total - 10)))
    assert request.ByteSize() == total
    return request.SerializeToString()


def test_request_size_limit(channel):
    raw = unary(channel, SERVICE + "RegisterWorkflow", big_registration(LIMIT))
    assert m.RegisterWorkflowResponse.FromString(raw).instance_id == f"/{LIMIT - 10}"
    # Refused by gRPC itself, with its own code and text.
    err = rpc_error(lambda: unary(channel, SERVICE + "RegisterWorkflow", big_registration(LIMIT + 1)))
    assert err.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert err.details() == f"Received message larger than max ({LIMIT + 1} vs. {LIMIT})"


def test_response_size_limit(channel):
    raw = unary(channel, SERVICE + "ListSchedules", m.ListSchedulesRequest(status_filter=8).SerializeToString())
    assert len(raw) == LIMIT
    err = rpc_error(lambda: unary(channel, SERVICE + "ListSchedules",
                                  m.ListSchedulesRequest(status_filter=7).SerializeToString()))
    assert err.code() == grpc.StatusCode.OUT_OF_RANGE
    assert err.details() == (
        f"Error, encoded message length too large: found {LIMIT + 1} bytes, "
        f"the limit is: {LIMIT} bytes")


@pytest.mark.parametrize("compression", [grpc.Compression.Gzip, grpc.Compression.Deflate])
def test_compressed_requests_are_refused(channel, compression):
    request = m.WaitForInstanceRequest(instance_id="i" * 1000).SerializeToString()
    err = rpc_error(lambda: unary(channel, SERVICE + "WaitForInstance", request,
                                  compression=compression))
    assert err.code() == grpc.StatusCode.UNIMPLEMENTED
    raw = unary(channel, SERVICE + "WaitForInstance", request, compression=grpc.Compression.NoCompression)
    assert m.WaitForInstanceResponse.FromString(raw).payload.startswith(b"wait_for_instance:")


def test_execute_workflow_streams_both_ways(channel):
    call = channel.stream_stream(SERVICE + "ExecuteWorkflow")
    requests = [
        m.WorkflowStreamRequest(registration=registration("flow")),
        m.WorkflowStreamRequest(action_result=m.ActionResult(metadata=b"m1")),
    ]
    responses = [m.WorkflowStreamResponse.FromString(r)
                 for r in call(iter(r.SerializeToString() for r in requests), timeout=60)]
    assert [r.action_dispatch.action_name for r in responses[:2]] == ["registration:flow", "result:m1"]
    assert responses[2].outcome.payload == b"done"
    assert len(responses) == 3


def test_stream_decode_error_reaches_the_implementation_after_good_messages(channel):
    call = channel.stream_stream(SERVICE + "ExecuteWorkflow")
    items = [m.WorkflowStreamRequest(registration=registration("flow")).SerializeToString(),
             bytes.fromhex("1203")]
    received = []
    with pytest.raises(grpc.RpcError) as info:
        for r in call(iter(items), timeout=60):
            received.append(m.WorkflowStreamResponse.FromString(r))
    assert [r.action_dispatch.action_name for r in received] == ["registration:flow"]
    assert info.value.code() == grpc.StatusCode.INTERNAL
    assert info.value.details() == (
        "stream error: failed to decode Protobuf message: WorkflowStreamRequest.kind: "
        "buffer underflow")


def test_attach_streams_envelopes(channel):
    call = channel.stream_stream("/trelvon.messages.WorkerBridge/Attach")
    hello = m.Envelope(delivery_id=1, kind=m.MESSAGE_KIND_WORKER_HELLO,
                       payload=m.WorkerHello(worker_id=7).SerializeToString())
    ack = m.Envelope(delivery_id=5, kind=m.MESSAGE_KIND_ACK)
    out = [m.Envelope.FromString(r)
           for r in call(iter([hello.SerializeToString(), ack.SerializeToString()]), timeout=60)]
    assert [(e.delivery_id, e.kind) for e in out] == [
        (2, m.MESSAGE_KIND_WORKER_HELLO), (6, m.MESSAGE_KIND_ACK)]
    assert m.WorkerHello.FromString(out[0].payload).worker_id == 7
    assert list(call(iter([]), timeout=60)) == []  # ends OK; no envelope, no status


def test_attach_with_a_bad_first_envelope(channel):
    call = channel.stream_stream("/trelvon.messages.WorkerBridge/Attach")
    with pytest.raises(grpc.RpcError) as info:
        list(call(iter([bytes.fromhex("18")]), timeout=60))
    assert info.value.code() == grpc.StatusCode.INTERNAL
    assert info.value.details() == (
        "failed to read handshake: failed to decode Protobuf message: Envelope.kind: invalid varint")


def test_health_reports_the_workflow_service_serving(channel):
    check = channel.unary_unary("/grpc.health.v1.Health/Check")
    # HealthCheckRequest{service}: field 1; HealthCheckResponse{status: SERVING = 1}.
    name = b"trelvon.messages.WorkflowService"
    assert check(b"\x0a" + bytes([len(name)]) + name, timeout=60) == b"\x08\x01"
    assert check(b"", timeout=60) == b"\x08\x01"
    err = rpc_error(lambda: check(b"\x0a\x03abc", timeout=60))
    assert err.code() == grpc.StatusCode.NOT_FOUND


def test_shutdown_ends_calls_the_implementation_holds_open():
    server, port = start_server()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        unary_call = ch.unary_unary(SERVICE + "WaitForInstance").future(
            m.WaitForInstanceRequest(instance_id="hold").SerializeToString(), timeout=60)
        never = threading.Event()

        def requests():
            yield m.WorkflowStreamRequest(registration=registration("hold")).SerializeToString()
            never.wait(60)

        stream_call = ch.stream_stream(SERVICE + "ExecuteWorkflow")(requests(), timeout=60)
        # Both calls are in the implementation's hands (a round trip proves the server is up).
        unary(ch, SERVICE + "ListSchedules", b"")
        server.stdin.close()  # the server shuts down with a short grace period
        assert server.wait(timeout=30) == 0
        with pytest.raises(grpc.RpcError):
            unary_call.result(timeout=30)
        with pytest.raises(grpc.RpcError):
            list(stream_call)
        never.set()


# What gRPC's transport does with bodies no gRPC client sends (the README's accepted
# deviations). curl sends the hand-made body over HTTP/2; each case pins one behaviour, so a
# gRPC that changes it fails here.


def frame(payload: bytes, flag: int = 0, length: int = None) -> bytes:
    return bytes([flag]) + (len(payload) if length is None else length).to_bytes(4, "big") + payload


def raw_call(port, path, body: bytes, headers=()):
    """Returns the response headers and trailers (lower-case names) and the response frames."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "body")
        args = ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "60", "-D", "-",
                "-o", out, "-H", "content-type: application/grpc", "-H", "te: trailers",
                "--data-binary", "@-"]
        for h in headers:
            args += ["-H", h]
        result = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], input=body,
                                capture_output=True, timeout=90)
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
    fields = {}
    for line in result.stdout.decode().splitlines():
        name, sep, value = line.partition(":")
        if sep and not name.startswith("HTTP/"):
            fields.setdefault(name.strip().lower(), []).append(value.strip())
    # 92: the server reset the stream, as gRPC does when it refuses a call whose body is still
    # arriving; its answer may or may not have reached curl before the reset.
    assert result.returncode in (0, 92), result.stderr
    assert result.returncode == 92 or "grpc-status" in fields
    frames = []
    while data:
        n = int.from_bytes(data[1:5], "big")
        frames.append(data[5:5 + n])
        data = data[5 + n:]
    return fields, frames


WAIT = SERVICE + "WaitForInstance"
I1 = m.WaitForInstanceRequest(instance_id="i1").SerializeToString()


def payloads(frames):
    return [m.WaitForInstanceResponse.FromString(f).payload for f in frames]


def test_flag_one_without_encoding_is_read_as_plain(port):
    fields, frames = raw_call(port, WAIT, frame(I1, flag=1))
    assert fields["grpc-status"] == ["0"]
    assert payloads(frames) == [b"wait_for_instance:i1"]


@pytest.mark.parametrize("flag", [2, 128, 255])
def test_unknown_flag_gives_an_empty_request_or_none(port, flag):
    fields, frames = raw_call(port, WAIT, frame(I1, flag=flag))
    if fields["grpc-status"] == ["0"]:
        assert payloads(frames) == [b"wait_for_instance:"]
    else:
        assert fields["grpc-status"] == ["13"]
        assert fields["grpc-message"] == ["Missing request message."]


def test_body_ending_inside_a_frame(port):
    fields, frames = raw_call(port, WAIT, frame(I1, length=len(I1) + 5))
    assert (fields["grpc-status"], fields["grpc-message"]) == (["13"], ["Missing request message."])
    assert frames == []
    # After a whole message the partial frame is dropped and the call goes on.
    fields, frames = raw_call(port, WAIT, frame(I1) + frame(I1, length=100))
    assert fields["grpc-status"] == ["0"]
    assert payloads(frames) == [b"wait_for_instance:i1"]
    # An input stream simply ends.
    first = m.WorkflowStreamRequest(registration=registration("flow")).SerializeToString()
    fields, frames = raw_call(port, SERVICE + "ExecuteWorkflow", frame(first) + frame(b"", length=9))
    assert fields["grpc-status"] == ["0"]
    responses = [m.WorkflowStreamResponse.FromString(f) for f in frames]
    assert responses[0].action_dispatch.action_name == "registration:flow"
    assert responses[1].outcome.payload == b"done"


@pytest.mark.parametrize("encoding", ["gzip", "deflate"])
def test_switched_off_encodings_are_refused_by_grpc(port, encoding):
    # gRPC resets the stream right after its refusal, which sometimes overtakes the answer.
    for _ in range(50):
        fields, frames = raw_call(port, WAIT, frame(I1), headers=[f"grpc-encoding: {encoding}"])
        if "grpc-status" in fields:
            break
    assert fields["grpc-status"] == ["12"]
    assert fields["grpc-message"] == [f"Compression algorithm '{encoding}' is disabled."]
    assert "grpc-accept-encoding" not in fields
    assert frames == []


@pytest.mark.parametrize("encoding", ["br", "identity"])
def test_other_encodings_are_read_as_plain(port, encoding):
    fields, frames = raw_call(port, WAIT, frame(I1), headers=[f"grpc-encoding: {encoding}"])
    assert fields["grpc-status"] == ["0"]
    assert fields["grpc-accept-encoding"] == ["identity"]
    assert payloads(frames) == [b"wait_for_instance:i1"]
