"""trelvon-node and its worker processes: what a stop leaves behind, a worker's exit while a
process it started keeps its connection open, and the recycling limit. The real node, the real
bridge, real trelvon-worker processes and the real PostgreSQL."""
import collections
import os
import select
import signal
import textwrap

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

PID = """
def main():
    return node_worker_actions.pid()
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
    node = start(TRELVON_MAX_ACTION_LIFECYCLE="2")
    program = program_from_source(PID)
    instances = [client.register_workflow(program, "main")[1] for _ in range(10)]
    pids = [client.wait_for_instance(i, timeout=120) for i in instances]
    runs = collections.Counter(pids)
    assert max(runs.values()) <= 2, runs
    assert len(runs) >= 5, runs
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr
