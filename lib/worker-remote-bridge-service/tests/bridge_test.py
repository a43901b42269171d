"""Live handshake tests of the worker bridge: a real gRPC client (python3-grpcio) against the
bridge served by trelvon_worker_bridge_test_server.

Run by CTest with PYTHONPATH=<build>/lib/proto/python and TRELVON_BRIDGE_TEST_SERVER set.
"""

import os
import subprocess
import threading

import grpc
import pytest

from trelvon.proto import messages_pb2 as m

ATTACH = "/trelvon.messages.WorkerBridge/Attach"


class Server:
    def __init__(self, handshake_ms=15000, mode=None):
        args = [os.environ["TRELVON_BRIDGE_TEST_SERVER"], str(handshake_ms)]
        if mode is not None:
            args.append(mode)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        words = []
        for line in self.process.stdout:  # log lines come first
            words = line.split()
            if words and words[0] == "PORT":
                break
        if not words or words[0] != "PORT":
            self.process.kill()
            self.process.wait()
            raise AssertionError("the test server did not report its port")
        self.port, self.worker_id = int(words[1]), int(words[3])
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stdout))
        self.reader.start()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def attach(port, envelopes, timeout=30):
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    call = channel.stream_stream(ATTACH, request_serializer=lambda b: b,
                                 response_deserializer=m.Envelope.FromString)
    responses = call(iter(envelopes), timeout=timeout)
    try:
        return list(responses), None
    except grpc.RpcError as error:
        return None, (error.code(), error.details())
    finally:
        channel.close()


def raw(kind, payload=b""):
    return m.Envelope(kind=kind, payload=payload).SerializeToString()


def hello(worker_id):
    return raw(m.MESSAGE_KIND_WORKER_HELLO, m.WorkerHello(worker_id=worker_id).SerializeToString())


@pytest.mark.parametrize("first, code, details", [
    (lambda s: raw(m.MESSAGE_KIND_ACK), grpc.StatusCode.FAILED_PRECONDITION,
     "expected WorkerHello as first message"),
    (lambda s: raw(99), grpc.StatusCode.INVALID_ARGUMENT, "invalid message kind"),
    (lambda s: hello(s.worker_id + 1), grpc.StatusCode.NOT_FOUND, None),
    (lambda s: raw(m.MESSAGE_KIND_WORKER_HELLO, b"\x08"), grpc.StatusCode.INVALID_ARGUMENT,
     "invalid WorkerHello payload: failed to decode Protobuf message: "),
])
def test_a_bad_first_envelope_is_refused_and_registers_nothing(server, first, code, details):
    _, status = attach(server.port, [first(server)])
    assert status is not None and status[0] == code
    if details is None:
        details = f"reservation {server.worker_id + 1} not found"
        assert status[1] == details
    else:
        assert status[1].startswith(details), status[1]
    # The reservation still waits: the right worker attaches afterwards.
    responses, status = attach(server.port, [hello(server.worker_id)])
    assert status is None and responses == []


def test_a_stream_without_messages_is_missing_its_handshake(server):
    _, status = attach(server.port, [])
    assert status == (grpc.StatusCode.INVALID_ARGUMENT, "missing worker handshake")


def test_the_first_message_is_awaited_only_until_the_handshake_timeout():
    s = Server(handshake_ms=300)
    try:
        release = threading.Event()

        def silent():
            release.wait(30)
            return
            yield  # a generator that sends nothing until released

        _, status = attach(s.port, silent())
        release.set()
        assert status == (grpc.StatusCode.INVALID_ARGUMENT, "missing worker handshake")
    finally:
        s.stop()


def test_a_valid_id_attaches_and_the_call_ends_ok_once_the_node_drops_its_queues(server):
    responses, status = attach(server.port, [hello(server.worker_id)])
    assert status is None and responses == []
    server.process.wait(timeout=30)
    server.reader.join()
    assert "ATTACHED\n" in server.lines


def test_envelopes_beyond_a_full_queue_wait_and_all_arrive_in_order():
    # 64 envelopes fill the node's queue; the rest must be held back, then delivered in order.
    count = 150
    s = Server(mode=f"receive:{count}")
    try:
        envelopes = [hello(s.worker_id)] + [
            m.Envelope(delivery_id=i, kind=m.MESSAGE_KIND_ACK,
                       payload=m.Ack(acked_delivery_id=i).SerializeToString()).SerializeToString()
            for i in range(1, count + 1)]
        responses, status = attach(s.port, envelopes)
        assert status is None and responses == []
        s.process.wait(timeout=30)
        s.reader.join()
        assert "FULL 64\n" in s.lines
        assert f"RECEIVED {','.join(str(i) for i in range(1, count + 1))}\n" in s.lines
    finally:
        s.stop()


def test_envelopes_queued_to_the_worker_all_go_out_in_order_before_the_call_ends():
    count = 300
    s = Server(mode=f"send:{count}")
    try:
        responses, status = attach(s.port, [hello(s.worker_id)])
        assert status is None, status
        assert [r.delivery_id for r in responses] == list(range(1, count + 1))
        assert all(r.kind == m.MESSAGE_KIND_ACTION_DISPATCH for r in responses)
    finally:
        s.stop()
