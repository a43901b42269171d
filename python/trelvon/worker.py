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
import collections
import dataclasses
import importlib
import inspect
import os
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
    out = pv.Value()
    encode_value_into(out, obj, depth)
    return out


def encode_value_into(out: pv.Value, obj, depth: int = 0):
    """Encodes `obj` into the empty `out`. Nested values are written where they live rather
    than built apart and copied in, so a value costs no copies however deep it nests."""
    if depth > MAX_VALUE_DEPTH:
        raise ResultEncodingError("value nests too deeply")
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
        try:
            out.primitive_value.string_value = obj
        except UnicodeEncodeError:
            raise ResultEncodingError("a string that is not valid UTF-8 cannot be encoded") from None
    elif isinstance(obj, (list, tuple)):
        sequence = out.list_value if isinstance(obj, list) else out.tuple_value
        sequence.SetInParent()
        items = sequence.items
        for item in obj:
            encode_value_into(items.add(), item, depth + 1)
    elif isinstance(obj, dict):
        out.dict_value.SetInParent()
        entries = out.dict_value.entries
        for key, item in obj.items():
            if not isinstance(key, str):
                raise ResultEncodingError(f"dict key {key!r} is not a string")
            try:
                entry = entries.add(key=key)
            except UnicodeEncodeError:
                raise ResultEncodingError(f"dict key {key!r} is not valid UTF-8") from None
            encode_value_into(entry.value, item, depth + 1)
    elif isinstance(obj, BaseException):
        out.exception_value.CopyFrom(encode_exception(obj))
    elif hasattr(obj, "model_dump") or dataclasses.is_dataclass(obj):
        data = obj.model_dump() if hasattr(obj, "model_dump") else dataclasses.asdict(obj)
        bm = out.base_model_value
        bm.module = type(obj).__module__
        bm.name = type(obj).__qualname__
        bm.data.SetInParent()
        entries = bm.data.entries
        for key, item in data.items():
            encode_value_into(entries.add(key=key).value, item, depth + 2)
    else:
        raise ResultEncodingError(f"a value of type {type(obj).__name__} cannot be encoded")


def encode_exception(error: BaseException) -> pv.ExceptionValue:
    """Never fails: an exception is always reported, even one whose message cannot be shown."""
    try:
        text = str(error)
    except Exception:  # noqa: BLE001 - a broken __str__ of the action's own exception
        text = f"<{type(error).__name__} message that cannot be shown>"
    ev = pv.ExceptionValue(type_id=valid_utf8(getattr(error, "type_id", None)
                                              or type(error).__name__))
    ev.details.primitive_value.string_value = valid_utf8(text)
    return ev


def valid_utf8(text) -> str:
    """`text` with what UTF-8 cannot carry (unpaired surrogates) written as escapes."""
    return str(text).encode("utf-8", "backslashreplace").decode("utf-8")


def decode_arguments(data: bytes) -> dict:
    args = pv.ActionArguments()
    try:
        args.ParseFromString(data)
        return {a.key: decode_value(a.value) for a in args.arguments}
    except Exception as error:  # noqa: BLE001 - any failure is the arguments' fault
        raise ActionArgumentsError(f"unable to decode the action's arguments: {error}") from error


# ----------------------------------------------------------------------------------------------
# Actions


def find_action(module_name: str, action_name: str):
    try:
        module = sys.modules.get(module_name) or importlib.import_module(module_name)
    except Exception as error:  # noqa: BLE001
        raise ActionNotFoundError(f"module {module_name!r} cannot be imported: {error}")
    fn = getattr(module, action_name, None)
    if fn is None or not callable(fn):
        raise ActionNotFoundError(f"action {module_name}.{action_name} not found")
    return fn


def exception_outcome(error: BaseException) -> pv.ActionOutcome:
    return pv.ActionOutcome(exception=encode_exception(error))


def value_outcome(value) -> pv.ActionOutcome:
    outcome = pv.ActionOutcome()
    try:
        encode_value_into(outcome.value, value)
    except ResultEncodingError as error:
        return exception_outcome(error)
    return outcome


def call_sync(fn, kwargs) -> pv.ActionOutcome:
    try:
        value = fn(**kwargs)
    except BaseException as error:  # noqa: BLE001 - the action's own failure is its outcome
        return exception_outcome(error)
    return value_outcome(value)


def result_envelope(delivery_id: int, metadata: bytes, outcome: pv.ActionOutcome, start: int,
                    end: int) -> bytes:
    """The encoded ActionResult envelope: every result the worker sends is encoded here, looked
    up by name at each call (the fault suite's actions wrap it)."""
    result = m.ActionResult(worker_start_ns=start, worker_end_ns=end, metadata=metadata,
                            payload=outcome.SerializeToString())
    return m.Envelope(delivery_id=delivery_id, kind=m.MESSAGE_KIND_ACTION_RESULT,
                      payload=result.SerializeToString()).SerializeToString()


def ack_envelope(delivery_id: int) -> bytes:
    return m.Envelope(kind=m.MESSAGE_KIND_ACK,
                      payload=m.Ack(acked_delivery_id=delivery_id).SerializeToString()
                      ).SerializeToString()


# ----------------------------------------------------------------------------------------------
# The stream


class ActionThreads:
    """Runs plain actions on `count` threads of their own.

    Each thread waits on a lock of its own, and the most recently idle thread takes the next
    job: a job wakes exactly one thread, and the same few threads stay busy while the load is
    light. Jobs beyond `count` wait in a backlog that the threads take from as they finish.
    `finish(outcome, job)` is called on the action's thread.
    """

    class Slot:
        __slots__ = ("wake", "job")

        def __init__(self):
            self.wake = threading.Lock()
            self.wake.acquire()
            self.job = None

    def __init__(self, count: int, finish):
        self.finish = finish
        self.lock = threading.Lock()
        self.idle: list = []
        self.backlog: collections.deque = collections.deque()
        for n in range(count):
            slot = self.Slot()
            self.idle.append(slot)
            threading.Thread(target=self.serve, args=(slot,), name=f"trelvon-action-{n}",
                             daemon=True).start()

    def submit(self, job):
        """`job` is (fn, kwargs, ...): the action and its keyword arguments, then anything
        `finish` needs."""
        with self.lock:
            if not self.idle:
                self.backlog.append(job)
                return
            slot = self.idle.pop()
        slot.job = job
        slot.wake.release()

    def serve(self, slot):
        while True:
            slot.wake.acquire()
            job, slot.job = slot.job, None
            while job is not None:
                try:
                    self.finish(call_sync(job[0], job[1]), job)
                except BaseException as error:  # noqa: BLE001 - the thread serves the next job
                    print(f"trelvon-worker: an action job failed: {error!r}", file=sys.stderr,
                          flush=True)
                with self.lock:
                    if self.backlog:
                        job = self.backlog.popleft()
                    else:
                        job = None
                        self.idle.append(slot)


class Worker:
    """One Attach stream on one event loop: reads, writes and ``async def`` actions run on the
    loop (an ``async def`` action that blocks holds up the whole worker); plain actions run on
    `concurrency` threads of their own and hand their results back to the loop.

    Envelopes travel as bytes: the loop encodes Acks itself and the action threads encode
    their results, so the stream's writer only passes them on.
    """

    def __init__(self, bridge: str, worker_id: int, concurrency: int):
        self.bridge = bridge
        self.worker_id = worker_id
        self.concurrency = concurrency
        self.loop: asyncio.AbstractEventLoop | None = None
        self.outbox: collections.deque = collections.deque()
        self.outbox_waiter: asyncio.Future | None = None
        # Encoded results of plain actions, appended by the action threads, drained on the loop.
        self.finished: collections.deque = collections.deque()
        self.drain_scheduled = False
        self.actions: ActionThreads | None = None
        self.tasks: set = set()

    def stop(self, *_):
        """The SIGTERM/SIGINT handler: ends the process at once with status 0.

        A signal handler runs in the middle of whatever the main thread was doing, possibly
        inside a lock of gRPC or of a queue; taking any lock here can deadlock, so the handler
        takes none. The node is stopping this worker: actions still running are abandoned, and
        the closed connection tells the node so.
        """
        os._exit(0)

    def run(self) -> int:
        return asyncio.run(self.attach())

    async def attach(self) -> int:
        self.loop = asyncio.get_running_loop()
        self.actions = ActionThreads(self.concurrency, self.finish_plain)
        async with grpc.aio.insecure_channel(self.bridge) as channel:
            # Envelopes are written as bytes (no serializer) and read as messages.
            attach = channel.stream_stream(ATTACH_METHOD,
                                           response_deserializer=m.Envelope.FromString)
            call = attach()
            hello = m.WorkerHello(worker_id=self.worker_id).SerializeToString()
            self.send(m.Envelope(kind=m.MESSAGE_KIND_WORKER_HELLO,
                                 payload=hello).SerializeToString())
            writer = asyncio.create_task(self.write(call))
            try:
                while True:
                    env = await call.read()
                    if env is grpc.aio.EOF:
                        return 0
                    if env.kind == m.MESSAGE_KIND_ACTION_DISPATCH:
                        self.dispatch(env)
            except grpc.RpcError as error:
                print(f"trelvon-worker: worker bridge call failed: {error.code().name} "
                      f"{error.details()}", file=sys.stderr, flush=True)
                return 1
            finally:
                writer.cancel()

    def send(self, data: bytes):
        """Queues one encoded envelope for the stream (on the loop)."""
        self.outbox.append(data)
        waiter = self.outbox_waiter
        if waiter is not None:
            self.outbox_waiter = None
            if not waiter.done():
                waiter.set_result(None)

    async def write(self, call):
        """The stream's one writer: gRPC takes one message at a time."""
        outbox = self.outbox
        try:
            while True:
                while outbox:
                    await call.write(outbox.popleft())
                self.outbox_waiter = self.loop.create_future()
                await self.outbox_waiter
        except (grpc.RpcError, asyncio.InvalidStateError):
            pass  # the call is over; the reader reports why

    def dispatch(self, env: m.Envelope):
        delivery_id = env.delivery_id
        self.send(ack_envelope(delivery_id))
        start = time.time_ns()
        dispatch = m.ActionDispatch()
        try:
            dispatch.ParseFromString(env.payload)
        except Exception as error:  # noqa: BLE001
            outcome = exception_outcome(
                ActionArgumentsError(f"unable to decode the dispatch: {error}"))
            self.send(result_envelope(delivery_id, b"", outcome, start, time.time_ns()))
            return
        metadata = dispatch.metadata
        try:
            fn = find_action(dispatch.module_name, dispatch.action_name)
            kwargs = decode_arguments(dispatch.arguments)
        except Exception as error:  # noqa: BLE001
            self.send(result_envelope(delivery_id, metadata, exception_outcome(error), start,
                                      time.time_ns()))
            return
        if inspect.iscoroutinefunction(fn):
            try:
                coroutine = fn(**kwargs)
            except Exception as error:  # noqa: BLE001 - arguments that do not fit the action
                self.send(result_envelope(delivery_id, metadata, exception_outcome(error), start,
                                          time.time_ns()))
                return
            task = self.loop.create_task(self.run_async(coroutine, delivery_id, metadata, start))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        else:
            self.actions.submit((fn, kwargs, delivery_id, metadata, start))

    async def run_async(self, coroutine, delivery_id: int, metadata: bytes, start: int):
        try:
            outcome = value_outcome(await coroutine)
        except BaseException as error:  # noqa: BLE001 - the action's own failure is its outcome
            outcome = exception_outcome(error)
        self.send(result_envelope(delivery_id, metadata, outcome, start, time.time_ns()))

    def finish_plain(self, outcome: pv.ActionOutcome, job):
        """Called on an action thread with the outcome of a plain action."""
        _, _, delivery_id, metadata, start = job
        self.finished.append(result_envelope(delivery_id, metadata, outcome, start,
                                             time.time_ns()))
        # One wake-up of the loop for all results that finish before it drains them.
        if not self.drain_scheduled:
            self.drain_scheduled = True
            self.loop.call_soon_threadsafe(self.drain)

    def drain(self):
        # Cleared before the results are taken: a thread that still finds it set appended its
        # result before this pass looks.
        self.drain_scheduled = False
        finished = self.finished
        while finished:
            self.send(finished.popleft())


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
