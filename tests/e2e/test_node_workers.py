"""trelvon-node and its worker processes: what a stop leaves behind, a worker's exit while a
process it started keeps its connection open, and the recycling limit. The real node, the real
bridge, real trelvon-worker processes and the real PostgreSQL."""
import collections
import os
import re
import select
import signal
import subprocess
import textwrap
import time

import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from trelvon.client import Client, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ACTIONS = textwrap.dedent('''
    import os, subprocess, time

    def pid():
        return os.getpid()

    def start_children():
        # Processes an action starts and leaves running: a program, one that ignores SIGTERM
        # (the shell and its sleep), and a forked copy of the worker.
        started = [subprocess.Popen(["sleep", "600"]).pid,
                   subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 600; :"]).pid]
        child = os.fork()
        if child == 0:
            time.sleep(600)
            os._exit(0)
        return started + [child]

    def deaf_with_children(pid_file, cleaned):
        # The worker no longer ends on SIGTERM (a common way to get thread dumps), and this
        # action leaves in its group a shell that cleans up on SIGTERM and a forked copy of the
        # worker (as deaf), then runs on past the stop's grace.
        import faulthandler, signal
        faulthandler.register(signal.SIGTERM)
        trapping = subprocess.Popen(
            ["sh", "-c", f"trap 'echo cleaned > {cleaned}; exit 0' TERM; sleep 600 & wait"])
        child = os.fork()
        if child == 0:
            time.sleep(600)
            os._exit(0)
        with open(pid_file + ".tmp", "w") as out:
            out.write(f"{os.getpid()} {trapping.pid} {child}")
        os.rename(pid_file + ".tmp", pid_file)
        time.sleep(600)

    def long(release):
        # Runs until the test creates `release`, 20 s at most.
        for _ in range(200):
            if os.path.exists(release):
                return "long"
            time.sleep(0.1)
        return "long, not released"

    def never():
        time.sleep(600)

    def never_marked(directory):
        # Says it began (a file of its own in `directory`), then never returns.
        open(os.path.join(directory, f"{os.getpid()}-{time.monotonic_ns()}"), "w").close()
        time.sleep(600)

    def daemon(pid_file, worker_exits):
        # The classic double fork: the daemon keeps every descriptor of the worker (its
        # connection to the node among them) and outlives it in a session of its own.
        child = os.fork()
        if child == 0:
            os.setsid()
            if os.fork() == 0:
                with open(pid_file + ".tmp", "w") as out:
                    out.write(str(os.getpid()))
                os.rename(pid_file + ".tmp", pid_file)
                time.sleep(600)
            os._exit(0)
        os.waitpid(child, 0)
        if worker_exits:
            while not os.path.exists(pid_file):
                time.sleep(0.01)
            os._exit(5)
        return "daemon started"

    def leave(marker, pid_file):
        # The first run leaves a process of its own session behind (outside the worker's process
        # group) that keeps the worker's connection open, and ends the worker; later runs answer.
        if os.path.exists(marker):
            return "answered"
        open(marker, "w").close()
        reading, writing = os.pipe()
        child = os.fork()
        if child == 0:
            os.setsid()
            os.write(writing, b"x")
            time.sleep(600)
            os._exit(0)
        os.read(reading, 1)  # out of the worker's group before the worker ends
        with open(pid_file + ".tmp", "w") as out:
            out.write(str(child))
        os.rename(pid_file + ".tmp", pid_file)
        os._exit(5)

    def noted(log, tag, begin, end):
        with open(log, "a") as out:
            out.write(f"{tag} {begin} {end}\\n")

    def hold_the_interpreter(seconds, tag, log, after=None):
        # A long C call that keeps Python's lock: no other action of the worker begins meanwhile.
        import ctypes
        begin = time.time()
        noted(log, tag + ":begun", begin, begin)
        ctypes.PyDLL(None).usleep(int(seconds * 1_000_000))
        noted(log, tag, begin, time.time())
        return tag

    async def block_the_loop(seconds, tag, log, after=None):
        # An async action that blocks the asyncio loop without awaiting.
        begin = time.time()
        noted(log, tag + ":begun", begin, begin)
        time.sleep(seconds)
        noted(log, tag, begin, time.time())
        return tag

    def quick(tag, log):
        now = time.time()
        noted(log, tag, now, now)
        return tag

    async def async_quick(tag, log):
        return quick(tag, log)
''')

START_CHILDREN = """
def main():
    return node_worker_actions.start_children()
"""

LEAVE = """
def main(marker, pid_file):
    try:
        return node_worker_actions.leave(marker=marker, pid_file=pid_file)
    except Exception as error:
        return "lost"
"""

DEAF = """
def main(pid_file, cleaned):
    return node_worker_actions.deaf_with_children(pid_file=pid_file, cleaned=cleaned)
"""

PID = """
def main():
    return node_worker_actions.pid()
"""

PID_MAIN = """
def pid_main():
    return node_worker_actions.pid()
"""

LONG = """
def long_main(release):
    return node_worker_actions.long(release=release)
"""

NEVER = """
def main():
    try:
        return node_worker_actions.never(_policies=[timeout(2)])
    except Exception:
        return "timed out"
"""

NEVER_MARKED = """
def never_main(directory):
    return node_worker_actions.never_marked(directory=directory)
"""

DAEMON = """
def main(pid_file, worker_exits):
    try:
        return node_worker_actions.daemon(pid_file=pid_file, worker_exits=worker_exits)
    except Exception:
        return "lost"
"""


@pytest.fixture
def services(build_dir, database_url, tmp_path):
    (tmp_path / "node_worker_actions.py").write_text(ACTIONS)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    started = []

    def start(**env):
        node = Node(build_dir, {
            "TRELVON_DATABASE_URL": database_url,
            "TRELVON_WORKER_COUNT": "1",
            "TRELVON_USER_MODULE": "node_worker_actions",
            "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                           os.path.join(build_dir, "lib", "proto", "python")]),
            **env})
        started.append(node)
        return node.ready()

    yield start, Client(bridge.address, channel=bridge.channel)
    for node in started:
        node.stop()
    bridge.stop()


def pidfd(pid):
    """A descriptor that becomes readable when the process `pid` ends."""
    return os.pidfd_open(pid)


def ended(fd, timeout):
    return bool(select.select([fd], [], [], timeout)[0])


def test_a_stop_ends_what_the_actions_started(services):
    start, client = services
    node = start()
    _, instance = client.register_workflow(program_from_source(START_CHILDREN), "main")
    pids = client.wait_for_instance(instance, timeout=60)
    fds = [pidfd(p) for p in pids]
    try:
        assert not any(ended(fd, 0) for fd in fds), "the children ended before the stop"
        node.signal(signal.SIGTERM)
        assert node.wait() == 0, node.stderr
        # The worker's process group went with it: nothing it started is left.
        left = [p for p, fd in zip(pids, fds) if not ended(fd, 30)]
        assert left == [], f"still running after the stop: {left}"
    finally:
        for p, fd in zip(pids, fds):
            if not ended(fd, 0):
                os.kill(p, signal.SIGKILL)
            os.close(fd)


# User modules that do to the descriptors from 200 up what shell-minded code does (`exec
# 200>lockfile`, closing every descriptor from some number on). Their file (appended to, by each
# worker that imports them) sits beside them.
HIGH_DESCRIPTOR_MODULES = {
    "takes": textwrap.dedent('''
        import os

        own = os.open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "own"),
                      os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        for number in range(200, 208):
            os.dup2(own, number)
        os.close(own)
        os.write(200, b"imported\\n")

        def write_own():
            os.write(207, b"written by an action\\n")
            return os.getpid()
    '''),
    "closes": textwrap.dedent('''
        import os

        os.closerange(200, 4096)
        own = os.open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "own"),
                      os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(own, b"imported\\n")

        def write_own():
            os.write(own, b"written by an action\\n")
            return os.getpid()
    '''),
}

WRITE_OWN = """
def main():
    return node_worker_high.write_own()
"""


@pytest.mark.parametrize("kind", sorted(HIGH_DESCRIPTOR_MODULES))
def test_sigterm_ends_a_worker_whatever_its_user_module_does_to_high_descriptors(
        services, tmp_path, kind):
    (tmp_path / "node_worker_high.py").write_text(HIGH_DESCRIPTOR_MODULES[kind])
    start, client = services
    node = start(TRELVON_USER_MODULE="node_worker_high")
    _, instance = client.register_workflow(program_from_source(WRITE_OWN), "main")
    pid = client.wait_for_instance(instance, timeout=60)
    fd = pidfd(pid)
    try:
        os.kill(pid, signal.SIGTERM)  # what the node's stop sends
        status = "ended" if ended(fd, 2) else "still running 2 s after SIGTERM"
        # Only the module's own lines (its replacement may have added an "imported").
        written = (tmp_path / "own").read_bytes()
        foreign = written.replace(b"imported\n", b"").replace(b"written by an action\n", b"")
        assert (status, foreign) == ("ended", b""), written
    finally:
        if not ended(fd, 0):
            os.kill(pid, signal.SIGKILL)
        os.close(fd)
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_a_worker_that_exits_is_noticed_while_its_connection_stays_open(services, tmp_path):
    start, client = services
    node = start()
    pid_file = tmp_path / "left-behind"
    _, instance = client.register_workflow(program_from_source(LEAVE), "main", arguments={
        "marker": str(tmp_path / "marker"), "pid_file": str(pid_file)})
    left_behind = int(wait_until(lambda: pid_file.exists() and pid_file.read_text(),
                                 what="the action's first run"))
    fd = pidfd(left_behind)
    try:
        # The worker's exit ends its dispatch (lost) and its replacement comes, although the
        # process left behind still holds the old connection.
        node.wait_for_line(r"worker ended unexpectedly")
        assert client.wait_for_instance(instance, timeout=60) == "lost"
        assert not ended(fd, 0), "the process holding the connection ended"
    finally:
        os.kill(left_behind, signal.SIGKILL)
        os.close(fd)
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_no_worker_runs_more_actions_than_its_lifecycle(services):
    # Ten actions at once on one worker of ten slots: without the limit at the hand-out, one
    # process would take them all before its first completion asks for its replacement.
    start, client = services
    # At the bound of draining workers a worker serves on past its limit, by design; with one
    # worker that bound is one, and a replaced worker whose last answer comes after its
    # replacement's second action would let the replacement run a third. The bound is not what
    # this case is about: it is set out of reach.
    node = start(TRELVON_MAX_ACTION_LIFECYCLE="2", TRELVON_MAX_DRAINING_WORKERS="10")
    program = program_from_source(PID)
    instances = [client.register_workflow(program, "main")[1] for _ in range(10)]
    pids = [client.wait_for_instance(i, timeout=120) for i in instances]
    runs = collections.Counter(pids)
    assert max(runs.values()) <= 2, runs
    assert len(runs) >= 5, runs
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def worker_pids(node):
    """The node's worker processes (its children), live or not yet reaped."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == node.process.pid:
            pids.append(int(entry))
    return pids


@pytest.mark.parametrize("concurrency", ["1", "10"])
def test_quick_calls_behind_a_draining_long_action_take_its_replacement(services, tmp_path,
                                                                        concurrency):
    # One worker, one action per process: the long action's worker drains while its replacement
    # serves the quick workflows queued behind it, with every slot of its own (at concurrency 1
    # the long action holds its own worker's only slot, not the replacement's).
    start, client = services
    node = start(TRELVON_MAX_ACTION_LIFECYCLE="1", TRELVON_CONCURRENT_PER_WORKER=concurrency,
                 TRELVON_LOG="info,trelvon_worker_process_pool=debug")
    release = tmp_path / "release"
    _, long_instance = client.register_workflow(program_from_source(LONG), "long_main",
                                                arguments={"release": str(release)})
    node.wait_for_line(r"worker handed the last action of its lifecycle")
    program = program_from_source(PID)
    quick = [client.register_workflow(program, "main")[1] for _ in range(5)]
    try:
        pids = [client.wait_for_instance(i, timeout=15) for i in quick]
        assert all(isinstance(p, int) for p in pids), pids
        # All of them while the long action still ran.
        assert not release.exists()
        release.touch()
        assert client.wait_for_instance(long_instance, timeout=30) == "long"
    finally:
        release.touch()
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_draining_workers_stay_within_their_bound(services, tmp_path):
    # Actions that never return, one per process and cut by a 2-s timeout: each leaves its
    # worker draining. Two workers, at most two draining: the processes stay within four.
    start, client = services
    node = start(TRELVON_WORKER_COUNT="2", TRELVON_MAX_ACTION_LIFECYCLE="1",
                 TRELVON_SHUTDOWN_GRACE_MS="1000")
    program = program_from_source(NEVER)
    instances = [client.register_workflow(program, "main")[1] for _ in range(12)]
    node.wait_for_line(r"2 replaced workers still drain, the bound TRELVON_MAX_DRAINING_WORKERS "
                       r"\(2\); a worker past its lifecycle limit serves on until a drain ends")
    most = 0
    for instance in instances:
        assert client.wait_for_instance(instance, timeout=60) == "timed out"
        most = max(most, len(worker_pids(node)))
    most = max(most, len(worker_pids(node)))
    assert most <= 4, most
    assert node.log().count("TRELVON_MAX_DRAINING_WORKERS") == 1
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_actions_that_never_return_leave_quick_workflows_running(services, tmp_path):
    # Two workers of one slot, one action per process, and actions that never return: each
    # leaves its worker draining, and every replacement serves at once with its own slot. The
    # draining bound is set above the five, so that each never-returning action has a process.
    start, client = services
    node = start(TRELVON_WORKER_COUNT="2", TRELVON_CONCURRENT_PER_WORKER="1",
                 TRELVON_MAX_ACTION_LIFECYCLE="1", TRELVON_MAX_DRAINING_WORKERS="10",
                 TRELVON_SHUTDOWN_GRACE_MS="1000")
    began = tmp_path / "began"
    began.mkdir()
    program = program_from_source(NEVER_MARKED)
    for _ in range(5):
        client.register_workflow(program, "never_main", arguments={"directory": str(began)})
    wait_until(lambda: len(os.listdir(began)) == 5, timeout=60,
               what=f"all five actions began ({len(os.listdir(began))} did)")
    _, quick = client.register_workflow(program_from_source(PID), "main")
    assert isinstance(client.wait_for_instance(quick, timeout=60), int)
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_a_steady_stream_keeps_every_worker_within_its_lifecycle(services):
    # Workflows arrive steadily; every process is replaced after ten actions, and its drain ends
    # at once, so a place among the draining workers (two, the default) is always there for the
    # next replacement however slowly they start: none is held back, every one due is replaced,
    # and a process runs past its limit only while its replacement starts. How many actions
    # that is depends on how fast the machine starts a process (a busy two-core machine: 22
    # past the limit), so the place is checked, not the count. (With the bound at 1 the start of
    # replacements, one at a time, caps how many come in a second.)
    start, client = services
    node = start(TRELVON_WORKER_COUNT="2", TRELVON_MAX_ACTION_LIFECYCLE="10",
                 TRELVON_LOG="info,trelvon_worker_process_pool=debug")
    program = program_from_source(PID)
    instances = []
    began = time.monotonic()
    for i in range(150):
        # Ten a second.
        time.sleep(max(0.0, began + i * 0.1 - time.monotonic()))
        instances.append(client.register_workflow(program, "main")[1])
    runs = collections.Counter(client.wait_for_instance(i, timeout=120) for i in instances)
    assert all(isinstance(p, int) for p in runs), runs
    wait_until_replaced(node)
    assert "replacement held back" not in node.log(), runs
    assert len(runs) > 2, runs
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


@pytest.mark.parametrize("worker_exits", [True, False],
                         ids=["the worker exits after the daemon's start", "the worker stays"])
def test_an_idle_node_whose_action_left_a_daemon_stops_at_once(services, tmp_path, worker_exits):
    # The daemon holds the worker's connection open after the worker's exit (its own, or at the
    # stop): the node's side ends that stream and closes the connection, so the stop waits for
    # nothing the daemon does.
    start, client = services
    node = start()
    pid_file = tmp_path / "daemon"
    _, instance = client.register_workflow(
        program_from_source(DAEMON), "main",
        arguments={"pid_file": str(pid_file), "worker_exits": worker_exits})
    expected = "lost" if worker_exits else "daemon started"
    assert client.wait_for_instance(instance, timeout=60) == expected
    daemon = int(wait_until(lambda: pid_file.exists() and pid_file.read_text(),
                            what="the daemon's start"))
    if worker_exits:
        # Idle again: the replacement is in.
        node.wait_for_line(r"worker ended unexpectedly")
        assert client.wait_for_instance(
            client.register_workflow(program_from_source(PID_MAIN), "pid_main")[1],
            timeout=60) > 0
    fd = pidfd(daemon)
    try:
        began = time.monotonic()
        node.signal(signal.SIGTERM)
        # The process's own end: the daemon also holds the node's standard streams, which the
        # readers of the test's harness wait on until the daemon is gone.
        status = node.process.wait(timeout=30)
        took = time.monotonic() - began
        assert not ended(fd, 0.5), "the daemon ended with the node"
    finally:
        os.kill(daemon, signal.SIGKILL)
        os.close(fd)
    assert node.wait(timeout=30) == status == 0, node.stderr
    assert took < 3, f"the stop took {took:.1f} s\n{node.log()}"


def test_a_deaf_worker_and_what_it_started_are_gone_when_a_short_grace_ends(services, tmp_path):
    # The node's stop outlasts its grace (3 s) by its wind-down bound only, less than the
    # worker's SIGTERM-then-SIGKILL takes: the node ends the worker's process group itself.
    start, client = services
    node = start(TRELVON_SHUTDOWN_GRACE_MS="3000")
    pid_file = tmp_path / "pids"
    cleaned = tmp_path / "cleaned"
    client.register_workflow(program_from_source(DEAF), "main", arguments={
        "pid_file": str(pid_file), "cleaned": str(cleaned)})
    pids = [int(p) for p in wait_until(lambda: pid_file.exists() and pid_file.read_text(),
                                       what="the action's start").split()]
    fds = [pidfd(p) for p in pids]
    try:
        node.signal(signal.SIGTERM)
        assert node.wait(timeout=30) == 0, node.stderr
        left = [p for p, fd in zip(pids, fds) if not ended(fd, 10)]
        assert left == [], f"worker, shell, forked child: still running after the stop: {left}"
        # The group got SIGTERM before SIGKILL: the shell's trap ran.
        assert cleaned.read_text() == "cleaned\n"
    finally:
        for p, fd in zip(pids, fds):
            if not ended(fd, 0):
                os.kill(p, signal.SIGKILL)
            os.close(fd)


SLOW_IMPORT = textwrap.dedent('''
    import os, time

    time.sleep(float(os.environ["SLOW_IMPORT_SECONDS"]))

    def pid():
        return os.getpid()
''')

SLOW_PID = """
def main():
    return node_slow_import.pid()
"""


def test_a_worker_slow_to_import_starts_with_the_attach_timeout_raised(
        build_dir, database_url, tmp_path):
    (tmp_path / "node_slow_import.py").write_text(SLOW_IMPORT)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()

    def node(import_seconds, attach_timeout_ms):
        return Node(build_dir, {
            "TRELVON_DATABASE_URL": database_url,
            "TRELVON_WORKER_COUNT": "2",
            "TRELVON_USER_MODULE": "node_slow_import",
            "TRELVON_WORKER_ATTACH_TIMEOUT_MS": str(attach_timeout_ms),
            "SLOW_IMPORT_SECONDS": str(import_seconds),
            "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                           os.path.join(build_dir, "lib", "proto", "python")])})

    # Longer than the attach bound used to be (15 s), and a bound set shorter than the import;
    # both at once.
    slow = node(17, 60000)
    short = node(3, 1000)
    try:
        assert short.wait(timeout=60) == 1, short.stderr
        report = short.stderr[short.stderr.index("Error: "):]
        assert report.startswith(
            "Error: startup failed: pool: unable to spawn worker with index "), report
        assert "(3 attempts): timed out after waiting for worker to attach" in report, report
        assert "TRELVON_WORKER_ATTACH_TIMEOUT_MS (1000 ms now)" in report, report
        assert "raise TRELVON_WORKER_ATTACH_TIMEOUT_MS" in report, report
        assert short.log().count("worker did not attach in time; starting it again") >= 2

        slow.ready()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(program_from_source(SLOW_PID), "main")
        assert isinstance(client.wait_for_instance(instance, timeout=60), int)
        slow.signal(signal.SIGTERM)
        assert slow.wait() == 0, slow.stderr
    finally:
        slow.stop()
        short.stop()
        bridge.stop()


HUNG_IMPORT = textwrap.dedent('''
    import threading

    threading.Event().wait()  # nobody sets it

    def pid():
        return 0
''')


def test_a_worker_hung_at_import_is_named_with_its_module(build_dir, database_url, tmp_path):
    (tmp_path / "node_hung_import.py").write_text(HUNG_IMPORT)
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_USER_MODULE": "node_hung_import",
        "TRELVON_WORKER_ATTACH_TIMEOUT_MS": "3000",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])})
    try:
        # Well before the bound: alive, and which module.
        node.wait_for_line(r"worker has not attached yet; it is alive and importing the user "
                           r"module node_hung_import", timeout=20)
        node.wait_for_line(r"worker did not attach in time; starting it again \(it was alive "
                           r"and still importing the user module node_hung_import\)", timeout=20)
        assert node.wait(timeout=60) == 1, node.stderr
        report = node.stderr[node.stderr.index("Error: "):]
        assert ("(3 attempts): timed out after waiting for worker to attach: it was alive and "
                "still importing the user module node_hung_import") in report, report
        # The hint leads with the module, not the bound.
        assert "look at what node_hung_import does when it is imported" in report, report
    finally:
        node.stop()


IMPORT_ENDS_PROCESS = textwrap.dedent('''
    import os

    os._exit(0)
''')

IMPORT_WRITES_DESCRIPTORS = textwrap.dedent('''
    import os

    # Into whatever the worker holds at the low numbers.
    for fd in range(3, 11):
        try:
            os.write(fd, b"x")
        except OSError:
            pass

    def pid():
        return os.getpid()
''')


@pytest.mark.parametrize("source,error", [
    (IMPORT_ENDS_PROCESS, "unable to spawn worker with index 0: worker exited before it attached "
                          "(exit status 0): importing the user module node_odd_import ended the "
                          "process"),
    (IMPORT_WRITES_DESCRIPTORS, None),
], ids=["the import ends the process", "the import writes into descriptors 3 to 10"])
def test_what_a_user_modules_import_does_to_the_worker_process(build_dir, database_url, tmp_path,
                                                              source, error):
    (tmp_path / "node_odd_import.py").write_text(source)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_USER_MODULE": "node_odd_import",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])})
    try:
        if error:
            assert node.wait(timeout=60) == 1, node.stderr
            assert error in node.stderr, node.stderr
            return
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(program_from_source(ODD_PID), "main")
        assert isinstance(client.wait_for_instance(instance, timeout=60), int)
        node.signal(signal.SIGTERM)
        assert node.wait() == 0, node.stderr
    finally:
        node.stop()
        bridge.stop()


ODD_PID = """
def main():
    return node_odd_import.pid()
"""


def test_the_descriptor_estimate_of_a_huge_draining_bound_stays_huge(services):
    # The bound's largest value: the estimate of the descriptors the node may need saturates
    # instead of wrapping to a small number, so the warning stays.
    start, _ = services
    node = start(TRELVON_MAX_ACTION_LIFECYCLE="5",
                 TRELVON_MAX_DRAINING_WORKERS=str(2**64 - 1))
    line = node.wait_for_line(r"the open-file limit is below what this node may need")
    assert f"needed={2**64 - 1}" in line, line


BLOCKERS = """
def blockers_{blocker}(blocker, seconds, log):
    a = node_worker_actions.{blocker}(seconds=seconds, tag="b1", log=log)
    b = node_worker_actions.{blocker}(seconds=seconds, tag="b2", log=log, after=a)
    c = node_worker_actions.{blocker}(seconds=seconds, tag="b3", log=log, after=b)
    return [a, b, c]
"""

QUICK = """
def {quick}_main(log):
    return node_worker_actions.{quick}(tag="quick", log=log)
"""

# Request locks that live a few seconds, renewed every second.
SHORT_REQUEST_LOCKS = {"TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "3000",
                       "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS": "1000"}


def noted(log):
    """{tag: (begin, end)} of the actions that noted themselves in `log`."""
    out = {}
    if log.exists():
        for line in log.read_text().splitlines():
            tag, begin, end = line.split()
            out[tag] = (float(begin), float(end))
    return out


@pytest.mark.parametrize("blocker,quick", [("hold_the_interpreter", "quick"),
                                           ("block_the_loop", "async_quick")])
def test_a_chain_of_blockers_delays_a_quick_call_by_one_blocker(services, tmp_path, blocker,
                                                                 quick):
    # One worker; three calls in a row, each keeping Python's lock (or blocking the asyncio
    # loop) longer than a request lock lives; a quick call sent while the first runs waits in
    # the worker behind it, its node renewing its lock all along. It begins once the first
    # blocker ends, before the second ends: not withheld at each blocker's end and adopted
    # again behind the next one.
    start, client = services
    node = start(**SHORT_REQUEST_LOCKS)
    log = tmp_path / "noted"
    seconds = 4.0
    client.register_workflow(program_from_source(BLOCKERS.format(blocker=blocker)),
                             f"blockers_{blocker}",
                             arguments={"blocker": blocker, "seconds": seconds, "log": str(log)})
    wait_until(lambda: "b1:begun" in noted(log), what="the first blocker began")
    time.sleep(0.5)
    _, instance = client.register_workflow(program_from_source(QUICK.format(quick=quick)),
                                           f"{quick}_main", arguments={"log": str(log)})
    assert client.wait_for_instance(instance, timeout=60) == "quick"
    wait_until(lambda: "b3" in noted(log), timeout=60, what="the last blocker ended")
    times = noted(log)
    print(f"{blocker}: the quick call began {times['quick'][0] - times['b1'][0]:.2f} s after the "
          f"first of three {seconds:.0f}-s blockers began")
    # (The first blocker's hold ends before it notes its end: the quick call may come between.)
    assert times["b1"][0] + seconds - 0.1 <= times["quick"][0] < times["b2"][1], times
    assert not [line for line in node.lines if "call withheld by its worker" in line]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


# Shifts the clocks a process reads (wall and steady) by TRELVON_TEST_CLOCK_SHIFT_S seconds, in
# trelvon-worker processes only: a worker on a machine whose clocks differ from the node's.
CLOCK_SHIFT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static long long shift_ns;
static int state = -1;

static void set_up(void) {
  real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
  const char* shift = getenv("TRELVON_TEST_CLOCK_SHIFT_S");
  shift_ns = shift ? atoll(shift) * 1000000000LL : 0;
  state = shift && strcmp(program_invocation_short_name, "trelvon-worker") == 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (state < 0) set_up();
  int r = real_clock_gettime(id, ts);
  if (r != 0 || !state) return r;
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_MONOTONIC ||
      id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME) {
    long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + shift_ns;
    ts->tv_sec = ns / 1000000000LL;
    ts->tv_nsec = ns % 1000000000LL;
  }
  return r;
}
"""


@pytest.fixture
def clock_shift(tmp_path):
    source = tmp_path / "clock_shift.c"
    source.write_text(CLOCK_SHIFT)
    shim = tmp_path / "clock_shift.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim), str(source), "-ldl"],
                   check=True)
    return str(shim)


ECHO_QUICK = """
def tagged_main(log, tag):
    return node_worker_actions.quick(tag=tag, log=log)
"""


@pytest.mark.parametrize("shift", [30, -30])
def test_a_worker_whose_clocks_differ_runs_its_calls_and_is_named_once(services, tmp_path,
                                                                       clock_shift, shift):
    # The worker's clocks, wall and steady, run 30 s ahead of (or behind) the node's: its calls
    # run all the same (their limits are measured on its own clock, not compared with the
    # node's), and the difference is named once, with what to do; nothing is said per call.
    start, client = services
    node = start(LD_PRELOAD=clock_shift, TRELVON_TEST_CLOCK_SHIFT_S=str(shift),
                 TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="4000",
                 TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="1000")
    log = tmp_path / "noted"
    program = program_from_source(ECHO_QUICK)
    instances = [client.register_workflow(program, "tagged_main",
                                          arguments={"log": str(log), "tag": f"q{i}"})[1]
                 for i in range(20)]
    for i, instance in enumerate(instances):
        assert client.wait_for_instance(instance, timeout=30) == f"q{i}"
    ran = noted(log)
    assert abs(ran["q0"][0] - time.time() - shift) < 10, "the worker's clock is not shifted"
    named = [line for line in node.lines if "worker wall clock differs" in line]
    assert len(named) == 1 and "WARN" in named[0] and "NTP" in named[0], named
    assert not [line for line in node.lines if "withheld" in line]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


DUE = re.compile(r"recycle due.* worker_idx=(\d+).* generation=(\d+)")
ENDED = re.compile(r"worker ended unexpectedly.* worker_idx=(\d+).* generation=(\d+)")
RECYCLED = re.compile(r"recycled worker.* worker_idx=(\d+).* old_generation=(\d+)")


def due_and_replaced(node):
    """The generations logged as due for a replacement (their lifecycle is over, or they
    ended), and those replaced."""
    due, replaced = set(), set()
    for line in node.log().splitlines():
        if m := DUE.search(line) or ENDED.search(line):
            due.add(int(m.group(2)))
        elif m := RECYCLED.search(line):
            replaced.add(int(m.group(2)))
    return due, replaced


def most_replaced_meanwhile(node):
    """The most replacements of other workers that ended while one generation waited for its
    own, from its first "recycle due" line to its "recycled worker" line."""
    due, replaced, most = {}, 0, 0
    for line in node.log().splitlines():
        if m := DUE.search(line):
            due.setdefault(int(m.group(2)), replaced)
        elif m := RECYCLED.search(line):
            if (since := due.get(int(m.group(2)))) is not None:
                most = max(most, replaced - since)
            replaced += 1
    return most


def wait_until_replaced(node, timeout=60):
    """Waits until every generation logged as due is replaced; fails naming those that are
    not."""
    deadline = time.monotonic() + timeout
    while True:
        due, replaced = due_and_replaced(node)
        if due <= replaced or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert due <= replaced, f"due and never replaced: {sorted(due - replaced)}"


@pytest.mark.parametrize("run", [1, 2])
def test_a_steady_stream_at_a_limit_of_one_loses_no_held_back_replacement(services, run):
    # Eight workers, one action per process, the default draining bound and twenty workflows a
    # second: replacements come due faster than processes start, so many are held back and take
    # the places of ended drains, often while the replacement that was held back still holds its
    # index. None may be lost: every generation logged as due is replaced, and a worker serves
    # past its limit only while the replacements due before its own start, in turn.
    start, client = services
    node = start(TRELVON_WORKER_COUNT="8", TRELVON_MAX_ACTION_LIFECYCLE="1",
                 TRELVON_LOG="info,trelvon_worker_process_pool=debug")
    program = program_from_source(PID)
    instances = []
    began = time.monotonic()
    for i in range(300):
        time.sleep(max(0.0, began + i * 0.05 - time.monotonic()))
        instances.append(client.register_workflow(program, "main")[1])
    runs = collections.Counter(client.wait_for_instance(i, timeout=120) for i in instances)
    assert all(isinstance(p, int) for p in runs), runs

    wait_until_replaced(node)
    # How long that is depends on how fast the machine starts a process, so the turn is counted
    # in replacements, not actions or seconds. Each of the other seven workers is replaced at
    # most three times while one waits: once already starting when it came due, once held back
    # ahead of it, once started after it but up sooner (8-14 seen, at loads up to 60). One
    # passed over, or left until the stream ends, waits out every round (80-110 on a quiet
    # machine).
    most = most_replaced_meanwhile(node)
    assert most <= 3 * 7, (most, runs.most_common(3))
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


CHURN = textwrap.dedent('''
    # Every third worker process started while `churn` exists ends just after it connects to
    # its node (a socket of its own appears): at once, 10 ms or 50 ms after, in turn.
    import fcntl, os, threading, time

    _HERE = os.path.dirname(os.path.abspath(__file__))

    def _count():
        with open(os.path.join(_HERE, "starts"), "a+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            n = len(f.read()) + 1
            f.write("x")
            return n

    def _sockets():
        found = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                    found.add(fd)
            except OSError:
                pass
        return found

    def _end_once_connected(before, delay):
        while not (_sockets() - before):
            time.sleep(0.001)
        time.sleep(delay)
        with open(os.path.join(_HERE, "ended"), "a") as f:
            f.write(f"{os.getpid()}\\n")
        os._exit(3)

    if os.path.exists(os.path.join(_HERE, "churn")):
        _n = _count()
        if _n % 3 == 0:
            threading.Thread(target=_end_once_connected,
                             args=(_sockets(), (0.0, 0.01, 0.05)[_n // 3 % 3]),
                             daemon=True).start()

    def pid():
        return os.getpid()
''')

CHURN_MAIN = """
def main():
    try:
        return churn_actions.pid()
    except Exception:
        return "lost"
"""


def test_churn_with_early_ends_keeps_the_capacity(build_dir, database_url, tmp_path):
    # One worker of one slot, one action per process, one place among the draining workers, and
    # every third replacement ends just after it connects: its end meets the replacement that
    # started it (or the one that replaces it) still holding the index, and failed starts are
    # retried meanwhile. After the churn the node serves and replaces its worker as before: every
    # worker that ended or came due is replaced (a lost place would hold the next replacement
    # back for good; a lost replacement of an ended worker would leave nothing serving).
    (tmp_path / "churn_actions.py").write_text(CHURN)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_CONCURRENT_PER_WORKER": "1",
        "TRELVON_MAX_ACTION_LIFECYCLE": "1",
        "TRELVON_MAX_DRAINING_WORKERS": "1",
        "TRELVON_USER_MODULE": "churn_actions",
        "TRELVON_LOG": "info,trelvon_worker_process_pool=debug",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])})
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        program = program_from_source(CHURN_MAIN)

        def one_after_the_other(n):
            return [client.wait_for_instance(client.register_workflow(program, "main")[1],
                                             timeout=60) for _ in range(n)]

        before = one_after_the_other(3)
        assert all(isinstance(p, int) for p in before), before
        wait_until_replaced(node)
        (tmp_path / "churn").touch()
        instances = []
        began = time.monotonic()
        for i in range(45):
            time.sleep(max(0.0, began + i * 0.2 - time.monotonic()))
            instances.append(client.register_workflow(program, "main")[1])
        for i in instances:
            client.wait_for_instance(i, timeout=120)

        def ended_workers():
            path = tmp_path / "ended"
            return path.read_text().split() if path.exists() else []

        # A slow machine starts few processes in that time (and a failed start pauses its
        # worker): the churn goes on, a workflow at a time, until three workers ended in it.
        deadline = time.monotonic() + 120
        while len(ended_workers()) < 3:
            assert time.monotonic() < deadline, ended_workers()
            one_after_the_other(1)
        (tmp_path / "churn").unlink()
        # Every worker that ended and every one due is replaced; a failed start is retried
        # after a pause, during which the worker serves on past its limit.
        wait_until_replaced(node)
        # The same serving after as before: each call answered, each worker replaced in turn.
        after = one_after_the_other(3)
        assert all(isinstance(p, int) for p in after), after
        wait_until_replaced(node)
        node.signal(signal.SIGTERM)
        assert node.wait() == 0, node.stderr
    finally:
        node.stop()
        bridge.stop()


BREAKABLE = textwrap.dedent('''
    # Every process that imports this module notes its start (pid, time, broken or not); while
    # `broken` exists beside it the import then fails, as a module broken by a deploy does.
    import os, time

    _HERE = os.path.dirname(os.path.abspath(__file__))
    _BROKEN = os.path.exists(os.path.join(_HERE, "broken"))
    with open(os.path.join(_HERE, "starts"), "a") as _f:
        _f.write(f"{os.getpid()} {time.time()} {int(_BROKEN)}\\n")
    if _BROKEN:
        raise ImportError("broken on deploy")

    def pid():
        return os.getpid()
''')

BREAKABLE_MAIN = """
def main():
    return breakable_actions.pid()
"""


def test_a_start_that_keeps_failing_waits_out_its_pause_at_a_draining_bound_of_one(
        build_dir, database_url, tmp_path):
    # Two workers, one action per process, one place among the draining workers, and the user
    # module broken once the node runs: every replacement fails. A failed start hands its place
    # to the worker held back, and is held back in turn; each worker still waits out its own
    # pause (0.5 s, doubling) before it starts again, so in any 20 s each starts at most six
    # times (0, 0.5, 1.5, 3.5, 7.5, 15.5 s; the seventh comes at 31.5 s), where the place used to
    # go round as fast as the workers started (a worker held back, then passed the place, began
    # its pauses anew). The window is the module's own: from the first broken start, as it noted
    # it. Meanwhile the workers past their limit serve.
    (tmp_path / "breakable_actions.py").write_text(BREAKABLE)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    workers = 2
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": str(workers),
        "TRELVON_MAX_ACTION_LIFECYCLE": "1",
        "TRELVON_MAX_DRAINING_WORKERS": "1",
        "TRELVON_USER_MODULE": "breakable_actions",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])})
    window = 20.0

    def broken_starts():
        lines = (tmp_path / "starts").read_text().splitlines()
        return sorted(float(t) for _, t, broken in (line.split() for line in lines)
                      if broken == "1")

    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        (tmp_path / "broken").touch()
        program = program_from_source(BREAKABLE_MAIN)
        # The first ones make every worker due (a worker within its limit is chosen first).
        pids = [client.wait_for_instance(client.register_workflow(program, "main")[1],
                                         timeout=60) for _ in range(2 * workers)]
        assert all(isinstance(p, int) for p in pids), pids
        assert len(set(pids)) == workers, pids
        wait_until(lambda: len(broken_starts()) >= workers, timeout=60,
                   what="every worker's replacement tried")
        first = broken_starts()[0]
        wait_until(lambda: time.time() > first + window + 1, timeout=window + 60,
                   what="the window passed")
        in_window = [round(t - first, 2) for t in broken_starts() if t <= first + window]
        assert len(in_window) <= workers * 6, in_window
        # The workers past their limit still serve.
        _, instance = client.register_workflow(program, "main")
        assert client.wait_for_instance(instance, timeout=60) in pids
        node.signal(signal.SIGTERM)
        assert node.wait() == 0, node.stderr
    finally:
        node.stop()
        bridge.stop()
