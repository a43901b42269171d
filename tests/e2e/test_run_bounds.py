"""What one workflow may take, on the real programs: a string or a list that keeps doubling, a
loop without effects and a loop that passes a large string on without effects end as the run's
"ResourceLimitError" (in memory: RESOURCE_EXHAUSTED naming the bound; on a node: the instance's
outcome), the program's peak memory stays under a bound and it goes on serving; a recursion
passing a large string on ends at the recursion limit; a large string passed through many calls
is shared, never copied; an in-memory run ends with its client's deadline; a malformed
ActionResult is refused with INVALID_ARGUMENT and logged by its sizes only.

Each program runs under an address-space cap, so that a program that grows without bound fails
alone instead of taking the machine."""
import os
import re
import time

import grpc
import psycopg2
import pytest

from bridge_process import Bridge
from node_process import ROOT, Node
from polling import wait_until
from test_execute_workflow import Session, wait_for_no_run_threads
from trelvon.client import Client, WorkflowError, program_from_source
from trelvon.proto import messages_pb2

# Far above what either program holds at rest (measured: 1.1 GiB of address space for the
# bridge, 1.9 GiB for the node with its worker pool), far below the machine's memory.
ADDRESS_SPACE = 4 << 30
# The peak resident memory a program may reach across one case: the default value bounds let a
# run hold a 32 MiB string or a list of 2^20 entries (40 MiB) and a copy while it builds the next.
PEAK_RSS = 512 << 20

DOUBLING_STRING = """
def wf():
    s = 'abcdefgh'
    while True:
        s = s + s
    return s
"""
DOUBLING_LIST = """
def wf():
    s = [1, 2]
    while True:
        s = s + s
    return s
"""
NO_EFFECTS = """
def wf():
    i = 0
    while True:
        i = i + 1
    return i
"""
# The runaway shapes with a large string: a loop passing it to a helper, and a recursion passing
# it on. Values are shared, so neither copies it: the loop ends at the step bound, the recursion
# at the recursion limit, each within seconds. (Before: each call copied the string twice, and the
# loop ran until 16 GiB were copied: 2.4 to 97 CPU-s for 16 MiB in memory, 133 to 180 CPU-s for
# 32 MiB on a node.)
LOOP_PASSING = """
def wf():
    s = 'abcdefgh'
    while len(s) < {size}:
        s = s + s
    r = s
    while True:
        r = h(s=s)
    return r
def h(s):
    return s
"""
RECURSION_PASSING = """
def wf():
    s = 'abcdefgh'
    while len(s) < 16777216:
        s = s + s
    return g(s=s, n=0)
def g(s, n):
    return g(s=s, n=n + 1) + len(s)
"""
# Twenty frames sharing a 16 MiB string, then a sleep: the state holds 16 MiB, and so does its
# snapshot, which writes the string once, not once per frame (320 MiB, over the state bound: the
# build before ended the run there when its snapshot was due).
SHARED_ACROSS_FRAMES = """
def wf():
    s = 'abcdefgh'
    while len(s) < 16777216:
        s = s + s
    return g(s=s, n=0)
def g(s, n):
    if n == 20:
        sleep(1)
        return 0
    return g(s=s, n=n + 1) + len(s)
"""
# 100 calls passing 16 MiB on (before: copying it twice each, 3.2 GiB in about a thousand
# instructions, 13 to 21 CPU-s).
PASS_THROUGH = """
def wf(n):
    s = 'abcdefgh'
    while len(s) < 16777216:
        s = s + s
    i = 0
    while i < n:
        s = h(s=s)
        i = i + 1
    return len(s) + i
def h(s):
    return s
"""

CASES = [
    ("doubling string", DOUBLING_STRING,
     r"^string of 67108864 bytes is over the bound of 33554432 \(TRELVON_VM_MAX_STRING_BYTES\)$"),
    ("doubling list", DOUBLING_LIST,
     r"^list of 2097152 entries is over the bound of 1048576 "
     r"\(TRELVON_VM_MAX_COLLECTION_ENTRIES\)$"),
    ("loop without effects", NO_EFFECTS,
     r"^\d+ steps without an action call, a sleep or the end are over the bound of "
     r"200000000 \(TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS\)$"),
    ("loop passing 16 MiB on", LOOP_PASSING.format(size=16 << 20),
     r"^\d+ steps without an action call, a sleep or the end are over the bound of "
     r"200000000 \(TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS\)$"),
    ("loop passing 32 MiB on", LOOP_PASSING.format(size=32 << 20),
     r"^\d+ steps without an action call, a sleep or the end are over the bound of "
     r"200000000 \(TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS\)$"),
]


def peak_address_space(process):
    """The most address space the process has had (VmPeak), in bytes."""
    with open(f"/proc/{process.pid}/status") as f:
        for line in f:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmPeak")


def peak_rss(process):
    """The highest resident memory the process has had (VmHWM), in bytes."""
    with open(f"/proc/{process.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@pytest.fixture
def capped_bridge(build_dir):
    started = []

    def start(env):
        bridge = Bridge(build_dir,
                        {"TRELVON_BRIDGE_IN_MEMORY": "true", "TRELVON_LOG": "debug", **env},
                        address_space=ADDRESS_SPACE)
        started.append(bridge)
        return bridge.serving()

    yield start
    for bridge in started:
        bridge.stop()


@pytest.mark.parametrize("name,source,message", CASES, ids=[c[0] for c in CASES])
def test_a_run_over_its_bounds_ends_in_memory(capped_bridge, name, source, message):
    bridge = capped_bridge({})
    started = time.monotonic()
    code, details = Session.start(bridge, source).failure()
    elapsed = time.monotonic() - started
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED, (code, details)
    assert re.search(message, details), details
    bridge.wait_for_line(r"INFO trelvon_transient_execution_worker_stream_bringup: in-memory run "
                         r"ended at a bound")
    wait_for_no_run_threads(bridge)
    peak = peak_rss(bridge.process)
    print(f"{name}: RESOURCE_EXHAUSTED after {elapsed:.2f} s, bridge peak RSS {peak >> 20} MiB")
    assert peak < PEAK_RSS
    # The bridge goes on serving.
    assert Session.start(bridge, "def wf(a):\n    return a + 1\n", {"a": 1}).outcome() == 2


def test_a_caught_value_bound_lets_the_workflow_go_on(capped_bridge):
    bridge = capped_bridge({})
    source = """
def wf():
    s = 'abcdefgh'
    try:
        while True:
            s = s + s
    except ResourceLimitError:
        return len(s)
    return 0
"""
    assert Session.start(bridge, source).outcome() == 32 << 20


def test_a_large_string_through_many_calls_ends_right_in_memory(capped_bridge):
    bridge = capped_bridge({})
    assert Session.start(bridge, PASS_THROUGH, {"n": 100}).outcome() == (16 << 20) + 100


def test_a_recursion_passing_a_large_string_on_ends_at_the_recursion_limit_in_memory(
        capped_bridge):
    bridge = capped_bridge({})
    started = time.monotonic()
    outcome = Session.start(bridge, RECURSION_PASSING).outcome()
    peak = peak_rss(bridge.process)
    print(f"recursion passing 16 MiB on: {outcome.type_id} after "
          f"{time.monotonic() - started:.2f} s, bridge peak RSS {peak >> 20} MiB")
    assert outcome.type_id == "RecursionError"
    assert peak < PEAK_RSS


def test_client_deadline_stops_an_in_memory_run(capped_bridge):
    # Steps and copies at their largest bounds: only the client's deadline ends the loop, whose
    # every instruction copies a list of 2^20 entries.
    bridge = capped_bridge({"TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS": str(2**64 - 1),
                            "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS": str(2**64 - 1)})
    source = """
def wf():
    l = [1, 2]
    while len(l) < 500000:
        l = l + l
    while True:
        t = l + l
    return l
"""
    client = Client(bridge.address, channel=bridge.channel)
    first = messages_pb2.WorkflowStreamRequest(
        registration=Client.registration(program_from_source(source), "wf"))
    call = client.stub.ExecuteWorkflow(iter([first]), timeout=2)
    with pytest.raises(grpc.RpcError) as info:
        list(call)
    assert info.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    # The driver sees the cancellation after the instruction it is in.
    bridge.wait_for_line(r"DEBUG trelvon_vm_driver_hooks_tracing: vm driver cancelled",
                         timeout=5)
    wait_for_no_run_threads(bridge)


def test_malformed_result_is_refused_and_logged_by_its_sizes(capped_bridge):
    bridge = capped_bridge({})
    s = Session.start(bridge, "def wf():\n    return t.f(x=1)\n")
    d = s.dispatches(1)[0]
    s.send(messages_pb2.WorkflowStreamRequest(action_result=messages_pb2.ActionResult(
        metadata=b"abc", payload=b"x" * (8 << 20))))
    code, details = s.failure()
    assert code == grpc.StatusCode.INVALID_ARGUMENT
    assert details.startswith(
        "malformed ActionResult (metadata of 3 bytes, payload of 8388608 bytes): Metadata("), details
    line = bridge.wait_for_line(
        r"INFO trelvon_action_runtime_worker_stream::completions_provider: unable to decode "
        r"correlation metadata .*metadata_bytes=3 payload_bytes=8388608").string
    assert len(line) < 4096
    assert max(len(line) for line in bridge.lines) < 4096
    assert d.metadata  # the run had dispatched its call


# ---- what a value holds, counted whatever builds it

# Bounds lowered so that each case ends in a few seconds: 1 MiB strings under a state bound of
# 64 MiB, strings of at most 4 MiB, 20 million steps and 1 GiB copied between effects.
SMALL_BOUNDS = {"TRELVON_VM_MAX_STATE_BYTES": str(64 << 20),
                "TRELVON_VM_MAX_STRING_BYTES": str(4 << 20),
                "TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS": str(20_000_000),
                "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS": str(1 << 30)}
# Far above what a run under those bounds holds (the state, a copy being built, the bridge).
SMALL_PEAK_RSS = 384 << 20
STATE_OVER = (r"^workflow state of \d+ bytes is over the bound of 67108864 "
              r"\(TRELVON_VM_MAX_STATE_BYTES\)$")
STEPS_OVER = (r"^\d+ steps without an action call, a sleep or the end are over the bound of "
              r"20000000 \(TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS\)$")


def with_page(body, *more):
    """A workflow `wf` that builds a 1 MiB string `s`, then runs `body`; `more` are functions."""
    return ("def wf():\n    s = 'abcdefgh'\n    while len(s) < 1048576:\n        s = s + s\n"
            + body + "".join(more))


# Each grows what it holds without end while every string and collection it builds stays
# within the value bounds.
GROWTH_CASES = [
    ("s = [s, s]", "def wf():\n    s = 'abcdefgh'\n    while True:\n        s = [s, s]\n"
     "    return s\n", STATE_OVER),
    ("d = {'a': d, 'b': d}",
     "def wf():\n    d = 'abcdefgh'\n    while True:\n        d = {'a': d, 'b': d}\n"
     "    return d\n", STATE_OVER),
    ("l = l + l of large strings",
     with_page("    l = [s]\n    while True:\n        l = l + l\n    return l\n"), STATE_OVER),
    ("parts = parts + [s]",
     with_page("    parts = []\n    while True:\n        parts = parts + [s]\n"
               "    return parts\n"), STATE_OVER),
    ("literal of large strings three deep",
     with_page("    a = [s, s, s, s, s, s, s, s]\n    b = [a, a, a, a, a, a, a, a]\n"
               "    c = [b, b, b, b, b, b, b, b]\n    return len(c)\n"), STATE_OVER),
    # Nothing accumulates: each result replaces the last and shares the argument; the steps have
    # their own bound.
    ("a loop of calls with a large argument",
     with_page("    r = s\n    while True:\n        r = h(s=s)\n    return r\n",
               "\ndef h(s):\n    return s\n"), STEPS_OVER),
    ("keeping what a caught bound left",
     with_page("    keep = []\n    while True:\n        try:\n            s = s + s\n"
               "        except ResourceLimitError:\n            keep = keep + [s]\n"
               "    return 0\n"), STATE_OVER),
]


@pytest.mark.parametrize("name,source,message", GROWTH_CASES, ids=[c[0] for c in GROWTH_CASES])
def test_what_a_value_holds_is_counted_in_memory(capped_bridge, name, source, message):
    bridge = capped_bridge(SMALL_BOUNDS)
    started = time.monotonic()
    code, details = Session.start(bridge, source).failure()
    elapsed = time.monotonic() - started
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED, (code, details)
    assert re.search(message, details), details
    wait_for_no_run_threads(bridge)
    peak = peak_rss(bridge.process)
    print(f"{name}: RESOURCE_EXHAUSTED after {elapsed:.2f} s, bridge peak RSS {peak >> 20} MiB")
    assert peak < SMALL_PEAK_RSS


# Under a state bound of 4 MiB, 400 results of 64 KiB (25 MiB together), and 2000 calls of a
# function returning its 64 KiB argument (125 MiB), each read once and replaced by the next.
LONG_LOOP_BOUNDS = {"TRELVON_VM_MAX_STATE_BYTES": str(4 << 20)}
PAGE_LOOP = """
def wf(n):
    i = 0
    while i < n:
        p = t.page(i=i)
        i = i + 1
    return i
"""
CALL_LOOP = """
def wf(n):
    s = 'abcdefgh'
    while len(s) < 65536:
        s = s + s
    i = 0
    r = ''
    while i < n:
        r = h(s=s)
        i = i + 1
    return len(r) + i
def h(s):
    return s
"""


def test_long_loops_hold_only_what_they_can_still_read_in_memory(capped_bridge):
    bridge = capped_bridge(LONG_LOOP_BOUNDS)
    s = Session.start(bridge, PAGE_LOOP, {"n": 400})
    for _ in range(400):
        s.answer(s.dispatches(1)[0], "x" * 65536)
    assert s.outcome() == 400
    assert Session.start(bridge, CALL_LOOP, {"n": 2000}).outcome() == 65536 + 2000


# ---- what a run holds follows what it can still reach, never its history

# Each call makes a promise; one int is all the loop holds. Before, every promise the run had
# made stayed in its state (refused past 3 million calls under the default 256 MiB bound) and
# in its snapshot (36 bytes per call).
CALLS_HOLDING_AN_INT = """
def wf(n):
    r = 0
    for i in range(n):
        r = h(v=i)
    {pause}
    return r
def h(v):
    return v
"""


def test_a_long_loop_of_calls_holds_what_it_can_reach_in_memory(capped_bridge):
    bridge = capped_bridge({})
    n = 10_000_000
    started = time.monotonic()
    source = CALLS_HOLDING_AN_INT.format(pause="pass")
    first = messages_pb2.WorkflowStreamRequest(
        registration=Client.registration(program_from_source(source), "wf", arguments={"n": n}))
    assert Session(bridge, first, timeout=300).outcome() == n - 1
    print(f"{n} calls in memory: {time.monotonic() - started:.2f} s, "
          f"bridge peak RSS {peak_rss(bridge.process) >> 20} MiB")


def test_a_temporary_is_not_held_after_the_instruction_that_combines_it(capped_bridge):
    # `p` and `parts` hold 20 MiB; the [p] built for the `+` held a third copy until the run
    # ended (refused with "workflow state of 31457944 bytes").
    bridge = capped_bridge({"TRELVON_VM_MAX_STATE_BYTES": str(24 << 20)})
    source = """
def wf():
    parts = []
    p = t.page()
    parts = parts + [p]
    done = t.done()
    return len(parts) + len(p) + done
"""
    s = Session.start(bridge, source)
    s.answer(s.dispatches(1)[0], "x" * (10 << 20))
    s.answer(s.dispatches(1)[0], 1)
    assert s.outcome() == 1 + (10 << 20) + 1


def test_a_long_loop_of_calls_stores_what_it_can_reach_on_a_node(build_dir, database_url,
                                                                  db_client):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
                            "TRELVON_LOG": "debug"}, address_space=ADDRESS_SPACE).ready()
    try:
        n = 1_000_000
        started = time.monotonic()
        source = CALLS_HOLDING_AN_INT.format(pause="sleep(1)")
        _, instance = db_client.register_workflow(program_from_source(source), "wf", "calls",
                                                  {"n": n})
        assert db_client.wait_for_instance(instance, timeout=180) == n - 1
        sizes = [int(m.group(1)) for m in
                 (re.search(r"vm snapshot persisted size_in_bytes=(\d+)", line)
                  for line in node.lines) if m]
        print(f"{n} calls on a node: {time.monotonic() - started:.2f} s, snapshots {sizes}, "
              f"node peak RSS {peak_rss(node.process) >> 20} MiB")
        # Before: 35,868,811 bytes.
        assert sizes and max(sizes) < 64 << 10, sizes
    finally:
        node.stop()


# ---- a long function costs the analysis of its registers in proportion to its length


def wide_source(lines):
    """A workflow function of `lines` lines `vN = h(v=N)`, returning the last."""
    body = "".join(f"    v{i} = h(v={i})\n" for i in range(1, lines + 1))
    return f"def wf():\n{body}    return v{lines}\ndef h(v):\n    return v\n"


# The analysis of which registers each state leaves dead took a list per state of the registers
# dead there: 10,000 lines cost the bridge 858 MiB and a node 467 MiB, kept after the run.
WIDE_LINES = 10_000
WIDE_PEAK_RSS = 128 << 20


def test_a_wide_function_runs_in_little_memory_in_memory_and_on_a_node(
        capped_bridge, build_dir, database_url, db_client):
    source = wide_source(WIDE_LINES)
    bridge = capped_bridge({})
    first = messages_pb2.WorkflowStreamRequest(
        registration=Client.registration(program_from_source(source), "wf"))
    assert Session(bridge, first, timeout=120).outcome() == WIDE_LINES
    peak = peak_rss(bridge.process)
    print(f"{WIDE_LINES} lines in memory: bridge peak RSS {peak >> 20} MiB")
    assert peak < WIDE_PEAK_RSS
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1"},
                address_space=ADDRESS_SPACE).ready()
    try:
        _, instance = db_client.register_workflow(program_from_source(source), "wf", "wide")
        assert db_client.wait_for_instance(instance, timeout=120) == WIDE_LINES
        peak = peak_rss(node.process)
        print(f"{WIDE_LINES} lines on a node: node peak RSS {peak >> 20} MiB")
        assert peak < WIDE_PEAK_RSS
    finally:
        node.stop()


# ---- on a node: the instance's outcome, never a revival


def runnable(cur):
    cur.execute("SELECT count(*) FROM runnable_workloads")
    return cur.fetchone()[0]


# A node running several runs that hold large strings at once reserves far more address space
# than it uses (the heaps of its VM threads): 3.97 GiB at the peak with the four runs this case
# had before, 4.07 GiB with the runs it has now, of which 290 MiB resident; under the 4 GiB cap
# one run in a few failed to allocate. The cap stops growth without end all the same.
NODE_ADDRESS_SPACE = 8 << 30


@pytest.fixture
def capped_node(build_dir, database_url):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
                            "TRELVON_LOG": "debug"},
                address_space=NODE_ADDRESS_SPACE)
    yield node.ready()
    node.stop()


@pytest.fixture
def db_client(build_dir, database_url):
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    yield Client(bridge.address, channel=bridge.channel)
    bridge.stop()


def test_runs_over_their_bounds_end_on_a_node(capped_node, db_client, database_url):
    started = time.monotonic()
    instances = [(name, message, db_client.register_workflow(
        program_from_source(source), "wf", name)[1]) for name, source, message in CASES]
    _, passing = db_client.register_workflow(program_from_source(PASS_THROUGH), "wf",
                                             "pass through", {"n": 100})
    for name, message, instance in instances:
        with pytest.raises(WorkflowError) as info:
            db_client.wait_for_instance(instance, timeout=120)
        assert info.value.type_id == "ResourceLimitError", (name, info.value.details)
        assert re.search(message, str(info.value.details)), (name, info.value.details)
        print(f"{name}: outcome after {time.monotonic() - started:.2f} s")
    assert db_client.wait_for_instance(passing, timeout=120) == (16 << 20) + 100
    # Then, once those are done (each holds a large string), the recursions.
    _, recursion = db_client.register_workflow(program_from_source(RECURSION_PASSING), "wf",
                                               "recursion")
    _, shared = db_client.register_workflow(program_from_source(SHARED_ACROSS_FRAMES), "wf",
                                            "shared across frames")
    with pytest.raises(WorkflowError) as info:
        db_client.wait_for_instance(recursion, timeout=120)
    assert info.value.type_id == "RecursionError"
    print(f"recursion: outcome after {time.monotonic() - started:.2f} s")
    assert db_client.wait_for_instance(shared, timeout=120) == 20 * (16 << 20)
    peak = peak_rss(capped_node.process)
    print(f"node peak RSS {peak >> 20} MiB, "
          f"peak address space {peak_address_space(capped_node.process) >> 20} MiB")
    assert peak < PEAK_RSS
    # The node goes on running workflows.
    _, normal = db_client.register_workflow(
        program_from_source("def add(a, b):\n    return a + b\n"), "add", "v1", {"a": 1, "b": 2})
    assert db_client.wait_for_instance(normal, timeout=60) == 3
    # Each instance was driven once and parked with its outcome, never taken up again.
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        wait_until(lambda: runnable(cur) == 0, timeout=30)
    started = [line for line in capped_node.lines if "vm driver started" in line]
    assert len(started) == len(CASES) + 4, started


def test_what_a_value_holds_is_counted_on_a_node(build_dir, database_url, db_client):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
                            **SMALL_BOUNDS}, address_space=ADDRESS_SPACE).ready()
    try:
        started = time.monotonic()
        name, source, message = GROWTH_CASES[0]
        _, doubling = db_client.register_workflow(program_from_source(source), "wf", "doubling")
        _, calls = db_client.register_workflow(program_from_source(CALL_LOOP), "wf", "calls",
                                               {"n": 2000})
        with pytest.raises(WorkflowError) as info:
            db_client.wait_for_instance(doubling, timeout=60)
        assert info.value.type_id == "ResourceLimitError"
        assert re.search(message, str(info.value.details)), info.value.details
        assert db_client.wait_for_instance(calls, timeout=60) == 65536 + 2000
        peak = peak_rss(node.process)
        print(f"{name} and the call loop on a node: {time.monotonic() - started:.2f} s, "
              f"node peak RSS {peak >> 20} MiB")
        assert peak < PEAK_RSS
    finally:
        node.stop()


# ---- a large state within the bound, stored at every step of a node

HELD_ACTIONS = """
import base64
import os


def page(i):
    # 16 MiB of random characters.
    return base64.b64encode(os.urandom(12 << 20)).decode()


def step(j):
    return j
"""
# Eight results held at once, one by one (a list built with `+` would hold dead copies of its
# parts as well), then ten actions more.
HELD_STATE = """
def wf():
    a = held_actions.page(i=0)
    b = held_actions.page(i=1)
    c = held_actions.page(i=2)
    d = held_actions.page(i=3)
    e = held_actions.page(i=4)
    f = held_actions.page(i=5)
    g = held_actions.page(i=6)
    h = held_actions.page(i=7)
    n = 0
    j = 0
    while j < 10:
        n = n + held_actions.step(j=j)
        j = j + 1
    return len(a) + len(b) + len(c) + len(d) + len(e) + len(f) + len(g) + len(h) + n
"""
# The bytes the server wrote into the out-of-line storage of the snapshot tables (rows of about
# 2 KB each; large snapshot values and chunks live there): a state rewritten whole at every step
# writes it once per step.
TOAST_ROWS = """
SELECT COALESCE(sum(n_tup_ins), 0) FROM pg_stat_all_tables
WHERE relid IN (SELECT reltoastrelid FROM pg_class
                WHERE oid IN (to_regclass('vm_runtime_snapshots'),
                              to_regclass('vm_runtime_snapshot_chunks')))
"""
TOAST_ROW_BYTES = 1996
# The state, its encoded snapshot, the results on their way in and the worker's copies: several
# times the 128 MiB held, in as many threads' heaps.
HELD_ADDRESS_SPACE = 16 << 30


def test_a_large_state_is_stored_once_on_a_node(build_dir, database_url, db_client, tmp_path):
    # 128 MiB held (half the state bound), then ten actions: each snapshot after the first that
    # holds a value writes only what changed, so no statement comes near the limit and the run
    # is never revived for it. Once it holds three values its node is stopped, and the next
    # node revives it from its chunks.
    (tmp_path / "held_actions.py").write_text(HELD_ACTIONS)
    env = {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
           "TRELVON_USER_MODULE": "held_actions", "TRELVON_LOG": "debug",
           "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                          os.path.join(build_dir, "lib", "proto", "python")])}
    nodes = [Node(build_dir, env, address_space=HELD_ADDRESS_SPACE).ready()]
    try:
        started = time.monotonic()
        _, instance = db_client.register_workflow(program_from_source(HELD_STATE), "wf", "held")
        with psycopg2.connect(database_url) as db, db.cursor() as cur:
            def stored_chunk_bytes():
                db.rollback()
                cur.execute("SELECT COALESCE(sum(length(bytes)), 0) FROM vm_runtime_snapshot_chunks")
                return int(cur.fetchone()[0])
            wait_until(lambda: stored_chunk_bytes() >= 3 * (16 << 20), timeout=120,
                       what="three values stored")
        nodes[0].stop()
        nodes.append(Node(build_dir, env, address_space=HELD_ADDRESS_SPACE).ready())
        assert db_client.wait_for_instance(instance, timeout=240) == (8 << 24) + 45
        elapsed = time.monotonic() - started
        node = nodes[1]
        peak = peak_rss(node.process)
        with open(f"/proc/{node.process.pid}/stat") as stat:
            ticks = stat.read().rsplit(")", 1)[1].split()
        cpu = (int(ticks[11]) + int(ticks[12])) / os.sysconf("SC_CLK_TCK")
        with psycopg2.connect(database_url) as db, db.cursor() as cur:
            # The servers report their counts once idle for a moment.
            def toast_rows():
                cur.execute(TOAST_ROWS)
                return int(cur.fetchone()[0])
            counts = []
            wait_until(lambda: counts.append(toast_rows()) or
                       (len(counts) > 50 and counts[-1] == counts[-50]), timeout=30,
                       what="the servers' counts settled")
        written = counts[-1] * TOAST_ROW_BYTES
        print(f"8 x 16 MiB held, then 10 actions, revived once: outcome after {elapsed:.1f} s, "
              f"second node CPU {cpu:.1f} s, peak RSS {peak >> 20} MiB, {written >> 20} MiB of "
              "snapshot values written")
        assert written < 2 * (128 << 20), "the held state was written more than once or twice"
        for node in nodes:
            gave_up = [line for line in node.lines
                       if "could not be stored within the statement limit" in line]
            assert gave_up == [], gave_up
            assert len([line for line in node.lines if "vm driver started" in line]) == 1
    finally:
        for node in nodes:
            node.stop()


# ---- what a run sends its client fits one message

# `v = [v, v]` n times: n payloads to build, 2^n leaves written out. At n = 21 it holds 168 MiB
# expanded (within the default state bound) and its outcome message is about 38.8 MB, over the
# 26214400-byte message limit; at n = 25, under a 4 GiB state bound, about 620 MB (its stored
# form about 1.27 GB). Before, the node stored the first (a 79,691,755-byte row no wait could
# send: OUT_OF_RANGE) and ran out of memory storing the second (its completion batcher panicked
# and the node exited 1), and in memory the first ended OUT_OF_RANGE.
DOUBLED = """
def wf(n):
    v = 'abcdefgh'
    for i in range(n):
        v = [v, v]
    return v
"""
OUTCOME_OVER = (r"^the workflow's result is (\d+) bytes once encoded, over the 26214400-byte "
                r"message limit of a client$")
MESSAGE_LIMIT = 26214400
DOUBLED_CASES = [
    # (name, state bound setting, doublings)
    ("default state bound", {}, 21),
    ("4 GiB state bound", {"TRELVON_VM_MAX_STATE_BYTES": str(4 << 30)}, 25),
]


def outcome_over(details):
    """The reply size named by the error of an outcome over the message limit."""
    found = re.search(OUTCOME_OVER, str(details))
    assert found, details
    size = int(found.group(1))
    assert size > MESSAGE_LIMIT, details
    return size


@pytest.mark.parametrize("name,bounds,n", DOUBLED_CASES, ids=[c[0] for c in DOUBLED_CASES])
def test_an_outcome_over_the_message_limit_ends_the_run_in_memory(capped_bridge, name, bounds,
                                                                   n):
    bridge = capped_bridge(bounds)
    started = time.monotonic()
    code, details = Session.start(bridge, DOUBLED, {"n": n}).failure()
    elapsed = time.monotonic() - started
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED, (code, details)
    size = outcome_over(details)
    wait_for_no_run_threads(bridge)
    peak = peak_rss(bridge.process)
    print(f"{name}, n = {n}: RESOURCE_EXHAUSTED ({size} bytes) after {elapsed:.2f} s, "
          f"bridge peak RSS {peak >> 20} MiB")
    assert peak < PEAK_RSS
    assert Session.start(bridge, DOUBLED, {"n": 3}).outcome() == [[["abcdefgh"] * 2] * 2] * 2


@pytest.mark.parametrize("name,bounds,n", DOUBLED_CASES, ids=[c[0] for c in DOUBLED_CASES])
def test_an_outcome_over_the_message_limit_ends_the_run_on_a_node(build_dir, database_url,
                                                                   db_client, name, bounds, n):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
                            "TRELVON_LOG": "debug", **bounds},
                address_space=NODE_ADDRESS_SPACE).ready()
    try:
        started = time.monotonic()
        _, instance = db_client.register_workflow(program_from_source(DOUBLED), "wf", "doubled",
                                                  {"n": n})
        with pytest.raises(WorkflowError) as info:
            db_client.wait_for_instance(instance, timeout=60)
        elapsed = time.monotonic() - started
        assert info.value.type_id == "ResourceLimitError", info.value.details
        size = outcome_over(info.value.details)
        # The error is what is stored, once: the run was driven once and never taken up again.
        with psycopg2.connect(database_url) as db, db.cursor() as cur:
            cur.execute("SELECT result IS NULL, octet_length(error) FROM vm_execution_results")
            (no_result, stored), = cur.fetchall()
            assert no_result and stored < 1024, stored
            wait_until(lambda: runnable(cur) == 0, timeout=30)
        _, normal = db_client.register_workflow(
            program_from_source("def add(a, b):\n    return a + b\n"), "add", "v1",
            {"a": 1, "b": 2})
        assert db_client.wait_for_instance(normal, timeout=60) == 3
        assert node.process.poll() is None
        started_lines = [line for line in node.lines if "vm driver started" in line]
        assert len(started_lines) == 2, started_lines
        errors = [line for line in node.lines if " ERROR " in line]
        assert errors == [], errors
        peak = peak_rss(node.process)
        print(f"{name}, n = {n}: ResourceLimitError ({size} bytes) after {elapsed:.2f} s, "
              f"node peak RSS {peak >> 20} MiB")
        assert peak < PEAK_RSS
    finally:
        node.stop()


def stored_string(size):
    """The stored form of a returned string of `size` bytes."""
    return b"\x81\xa6String\xdb" + size.to_bytes(4, "big") + b"s" * size


def test_an_outcome_stored_too_large_by_an_earlier_build_gets_its_error(database_url, db_client):
    # Rows as a build that did not check stored them: a string over the message limit is read
    # and answered as the error; a row past what any checked outcome stores is not even read.
    over_message = 30 << 20
    unread = 4 * MESSAGE_LIMIT + 1
    program = program_from_source("def wf():\n    return 1\n")
    _, read = db_client.register_workflow(program, "wf", "read")
    _, not_read = db_client.register_workflow(program, "wf", "not read")
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        cur.execute("INSERT INTO vm_execution_results (vm_id, result) VALUES (%s, %s), (%s, %s)",
                    (read, stored_string(over_message), not_read, b"\xc1" * unread))
    with pytest.raises(WorkflowError) as info:
        db_client.wait_for_instance(read, timeout=30)
    assert info.value.type_id == "ResourceLimitError"
    assert outcome_over(info.value.details) > over_message
    with pytest.raises(WorkflowError) as info:
        db_client.wait_for_instance(not_read, timeout=30)
    assert info.value.type_id == "ResourceLimitError"
    assert info.value.details == (
        f"the workflow's outcome is stored in {unread} bytes, more than a reply to a client can "
        "carry (the 26214400-byte message limit)")
