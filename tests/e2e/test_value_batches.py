"""A fan-out of action calls each within the message limit, whose values together are far more
than one statement carries: one 26,214,000-byte string given to K = 32 calls at once, on one node
with two workers, on its defaults. The requests go in statements of at most 64 MiB of values (so
about two calls each), never one statement of K: the run ends right, no statement reaches its
time limit, no call's lock lapses on the way, the node stays up, and its peak resident memory
follows that bound and the calls in flight, not K. The real node, bridge, workers and
PostgreSQL."""
import os
import re
import textwrap
import time

from bridge_process import Bridge
from node_process import Node
from test_run_bounds import peak_address_space, peak_rss
from trelvon.client import Client, WaitTimeout, WorkflowError, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ACTIONS = textwrap.dedent('''
    import time

    def size(x):
        return len(x)

    echoed = [0]

    def echo(x, every):
        # The last of every `every` calls takes a while: the run has awaited all the others by
        # then, and stores its state while it waits.
        echoed[0] += 1
        if echoed[0] % every == 0:
            time.sleep(2)
        return x
''')

# `n` bytes (a multiple of 8) of text, built from doublings of an 8-byte piece without ever
# holding a string over the run's string bound.
FAN_OUT = """
def main(n, k):
    piece = 'abcdefgh'
    units = n // 8
    s = ''
    while units > 0:
        if units % 2 == 1:
            s = s + piece
        units = units // 2
        if units > 0:
            piece = piece + piece
    sizes = [value_batch_actions.size(x=s) for i in range(k)]
    return sizes
"""

SIZE = 26214000
CALLS = 32

# What the node's log says when a statement reaches its time limit, a call's lock lapses before
# its call is handed out, a batch fails or a task ends on its own.
FAULTS = (
    "not answered in time",
    "canceling statement",
    "failed; retrying",
    "lock had lapsed",
    "no longer known held",
    "adopting stranded requests",
    "task ended before shutdown was requested",
    "bad_alloc",
)

def start_with_actions(build_dir, database_url, tmp_path, env, address_space=None):
    """The bridge, and a node whose user module is `value_batch_actions` (written to `tmp_path`),
    with the settings `env` beside the database's."""
    (tmp_path / "value_batch_actions.py").write_text(ACTIONS)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_USER_MODULE": "value_batch_actions",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")]),
        **env}, address_space=address_space)
    return bridge, node


# One batch of requests holds at most 64 MiB of them; each call's value is held at most twice on
# its way (its encoded request until its batch is written, its message to a worker until it is
# sent), and the run holds its string; what the node holds beyond that (its code, pools and
# caches) is under 400 MiB. (Measured: about 1.2 GiB; a node that wrote the fan-out in one
# statement reached 3.2 GiB.)
PEAK_RSS = 400 * (1 << 20) + 4 * CALLS * SIZE // 2


def test_a_fan_out_of_large_calls_is_recorded_in_bounded_statements(build_dir, database_url,
                                                                    tmp_path):
    bridge, node = start_with_actions(build_dir, database_url, tmp_path,
                                      {"TRELVON_WORKER_COUNT": "2"})
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(program_from_source(FAN_OUT), "main",
                                               arguments={"n": SIZE, "k": CALLS})
        assert client.wait_for_instance(instance, timeout=240) == [SIZE] * CALLS
        assert node.process.poll() is None, "the node ended"
        log = node.log()
        for fault in FAULTS:
            assert fault not in log, fault
        peak = peak_rss(node.process)
        print(f"K = {CALLS}: node peak RSS {peak >> 20} MiB")
        assert peak < PEAK_RSS, f"node peak RSS {peak >> 20} MiB"
    finally:
        node.stop()
        bridge.stop()


# A fan-out larger than the node's memory could hold at once (64 calls of 26 MB, 1.66 GB): its
# calls' requests are encoded as their batch is recorded and the dispatch queue holds at most
# 64 MiB of calls, so the node holds a batch of requests and the calls in flight, not every call.
# Under an address-space limit (RLIMIT_AS) of 1.5 GiB the fan-out ends right. (Measured, two
# malloc arenas: about 0.9-1.0 GiB of address space and 0.65 GiB resident at 32 and at 64 calls
# on eight cores, 1.22 GiB at 48 calls on two, where the node runs more threads, each with 8 MiB
# of stack: under a limit of 1.25 GiB a run on two busy cores ended with the node gone. A node
# that encoded every call before recording any, and queued every converted call, reached 1.24 GiB
# of address space at 32 calls and ended 64 under 1.5 GiB with "Panic(std::bad_alloc)".) Two
# arenas, so that the limit measures what the node holds, not the 64 MiB that each thread's arena
# reserves.
CAPPED_CALLS = 64
FAN_OUT_ADDRESS_SPACE = 1536 << 20


def test_a_fan_out_larger_than_the_nodes_memory_ends_right(build_dir, database_url, tmp_path):
    bridge, node = start_with_actions(build_dir, database_url, tmp_path,
                                      {"TRELVON_WORKER_COUNT": "2", "MALLOC_ARENA_MAX": "2"},
                                      address_space=FAN_OUT_ADDRESS_SPACE)
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(program_from_source(FAN_OUT), "main",
                                               arguments={"n": SIZE, "k": CAPPED_CALLS})
        # 1.26 GB through the database and the workers: about 90 s on a quiet machine, several
        # minutes on a loaded one; a node that ended is said at once, not after them.
        waited = time.monotonic()
        while True:
            assert node.process.poll() is None, f"the node ended: {node.log()[-2000:]}"
            try:
                outcome = client.wait_for_instance(instance, timeout=5)
                break
            except WaitTimeout:
                assert time.monotonic() - waited < 600, "not ended in 600 s"
        assert outcome == [SIZE] * CAPPED_CALLS
        assert node.process.poll() is None, "the node ended"
        assert "bad_alloc" not in node.log()
        print(f"K = {CAPPED_CALLS}: node peak RSS {peak_rss(node.process) >> 20} MiB, "
              f"address space {peak_address_space(node.process) >> 20} MiB")
    finally:
        node.stop()
        bridge.stop()


# ---- a fan-out's outcome does not depend on when its results come back

# One string given to K calls, each returning one as large, awaited in call order: the run holds
# each result awaited both in its promise and in the list of results (which share it), and its
# snapshots hold each once. The build before wrote a result at every place that held it, so that
# under a state bound between K and 2K strings a run ended "workflow state of N bytes is over the
# bound" or right depending on how many results it had awaited when a snapshot came (with 40 x 5
# MB under the default bound: 3 runs of 13). Here one worker runs the calls in order and the last
# one takes 2 s, so that every run stores its state with all but one awaited: each run of the
# build before ended at the bound; now each ends right.
ECHO_FAN_OUT = FAN_OUT.replace("""    sizes = [value_batch_actions.size(x=s) for i in range(k)]
    return sizes""", """    results = [value_batch_actions.echo(x=s, every=k) for i in range(k)]
    sizes = []
    for r in results:
        sizes = sizes + [len(r)]
    return sizes""")
ECHO_SIZE = 250_000
ECHO_CALLS = 40
# 44 strings' worth: room for the 40 results and what the run holds beside them, far below the 79
# a snapshot wrote with all but one result awaited, when it wrote each at every place that held it.
ECHO_STATE_BOUND = 44 * ECHO_SIZE
ECHO_RUNS = 3


def test_a_fan_out_of_large_results_ends_right_whenever_they_come_back(build_dir, database_url,
                                                                      tmp_path):
    bridge, node = start_with_actions(build_dir, database_url, tmp_path, {
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_VM_MAX_STATE_BYTES": str(ECHO_STATE_BOUND),
        "TRELVON_LOG": "debug"})
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        outcomes = []
        for _ in range(ECHO_RUNS):
            _, instance = client.register_workflow(program_from_source(ECHO_FAN_OUT), "main",
                                                   arguments={"n": ECHO_SIZE, "k": ECHO_CALLS})
            try:
                outcomes.append(client.wait_for_instance(instance, timeout=120))
            except WorkflowError as e:
                outcomes.append(f"{e.type_id}: {e.details}")
        sizes = [int(m) for m in re.findall(r"vm snapshot persisted size_in_bytes=(\d+)",
                                            "\n".join(node.lines))]
        print(f"{ECHO_RUNS} runs of {ECHO_CALLS} x {ECHO_SIZE} bytes: {len(sizes)} snapshots, "
              f"largest {max(sizes, default=0)} bytes")
        assert outcomes == [[ECHO_SIZE] * ECHO_CALLS] * ECHO_RUNS, outcomes
        assert max(sizes) <= ECHO_STATE_BOUND
        assert node.process.poll() is None, "the node ended"
    finally:
        node.stop()
        bridge.stop()
