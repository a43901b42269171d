"""The trelvon action worker: runs actions for a trelvon node.

The node starts this program with ``--bridge HOST:PORT --worker-id ID`` and one
``--user-module NAME`` per module to import. It dials the node's worker bridge, introduces
itself with a ``WorkerHello`` carrying its id, and then, for every ``ActionDispatch`` envelope:
acknowledges it at once (``Ack``), runs the named action with the decoded keyword arguments
(plain or ``async def`` functions), and answers with an ``ActionResult`` that carries the
returned value or the raised exception, its start and end times in nanoseconds and the
dispatch's metadata. Up to ``TRELVON_CONCURRENT_PER_WORKER`` actions (default 10) run at once.
SIGTERM (also sent when the node dies) ends the program at once with status 0.

An action that cannot be found, arguments that do not decode and a returned value that cannot
be encoded are answered with an exception outcome too, never dropped.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import importlib
import inspect
import os
import queue
import signal
import sys
import threading
import time

import grpc

from trelvon.proto import messages_pb2 as m
from trelvon.proto import python_value_pb2 as pv

ATTACH_METHOD = "/trelvon.messages.WorkerBridge/Attach"
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
# Protobuf readers accept 100 message levels; a list or dict element costs two.
MAX_VALUE_DEPTH = 49


class ActionNotFoundError(LookupError):
    """The dispatch names a module or an action that this worker does not have."""


class ActionArgumentsError(ValueError):
    """The dispatch's arguments could not be decoded."""


class ResultEncodingError(TypeError):
    """The action returned a value that cannot travel back to the workflow."""


# ----------------------------------------------------------------------------------------------
# Values


def decode_value(value: pv.Value):
    kind = value.WhichOneof("kind")
    if kind == "primitive_value":
        p = value.primitive_value
        pk = p.WhichOneof("kind")
        if pk is None or pk == "null_value":
            return None
        return getattr(p, pk)
    if kind == "list_value":
        return [decode_value(v) for v in value.list_value.items]
    if kind == "tuple_value":
        return tuple(decode_value(v) for v in value.tuple_value.items)
    if kind == "dict_value":
        return {e.key: decode_value(e.value) for e in value.dict_value.entries}
    if kind == "base_model_value":
        bm = value.base_model_value
        data = {e.key: decode_value(e.value) for e in bm.data.entries}
        try:
            cls = getattr(importlib.import_module(bm.module), bm.name)
        except Exception:
            return data
        if hasattr(cls, "model_validate"):
            return cls.model_validate(data)
        return cls(**data)
    if kind == "exception_value":
        ev = value.exception_value
        details = decode_value(ev.details) if ev.HasField("details") else None
        error = Exception(details)
        error.type_id = ev.type_id
        return error
    return None


def encode_value(obj, depth: int = 0) -> pv.Value:
    if depth > MAX_VALUE_DEPTH:
        raise ResultEncodingError("value nests too deeply")
    out = pv.Value()
    if obj is None:
        out.primitive_value.null_value = pv.NULL_VALUE
    elif isinstance(obj, bool):
        out.primitive_value.bool_value = obj
    elif isinstance(obj, int):
        if not INT64_MIN <= obj <= INT64_MAX:
            raise ResultEncodingError(f"integer {obj} does not fit in 64 bits")
        out.primitive_value.int_value = obj
    elif isinstance(obj, float):
        out.primitive_value.double_value = obj
    elif isinstance(obj, str):
        out.primitive_value.string_value = obj
    elif isinstance(obj, list):
        out.list_value.SetInParent()
        for item in obj:
            out.list_value.items.append(encode_value(item, depth + 1))
    elif isinstance(obj, tuple):
        out.tuple_value.SetInParent()
        for item in obj:
            out.tuple_value.items.append(encode_value(item, depth + 1))
    elif isinstance(obj, dict):
        out.dict_value.SetInParent()
        for key, item in obj.items():
            if not isinstance(key, str):
                raise ResultEncodingError(f"dict key {key!r} is not a string")
            out.dict_value.entries.add(key=key, value=encode_value(item, depth + 1))
    elif isinstance(obj, BaseException):
        out.exception_value.CopyFrom(encode_exception(obj))
    elif hasattr(obj, "model_dump") or dataclasses.is_dataclass(obj):
        data = obj.model_dump() if hasattr(obj, "model_dump") else dataclasses.asdict(obj)
        bm = out.base_model_value
        bm.module = type(obj).__module__
        bm.name = type(obj).__qualname__
        bm.data.SetInParent()
        for key, item in data.items():
            bm.data.entries.add(key=key, value=encode_value(item, depth + 2))
    else:
        raise ResultEncodingError(f"a value of type {type(obj).__name__} cannot be encoded")
    return out


def encode_exception(error: BaseException) -> pv.ExceptionValue:
    ev = pv.ExceptionValue(type_id=getattr(error, "type_id", None) or type(error).__name__)
    ev.details.primitive_value.string_value = str(error)
    return ev


def decode_arguments(data: bytes) -> dict:
    args = pv.ActionArguments()
    try:
        args.ParseFromString(data)
        return {a.key: decode_value(a.value) for a in args.arguments}
    except Exception as error:  # noqa: BLE001 - any failure is the arguments' fault
        raise ActionArgumentsError(f"unable to decode the action's arguments: {error}") from error


# ----------------------------------------------------------------------------------------------
# Actions


class Runner:
    """Runs actions: plain functions on `concurrency` threads, coroutines on one event loop thread.

    The action threads take their jobs from one queue: a job costs one put and one get, which
    matters when an action itself costs next to nothing.
    """

    def __init__(self, concurrency: int):
        self.jobs: queue.SimpleQueue = queue.SimpleQueue()
        for n in range(concurrency):
            threading.Thread(target=self.serve, name=f"trelvon-action-{n}", daemon=True).start()
        self.loop = asyncio.new_event_loop()
        self.loop_thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.loop_thread.start()

    def serve(self):
        take = self.jobs.get
        while True:
            job = take()
            try:
                job()
            except BaseException as error:  # noqa: BLE001 - the thread serves the next job
                print(f"trelvon-worker: an action job failed: {error!r}", file=sys.stderr,
                      flush=True)

    def run_job(self, job):
        self.jobs.put(job)

    def find(self, module_name: str, action_name: str):
        try:
            module = sys.modules.get(module_name) or importlib.import_module(module_name)
        except Exception as error:  # noqa: BLE001
            raise ActionNotFoundError(f"module {module_name!r} cannot be imported: {error}")
        fn = getattr(module, action_name, None)
        if fn is None or not callable(fn):
            raise ActionNotFoundError(f"action {module_name}.{action_name} not found")
        return fn

    def submit(self, dispatch: m.ActionDispatch, done):
        """Runs the dispatch; calls done(outcome, start_ns, end_ns) from another thread."""
        start = time.time_ns()

        def finish(outcome):
            done(outcome, start, time.time_ns())

        try:
            fn = self.find(dispatch.module_name, dispatch.action_name)
            kwargs = decode_arguments(dispatch.arguments)
        except Exception as error:  # noqa: BLE001
            outcome = exception_outcome(error)
            self.run_job(lambda: finish(outcome))
            return
        if inspect.iscoroutinefunction(fn):
            try:
                coroutine = fn(**kwargs)
            except Exception as error:  # noqa: BLE001 - arguments that do not fit the action
                outcome = exception_outcome(error)
                self.run_job(lambda: finish(outcome))
                return
            future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
            future.add_done_callback(lambda f: finish(outcome_of_future(f)))
        else:
            self.run_job(lambda: finish(call_sync(fn, kwargs)))


def exception_outcome(error: BaseException) -> pv.ActionOutcome:
    return pv.ActionOutcome(exception=encode_exception(error))


def value_outcome(value) -> pv.ActionOutcome:
    try:
        return pv.ActionOutcome(value=encode_value(value))
    except ResultEncodingError as error:
        return exception_outcome(error)


def call_sync(fn, kwargs) -> pv.ActionOutcome:
    try:
        value = fn(**kwargs)
    except BaseException as error:  # noqa: BLE001 - the action's own failure is its outcome
        return exception_outcome(error)
    return value_outcome(value)


def outcome_of_future(future) -> pv.ActionOutcome:
    try:
        value = future.result()
    except BaseException as error:  # noqa: BLE001
        return exception_outcome(error)
    return value_outcome(value)


# ----------------------------------------------------------------------------------------------
# The stream


def envelope(kind, payload: bytes, delivery_id: int = 0) -> m.Envelope:
    return m.Envelope(delivery_id=delivery_id, kind=kind, payload=payload)


class Worker:
    def __init__(self, bridge: str, worker_id: int, concurrency: int):
        self.bridge = bridge
        self.worker_id = worker_id
        self.outgoing: queue.Queue = queue.Queue()
        self.runner = Runner(concurrency)
        self.call = None

    def requests(self):
        while True:
            item = self.outgoing.get()
            if item is None:
                return
            yield item

    def send(self, env: m.Envelope):
        self.outgoing.put(env)

    def stop(self, *_):
        """The SIGTERM/SIGINT handler: ends the process at once with status 0.

        A signal handler runs in the middle of whatever the main thread was doing, possibly
        inside a lock of gRPC or of a queue; taking any lock here can deadlock, so the handler
        takes none. The node is stopping this worker: actions still running are abandoned, and
        the closed connection tells the node so.
        """
        os._exit(0)

    def run(self) -> int:
        channel = grpc.insecure_channel(self.bridge)
        attach = channel.stream_stream(
            ATTACH_METHOD,
            request_serializer=m.Envelope.SerializeToString,
            response_deserializer=m.Envelope.FromString,
        )
        hello = m.WorkerHello(worker_id=self.worker_id)
        self.send(envelope(m.MESSAGE_KIND_WORKER_HELLO, hello.SerializeToString()))
        self.call = attach(self.requests())
        try:
            for env in self.call:
                if env.kind == m.MESSAGE_KIND_ACTION_DISPATCH:
                    self.dispatch(env)
        except grpc.RpcError as error:
            print(f"trelvon-worker: worker bridge call failed: {error.code().name} "
                  f"{error.details()}", file=sys.stderr, flush=True)
            return 1
        finally:
            self.outgoing.put(None)
        return 0

    def dispatch(self, env: m.Envelope):
        delivery_id = env.delivery_id
        self.send(envelope(m.MESSAGE_KIND_ACK,
                           m.Ack(acked_delivery_id=delivery_id).SerializeToString()))
        dispatch = m.ActionDispatch()
        try:
            dispatch.ParseFromString(env.payload)
        except Exception as error:  # noqa: BLE001
            self.answer(delivery_id, b"", exception_outcome(
                ActionArgumentsError(f"unable to decode the dispatch: {error}")),
                time.time_ns(), time.time_ns())
            return
        metadata = dispatch.metadata
        self.runner.submit(
            dispatch,
            lambda outcome, start, end: self.answer(delivery_id, metadata, outcome, start, end))

    def answer(self, delivery_id: int, metadata: bytes, outcome, start: int, end: int):
        result = m.ActionResult(worker_start_ns=start, worker_end_ns=end, metadata=metadata,
                                payload=outcome.SerializeToString())
        self.send(envelope(m.MESSAGE_KIND_ACTION_RESULT, result.SerializeToString(), delivery_id))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="trelvon-worker", description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", required=True, help="the node's worker bridge, host:port")
    parser.add_argument("--worker-id", required=True, type=int, help="the reservation id")
    parser.add_argument("--user-module", action="append", default=[],
                        help="a module to import (repeatable)")
    args = parser.parse_args(argv)
    for name in args.user_module:
        importlib.import_module(name)
    concurrency = int(os.environ.get("TRELVON_CONCURRENT_PER_WORKER", "10") or "10")
    worker = Worker(args.bridge, args.worker_id, max(1, concurrency))
    signal.signal(signal.SIGTERM, worker.stop)
    signal.signal(signal.SIGINT, worker.stop)
    code = worker.run()
    sys.stdout.flush()
    # Threads still running actions must not keep the process alive once the call is over.
    os._exit(code)


if __name__ == "__main__":
    sys.exit(main())
