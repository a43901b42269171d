"""A node whose processes may start fewer tasks than its instance limit needs threads: it drives
what it can start, hands the rest back without claiming them again at once, and every instance
ends. Also the start-up's refusal of an instance limit that does not fit the process's task
limit. The real node and its worker, the real bridge and the real PostgreSQL; the task limit
is a cgroup's `pids.max` (the pids controller of cgroup v1, or of v2 at its root)."""
import os
import re
import secrets
import subprocess
import sys
import textwrap
import time

import psycopg2
import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from trelvon.client import Client, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ACTIONS = textwrap.dedent('''
    def quick(i):
        return i
''')

# Sleeps below the park threshold stay in memory: each instance keeps its VM and its thread.
SLEEPER = """
def main(i, pause):
    sleep(pause)
    return limit_actions.quick(i=i)
"""

INSTANCES = 2000
TASKS = 1000
PAUSE = 3


def pids_cgroup_parent():
    """Where a cgroup with a pids limit can be made here, or None."""
    if os.access("/sys/fs/cgroup/pids/cgroup.procs", os.W_OK):
        return "/sys/fs/cgroup/pids"
    try:
        with open("/sys/fs/cgroup/cgroup.controllers") as f:
            if "pids" not in f.read().split():
                return None
        with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
            f.write("+pids")
        return "/sys/fs/cgroup"
    except OSError:
        return None


@pytest.fixture
def pids_cgroup():
    parent = pids_cgroup_parent()
    if parent is None:
        pytest.skip("no pids controller to make a cgroup under (needs root)")
    path = os.path.join(parent, "trelvon-test-" + secrets.token_hex(4))
    os.mkdir(path)
    yield path
    # Its processes have ended by now (the fixtures that started them stop them first).
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.1)


@pytest.fixture
def services(build_dir, database_url, tmp_path, pids_cgroup):
    (tmp_path / "limit_actions.py").write_text(ACTIONS)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    started = []

    def start(**env):
        node = Node(build_dir, {
            "TRELVON_DATABASE_URL": database_url,
            "TRELVON_WORKER_COUNT": "1",
            "TRELVON_USER_MODULE": "limit_actions",
            "TRELVON_SLEEP_PARK_THRESHOLD_MS": "60000",
            "PYTHONPATH": os.pathsep.join([str(tmp_path), os.path.join(ROOT, "python"),
                                           os.path.join(build_dir, "lib", "proto", "python")]),
            **env}, cgroup=pids_cgroup)
        started.append(node)
        return node

    yield start, Client(bridge.address, channel=bridge.channel)
    for node in started:
        node.stop()
    bridge.stop()


def updates_and_ended(db):
    with db.cursor() as cur:
        cur.execute("SELECT pg_stat_force_next_flush()")
    with db.cursor() as cur:
        cur.execute("SELECT COALESCE(n_tup_upd, 0) FROM pg_stat_user_tables "
                    "WHERE relname = 'runnable_workloads'")
        row = cur.fetchone()
        cur.execute("SELECT count(*) FROM vm_execution_results")
        return (row[0] if row else 0), cur.fetchone()[0]


def test_a_node_short_of_threads_drives_what_it_can_start_and_every_instance_ends(
        services, pids_cgroup, database_url):
    start, client = services
    # Pins refreshed every 20 s: the row updates counted are the claims and hand-backs.
    node = start(TRELVON_MAX_CONCURRENT_INSTANCES=str(INSTANCES), TRELVON_LOCK_TTL_MS="60000",
                 TRELVON_LOCK_HEARTBEAT_MS="20000").ready()
    # Lowered once the node is up: the start-up's check sees the limit it started under.
    with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
        f.write(str(TASKS))
    db = psycopg2.connect(database_url)
    db.autocommit = True
    try:
        updates0, _ = updates_and_ended(db)
        first_line = len(node.lines)
        began = time.monotonic()
        client.register_workflow_batch(program_from_source(SLEEPER), "main", "v1",
                                       count=INSTANCES, arguments={"i": 1, "pause": PAUSE})
        # The node cannot start a thread for every instance it claimed at first: it says so.
        node.wait_for_line(r"WARN .*no thread for another VM drive; claiming no more than the "
                           r"drives running until threads start again", timeout=60)
        ended = []

        def all_ended():
            ended.append(updates_and_ended(db) + (time.monotonic() - began,))
            return ended[-1][1] >= INSTANCES

        wait_until(all_ended, timeout=120, what=f"all {INSTANCES} workflows ended")
        updates, _, seconds = ended[-1]
    finally:
        db.close()
    log = node.lines[first_line:]
    warned = [line for line in log if "no thread for another VM drive" in line and "WARN" in line]
    # Named with what the node could hold and the limit in force.
    held = int(re.search(r"held=(\d+)", warned[0]).group(1))
    keeping = int(re.search(r"keeping=(\d+)", warned[0]).group(1))
    assert 0 < keeping < held < TASKS, warned[0]
    assert f"limit={INSTANCES}" in warned[0], warned[0]
    # Once per time the room was full and met a refusal, not once per instance handed back.
    assert len(warned) <= 5, warned
    errors = [line for line in log if " ERROR " in line]
    assert len(errors) <= 300, errors[:10]
    # No loop of claims and hand-backs: at most 200 row updates a second over the minute from the
    # registration (or the run, if longer), every claim, hand-back and refresh included. Each
    # instance is claimed at least once, and those the node could not start once more. The
    # build before made tens of thousands a second, and none of its instances ended.
    assert updates - updates0 <= 200 * max(60, seconds), \
        f"{updates - updates0} row updates in {seconds:.1f} s"
    assert node.alive(), node.log()[-3000:]


# Another program under the same limit holds this many threads for as long as it runs.
HOLDER = textwrap.dedent("""
    import sys, threading, time
    for _ in range(int(sys.argv[1])):
        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
    print("holding", flush=True)
    time.sleep(3600)
""")


def test_a_node_short_of_a_few_threads_ends_every_instance(services, pids_cgroup, database_url):
    """Others under the same limit take a little more than the node's spare: the node can start
    nearly, not quite, every drive its instance limit allows (short by less than an eighth of
    it). The threads it gives up go to its worker, whose actions the held instances wait on, and
    every instance ends; the shortfall is named once."""
    start, client = services
    # Instances that wait long enough on their actions for the worker to need threads of its own
    # while the node holds nearly every other: about 16 s in all.
    instances, limit, held_by_others, pause = 1200, TASKS - 360, 300, 6
    with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
        f.write(str(TASKS))
    # The largest instance limit the start-up lets through at this task limit, one worker.
    node = start(TRELVON_MAX_CONCURRENT_INSTANCES=str(limit)).ready()

    def join_cgroup():
        with open(os.path.join(pids_cgroup, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(held_by_others)],
                              stdout=subprocess.PIPE, text=True, preexec_fn=join_cgroup)
    try:
        assert holder.stdout.readline().strip() == "holding"
        db = psycopg2.connect(database_url)
        db.autocommit = True
        try:
            first_line = len(node.lines)
            began = time.monotonic()
            client.register_workflow_batch(program_from_source(SLEEPER), "main", "v1",
                                           count=instances, arguments={"i": 1, "pause": pause})
            wait_until(lambda: updates_and_ended(db)[1] >= instances, timeout=90,
                       what=f"all {instances} workflows ended")
            seconds = time.monotonic() - began
        finally:
            db.close()
    finally:
        holder.kill()
        holder.wait()
    log = node.lines[first_line:]
    warned = [line for line in log if " WARN " in line and "no thread for another VM drive" in line]
    back = [line for line in log if "threads for VM drives start again" in line]
    # Short of threads for the drives, not of the whole limit: held, then some given up.
    assert warned, f"no shortfall met in {seconds:.1f} s"
    assert len(warned) <= 3, warned
    assert len(back) <= len(warned), back
    held = int(re.search(r"held=(\d+)", warned[0]).group(1))
    assert limit - limit // 8 < held < limit, warned[0]
    assert node.alive(), node.log()[-3000:]


def test_a_node_left_exactly_its_drives_threads_ends_every_instance(services, pids_cgroup,
                                                                    database_url):
    """Others under the same limit leave the node exactly the threads of the drives it holds and
    none more: every drive started, none was refused, so the node learns of no shortfall, and
    the worker can start no thread for an action. (The limit is lowered to the tasks running
    once the drives have started; others holding the rest is the same to the node.) The worker
    runs the actions on the thread it has held since it started, and every instance ends."""
    start, client = services
    instances, pause = 300, 4
    with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
        f.write(str(TASKS))
    node = start(TRELVON_MAX_CONCURRENT_INSTANCES=str(instances)).ready()

    def tasks():
        with open(os.path.join(pids_cgroup, "pids.current")) as f:
            return int(f.read())
    before = tasks()
    db = psycopg2.connect(database_url)
    db.autocommit = True
    try:
        first_line = len(node.lines)
        began = time.monotonic()
        client.register_workflow_batch(program_from_source(SLEEPER), "main", "v1",
                                       count=instances, arguments={"i": 1, "pause": pause})
        # Every instance on a drive of its own, asleep until `pause` has passed.
        wait_until(lambda: tasks() >= before + instances, timeout=pause - 2,
                   what=f"{instances} drives started")
        time.sleep(0.5)
        with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
            f.write(str(tasks()))
        # Within 20 s of the registration: before threads idle for 30 s end (pools of the node
        # and of gRPC) and free tasks that a worker waiting for a thread would take.
        wait_until(lambda: updates_and_ended(db)[1] >= instances,
                   timeout=20 - (time.monotonic() - began),
                   what=f"all {instances} workflows ended")
    finally:
        db.close()
    log = node.lines[first_line:]
    # Short of no drive: nothing to name but the worker's own wait.
    assert not [line for line in log if "no thread for another VM drive" in line], log[-20:]
    assert node.alive(), node.log()[-3000:]


def test_an_instance_limit_beyond_the_task_limit_is_refused_at_start(services, pids_cgroup):
    start, _ = services
    with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
        f.write(str(TASKS))
    node = start(TRELVON_MAX_CONCURRENT_INSTANCES=str(INSTANCES))
    assert node.wait() == 1
    assert node.stderr.splitlines()[0] == (
        f"Error: TRELVON_MAX_CONCURRENT_INSTANCES is {INSTANCES}: more instances than the "
        f"cgroup's pids.max ({pids_cgroup}) ({TASKS}) lets the node drive, each on a thread of "
        "its own beside the 360 tasks the node and its workers need besides; the largest it "
        f"takes at this limit is {TASKS - 360} (raise the limit: TasksMax= in a systemd unit, "
        "or the container's pids limit)"), node.stderr
    # At the largest it names, the node starts.
    node = start(TRELVON_MAX_CONCURRENT_INSTANCES=str(TASKS - 360)).ready()
    assert node.alive()


def readme_unit():
    """The root README's systemd unit for the node: its Environment= settings and TasksMax=."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    service = text[text.index("    [Service]\n"):]
    service = service[:service.index("    [Install]\n")]
    env = dict(m.groups() for m in re.finditer(r"^    Environment=(\w+)=(.*)$", service, re.M))
    return env, int(re.search(r"^    TasksMax=(\d+)$", service, re.M).group(1))


def test_the_readme_unit_starts_at_its_tasks_max_with_the_console_on(services, pids_cgroup):
    """The unit's own settings (its paths and module left out; one worker unless it sets the
    count) under a task limit of its TasksMax=, the console's listener on as well: the
    start-up's check lets it through. Other processor counts: node-task-limits-test."""
    start, _ = services
    env, tasks_max = readme_unit()
    settings = {k: v for k, v in env.items() if k.startswith("TRELVON_") and
                k != "TRELVON_USER_MODULE"}
    with open(os.path.join(pids_cgroup, "pids.max"), "w") as f:
        f.write(str(tasks_max))
    node = start(**settings, TRELVON_HTTP_ENABLED="true", TRELVON_HTTP_ADDR="127.0.0.1:0").ready()
    assert node.alive(), node.log()[-3000:]
