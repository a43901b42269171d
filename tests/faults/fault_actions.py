"""Actions of the fault suite's workers.

Every action appends one line when it begins and one when it ends to a log file of its own
worker process (TRELVON_FAULTS_LOG_DIR/worker-<pid>.log), flushed at once, so that the checks can
count the executions of each (workflow key, action) even when the worker or its node is killed
in the middle. A line holds: begin|end, the execution's id, the workflow key, the action's
label, the node's tag (TRELVON_FAULTS_NODE), the worker's pid and the wall-clock time in
nanoseconds.

`garbage` returns a marker that the relay of `rewriting_worker/trelvon-worker` turns into a
result that does not convert.
"""
import itertools
import os
import threading
import time

_LOG_DIR = os.environ["TRELVON_FAULTS_LOG_DIR"]
_NODE = os.environ.get("TRELVON_FAULTS_NODE", "-")
_lock = threading.Lock()
_file = open(os.path.join(_LOG_DIR, f"worker-{os.getpid()}.log"), "a", encoding="utf-8")
_counter = itertools.count()
# Results that `garbage` asks for, by the text it returns (rewriting_worker/trelvon-worker).
_GARBAGE_PREFIX = "\x00garbage:"


def _write(kind, execution, key, action):
    line = f"{kind} {execution} {key} {action} {_NODE} {os.getpid()} {time.time_ns()}\n"
    with _lock:
        _file.write(line)
        _file.flush()


class _Logged:
    def __init__(self, key, action):
        self.execution = f"{os.getpid()}.{next(_counter)}"
        self.key = key
        self.action = action

    def __enter__(self):
        _write("begin", self.execution, self.key, self.action)
        return self

    def __exit__(self, *exc):
        _write("end", self.execution, self.key, self.action)
        return False


def value_of(action, value):
    """What `step` and `slow` return: the expected values are computed with this."""
    return value * 3 + {"a": 1, "b": 2, "c": 3}.get(action, 0)


def step(key, action, value):
    with _Logged(key, action):
        return value_of(action, value)


def slow(key, action, value, seconds):
    with _Logged(key, action):
        time.sleep(seconds)
        return value_of(action, value)


def gated(key, action, value, gate):
    """Runs until the file `gate` exists, so that a case decides when its calls end."""
    with _Logged(key, action):
        while not os.path.exists(gate):
            time.sleep(0.02)
        return value_of(action, value)


def hang(key, action):
    """Never answers: blocks its slot until the worker ends."""
    _write("begin", f"{os.getpid()}.{next(_counter)}", key, action)
    threading.Event().wait()


def deep(key, action, depth):
    with _Logged(key, action):
        value = []
        for _ in range(depth):
            value = [value]
        return value


def garbage(key, action, how):
    """Has the relay of rewriting_worker/trelvon-worker answer this call with a result of the
    kind `how` names."""
    with _Logged(key, action):
        return _GARBAGE_PREFIX + how


