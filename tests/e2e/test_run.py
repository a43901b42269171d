"""Black-box checks of what a newcomer runs: the run script's programs (scripts/lib/serve.sh, what
scripts/run starts after its build) with the example workflow, their stop on SIGINT to the
whole process group (a Ctrl+C at the terminal) or SIGTERM, also while actions run and with a
second Ctrl+C, a node whose workers cannot start, and the README's commands run as written:
the registration example, the workflow examples and a second node on the embedded cluster."""
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import uuid

import grpc
import psycopg2
import pytest

from bridge_process import Bridge
from node_process import ROOT, Node
from program_process import LineLog, free_port, session_processes
from trelvon.client import Client, WorkflowError, program_from_source

SERVE = os.path.join(ROOT, "scripts", "lib", "serve.sh")
# Lines that must not appear when the node itself stops its workers.
# A traceback counts unless it is the worker's report of an action that raised (the example's
# reservation fails now and then, on purpose).
NOISE = re.compile(r" ERROR |worker ended unexpectedly|shutdown grace elapsed|(?<!failed:\n)Traceback")


def take_interrupts():
    # A shell ignores SIGINT in its background commands, and a script cannot trap a signal that
    # was ignored when it started: the run script gets SIGINT as a terminal would send it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Serve:
    """serve.sh in a session of its own, as a terminal runs it; its output read line by line.
    `user`: the (uid, gid) it runs as, when the test runs as root."""

    def __init__(self, build_dir, database_url, user=None, **env):
        self.bridge_address = f"127.0.0.1:{free_port()}"
        full_env = {
            "PATH": os.environ["PATH"],
            "NO_COLOR": "1",
            "TRELVON_DATABASE_URL": database_url,
            "TRELVON_BRIDGE_GRPC_ADDR": self.bridge_address,
            "TRELVON_WORKER_GRPC_ADDR": "127.0.0.1:0",
            "METRICS_ADDR": "127.0.0.1:0",
        }
        if "PGPASSFILE" in os.environ:
            full_env["PGPASSFILE"] = os.environ["PGPASSFILE"]
        full_env.update(env)
        # None leaves a variable out (no TRELVON_DATABASE_URL: the embedded cluster).
        full_env = {k: v for k, v in full_env.items() if v is not None}

        def prepare():
            if user:
                os.setgroups([])
                os.setgid(user[1])
                os.setuid(user[0])
            take_interrupts()

        self.process = subprocess.Popen(
            [SERVE, build_dir], env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, start_new_session=True, preexec_fn=prepare)
        self._stdout = LineLog(self.process.stdout)
        self.lines = self._stdout.lines
        self._changed = self._stdout.changed

    def output(self):
        with self._changed:
            return "\n".join(self.lines)

    def wait_for_line(self, pattern, timeout=120):
        regex = re.compile(pattern)
        with self._changed:
            self._changed.wait_for(
                lambda: self._stdout.ended or any(regex.search(line) for line in self.lines),
                timeout=timeout)
            matched = any(regex.search(line) for line in self.lines)
        assert matched, f"no line matching {pattern!r}; output:\n" + self.output()

    def wait(self, timeout):
        """The exit status; fails when the script is still running after `timeout` seconds."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running {timeout} s after the stop; output:\n" + self.output())
        self._stdout.join(timeout=10)
        return status

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        for pid in session_processes(self.process.pid):
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def serve(build_dir, database_url):
    started = []

    def start(**env):
        s = Serve(build_dir, database_url, **env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


def ctrl_c(s):
    os.killpg(s.process.pid, signal.SIGINT)


def sigterm(s):
    s.process.send_signal(signal.SIGTERM)


STOPS = [
    # (name, how the stop is asked for, what the example has reached by then)
    ("Ctrl+C while the example runs", ctrl_c, r"^shop: instance \S+ registered"),
    ("Ctrl+C after the example's result", ctrl_c, r"^shop: result "),
    ("SIGTERM while the example runs", sigterm, r"^shop: instance \S+ registered"),
    ("SIGTERM after the example's result", sigterm, r"^shop: result "),
]


@pytest.mark.parametrize("name,stop,reached", STOPS, ids=[s[0] for s in STOPS])
def test_a_stop_ends_everything_quietly(serve, name, stop, reached):
    # Repeated: the stop used to race the replacement of the workers the stop itself ended.
    for attempt in range(3):
        s = serve()
        s.wait_for_line(reached)
        stop(s)
        assert s.wait(timeout=20) == 0, s.output()
        assert session_processes(s.process.pid) == [], s.output()
        output = s.output()
        assert "run: stopped" in output
        assert not NOISE.search(output), f"attempt {attempt}:\n" + output


def test_the_example_runs_to_its_receipt(serve):
    s = serve()
    s.wait_for_line(r"^shop: result \{")
    sigterm(s)
    assert s.wait(timeout=20) == 0, s.output()
    assert re.search(r"'reserved': \['apple reserved', 'pear reserved'\]", s.output()), s.output()
    # Nothing ran at the stop: nothing to wait for, and nothing said about it.
    assert "waiting up to" not in s.output(), s.output()


@pytest.mark.parametrize("draw,fails", [(0.0, True), (0.5, False)])
def test_a_reservation_that_fails_says_so(monkeypatch, capsys, draw, fails):
    """Each failed attempt (the workflow retries it) leaves a line on the worker's output."""
    monkeypatch.syspath_prepend(os.path.join(ROOT, "examples"))
    import shop_actions
    monkeypatch.setattr(shop_actions.random, "random", lambda: draw)
    if fails:
        with pytest.raises(IOError, match="warehouse busy for pear"):
            shop_actions.reserve("pear")
    else:
        assert shop_actions.reserve("pear") == "pear reserved"
    printed = capsys.readouterr().out
    assert printed == ("shop_actions.reserve: warehouse busy for pear; the workflow retries it\n"
                       if fails else "")


LOAD = """
def load(items):
    prices = [shop_actions.price_of(item=i) for i in items]
    first, second = parallel(shop_actions.reserve(item=items[0], _policies=[retry(5)]),
                             shop_actions.reserve(item=items[1], _policies=[retry(5)]))
    sleep(1)
    return shop_actions.receipt(total=len(prices), reservations=[first, second])
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_node_stops_its_workers_quietly_under_load(build_dir, database_url, sig):
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "4",
        "TRELVON_USER_MODULE": "shop_actions",
        "PYTHONPATH": os.pathsep.join([os.path.join(ROOT, "examples"), os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")]),
        # Workers are recycled often, so that the stop meets replacements in progress.
        "TRELVON_MAX_ACTION_LIFECYCLE": "3",
    })
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        program = program_from_source(LOAD)
        instances = [client.register_workflow(program, "load", arguments={
            "items": ["apple", "pear", "melon"]})[1] for _ in range(20)]
        client.wait_for_instance(instances[0], timeout=60)
        node.signal(sig)
        assert node.wait(timeout=20) == 0, node.stderr
    finally:
        node.stop()
        bridge.stop()
    assert not NOISE.search(node.log()), node.log()
    assert "worker pool shutdown complete" in node.log()


def fake_worker(tmp_path, script):
    """A directory holding a `trelvon-worker` that runs `script` (sh)."""
    path = tmp_path / "trelvon-worker"
    path.write_text("#!/bin/sh\n" + script + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(tmp_path)


WORKERS_THAT_CANNOT_START = [
    # (name, node environment beyond the database, the start-up error expected)
    ("a worker that exits at once",
     lambda tmp: {"PATH": fake_worker(tmp, "echo 'starting' >&2; "
                                           "echo 'fake worker: cannot start' >&2; exit 3")
                  + os.pathsep + os.environ["PATH"]},
     r"worker exited before it attached \(exit status 3\): fake worker: cannot start$"),
    ("a worker killed by a signal",
     lambda tmp: {"PATH": fake_worker(tmp, "kill -9 $$") + os.pathsep + os.environ["PATH"]},
     r"worker exited before it attached \(killed by signal 9\)$"),
    ("a user module that does not exist",
     lambda tmp: {"TRELVON_USER_MODULE": "no_such_module_anywhere"},
     r"worker exited before it attached \(exit status \d+\): .*no_such_module_anywhere"),
]


@pytest.mark.parametrize("name,env,error", WORKERS_THAT_CANNOT_START,
                         ids=[c[0] for c in WORKERS_THAT_CANNOT_START])
def test_a_worker_that_cannot_start_fails_the_start_up_with_its_cause(
        build_dir, database_url, tmp_path, name, env, error):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "3",
                            **env(tmp_path)})
    try:
        status = node.wait(timeout=60)
    finally:
        node.stop()
    assert status == 1, f"exit status {status}\n" + node.stderr + "\n".join(node.lines[-40:])
    # The workers' own error output comes first, relayed; the node's error report last.
    reports = [line for line in node.stderr.splitlines() if line.startswith("Error: ")]
    assert len(reports) == 1, node.stderr
    assert re.search(error, reports[0]), node.stderr
    # The cause, not the attach timeout.
    assert "timed out" not in node.stderr
    # Once: the log lines of the failure do not repeat it, nor does the report below its
    # first line.
    assert "worker exited before it attached" not in node.log(), node.log()
    assert node.stderr.count("worker exited before it attached") == 1, node.stderr


def test_the_run_ends_with_the_node_when_its_workers_cannot_start(serve):
    s = serve(TRELVON_USER_MODULE="no_such_module_anywhere")
    status = s.wait(timeout=60)
    output = s.output()
    assert status == 1, output
    assert re.search(r"^run: trelvon-node ended \(exit status 1\); the rest is stopped$", output,
                     re.M), output
    # Its error comes last, after the summary line, and only there.
    assert re.search(r"the rest is stopped\nError: .*worker exited before it attached "
                     r".*no_such_module_anywhere", output), output
    assert output.count("worker exited before it attached") == 1, output
    assert session_processes(s.process.pid) == [], output
    assert "shop: result" not in output


def test_a_node_killed_by_a_signal_is_named_so_and_started_again(serve):
    s = serve()
    s.wait_for_line(r"workload manager starting")
    nodes = [pid for pid in session_processes(s.process.pid)
             if open(f"/proc/{pid}/comm").read().strip() == "trelvon-node"]
    assert len(nodes) == 1, s.output()
    os.kill(nodes[0], signal.SIGKILL)
    s.wait_for_line(r"^run: trelvon-node ended \(killed by signal 9 \(SIGKILL\)\); starting it "
                    r"again in 1 s$")
    ctrl_c(s)
    assert s.wait(timeout=60) == 0, s.output()


def readme_blocks(heading):
    """The indented code blocks of the README's section `heading`, dedented, in order."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text.split("\n" + heading + "\n", 1)[1].split("\n## ", 1)[0]
    blocks = []
    block = None
    for line in section.split("\n"):
        if line.startswith("    "):
            if block is None:
                block = []
                blocks.append(block)
            block.append(line[4:])
        elif line and block is not None:
            block = None
        elif block is not None:
            block.append("")
    return ["\n".join(b).strip("\n") + "\n" for b in blocks]


def readme_block(heading):
    """The first indented code block after `heading` in the README, dedented."""
    return readme_blocks(heading)[0]


def run_readme_block(block, build_dir, bridge_address, timeout=120):
    """A README command as a user runs it at the checkout's root. The README names the release
    build that scripts/run makes; the tests run this build."""
    script = block.replace("build/release", os.path.relpath(build_dir, ROOT))
    env = {"PATH": os.environ["PATH"], "TRELVON_BRIDGE_GRPC_ADDR": bridge_address}
    return subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_the_readme_sizes_query_lists_the_tables_largest_first(db):
    block = readme_blocks("## Storage: what grows and how to bound it")[-1]
    with db.cursor() as cur:
        # 200 KB that do not compress: the largest table.
        cur.execute("INSERT INTO vm_executables (id, name, version, bytecode) "
                    "SELECT gen_random_uuid(), 'w', 'v1', string_agg(gen_random_bytes(1024), '') "
                    "FROM generate_series(1, 200)")
        cur.execute(block)
        got = cur.fetchall()
    assert [len(row) for row in got] == [5] * len(got)
    names = [row[1] for row in got]
    # The largest first; the engine's tables and the migrations' own bookkeeping all listed.
    assert names[0] == "vm_executables", got
    assert {"vm_runtime_snapshots", "vm_execution_results", "runnable_workloads",
            "_schema_migrations"} <= set(names), got


def test_the_readme_registration_example_runs_as_written(serve, build_dir):
    block = readme_block("## Registering a workflow")
    s = serve()
    s.wait_for_line(r"^shop: result ")
    ran = run_readme_block(block, build_dir, s.bridge_address)
    assert ran.returncode == 0, ran.stderr
    assert re.fullmatch(r"instance [0-9a-f-]{36}\nresult 12\n", ran.stdout), ran.stdout
    sigterm(s)
    assert s.wait(timeout=20) == 0


def test_the_readme_workflow_examples_print_what_they_say(serve, build_dir):
    """Each example of the language, the versions and the schedules prints the lines its
    `# prints` comments show, in order."""
    blocks = readme_blocks("## Writing workflows")
    assert blocks
    s = serve()
    s.wait_for_line(r"^shop: result ")
    for block in blocks:
        said = "".join(m + "\n" for m in re.findall(r"^# prints (.*)$", block, re.M))
        assert said, block
        ran = run_readme_block(block, build_dir, s.bridge_address)
        assert ran.returncode == 0, block + ran.stderr
        assert ran.stdout == said, block
    sigterm(s)
    assert s.wait(timeout=20) == 0


SLOW_ACTIONS = """
import time


def nap(seconds):
    print("slow_actions.nap: started", flush=True)
    time.sleep(seconds)
    return "rested"
"""

NAP = """
def rest(seconds):
    return slow_actions.nap(seconds=seconds)
"""


def test_a_stop_waits_for_running_actions_and_says_so_and_a_second_ctrl_c_changes_nothing(
        serve, tmp_path):
    (tmp_path / "slow_actions.py").write_text(SLOW_ACTIONS)
    s = serve(TRELVON_USER_MODULE="shop_actions,slow_actions", PYTHONPATH=str(tmp_path))
    s.wait_for_line(r"^shop: result ")
    client = Client(s.bridge_address)
    client.register_workflow(program_from_source(NAP), "rest", arguments={"seconds": 4})
    s.wait_for_line(r"^slow_actions\.nap: started")
    ctrl_c(s)
    s.wait_for_line(r"INFO trelvon_worker_remote_pool: waiting up to 30 s for 1 running action "
                    r"in_flight=1 ")
    # The node hears the first Ctrl+C straight away; the script may take longer under load.
    s.wait_for_line(r"^run: stopping$")
    ctrl_c(s)
    s.wait_for_line(r"^run: still stopping$")
    assert s.wait(timeout=40) == 0, s.output()
    output = s.output()
    assert output.count("waiting up to 30 s for") == 1, output
    # The action finished inside the grace: nothing was given up, nothing is left.
    assert "shutdown grace elapsed" not in output, output
    assert session_processes(s.process.pid) == [], output
    assert s.lines[-1] == "run: stopped", output


FAILING_ACTIONS = """
def look_up(key):
    raise KeyError("no such key: " + key)
"""

LOOK_UP = """
def find(key):
    return failing_actions.look_up(key=key)
"""


def test_an_action_failure_and_its_traceback_reach_the_runs_output_at_once(serve, tmp_path):
    (tmp_path / "failing_actions.py").write_text(FAILING_ACTIONS)
    s = serve(TRELVON_USER_MODULE="shop_actions,failing_actions", PYTHONPATH=str(tmp_path))
    s.wait_for_line(r"^shop: result ")
    client = Client(s.bridge_address)
    _, run = client.register_workflow(program_from_source(LOOK_UP), "find",
                                      arguments={"key": "tea"})
    with pytest.raises(WorkflowError) as failed:
        client.wait_for_instance(run, timeout=60)
    assert failed.value.type_id == "KeyError"
    # The worker wrote its report before it answered: it is in the output while the run goes
    # on (it used to wait in the run's copy of the node's standard error until the stop).
    s.wait_for_line(r"^trelvon-worker: action failing_actions\.look_up failed:$", timeout=5)
    s.wait_for_line(r"^KeyError: 'no such key: tea'$", timeout=5)
    sigterm(s)
    assert s.wait(timeout=20) == 0, s.output()


def node_of(s):
    """The pid of the run's trelvon-node."""
    for pid in session_processes(s.process.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "trelvon-node":
                    return pid
        except OSError:
            pass
    pytest.fail("no trelvon-node in the run:\n" + s.output())


def remove_cluster(s, data):
    """The run's cluster, once the run has ended; run as root from a directory the server's
    user cannot enter, the cluster lives under /var/lib/trelvon and data/pg leads there."""
    s.kill()
    pg = data / "pg"
    if pg.is_symlink():
        shutil.rmtree(os.path.dirname(os.path.realpath(pg)), ignore_errors=True)


def test_a_second_node_from_the_readme_runs_workflows_on_the_embedded_cluster(
        request, serve, build_dir, tmp_path):
    data = tmp_path / "data"
    # The first node loads a module of the user's own beside the example's; the run was started
    # with sudo by `nobody`.
    (tmp_path / "slow_actions.py").write_text(SLOW_ACTIONS)
    s = serve(TRELVON_DATABASE_URL=None, TRELVON_DATA_DIR=str(data), SUDO_USER="nobody",
              TRELVON_USER_MODULE="shop_actions,slow_actions", PYTHONPATH=str(tmp_path))
    request.addfinalizer(lambda: remove_cluster(s, data))
    s.wait_for_line(r"^shop: result ", timeout=180)
    assert re.search(r"^run: embedded PostgreSQL on 127\.0\.0\.1:\d+ \(database trelvon, role "
                     r"trelvon, password in " + re.escape(str(data)) + r"/pg/superuser\.password\)$",
                     s.output(), re.M), s.output()
    # The first node's settings, for the user who ran sudo alone.
    settings = os.stat(data / "node.env")
    assert (settings.st_uid, stat.S_IMODE(settings.st_mode)) == (pwd.getpwnam("nobody").pw_uid,
                                                                 0o600)
    # Its checkpoints are spaced wider than the server's defaults (5 min, 1 GB).
    pg = data / "pg"
    conn = psycopg2.connect(host="127.0.0.1", port=(pg / "port").read_text().strip(),
                            dbname="trelvon", user="trelvon",
                            password=(pg / "superuser.password").read_text().strip())
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT name, setting, unit FROM pg_settings "
                        "WHERE name IN ('max_wal_size', 'checkpoint_timeout') ORDER BY name")
            assert cur.fetchall() == [("checkpoint_timeout", "900", "s"),
                                      ("max_wal_size", "4096", "MB")]
    finally:
        conn.close()

    block = readme_blocks("## Running several nodes and your own PostgreSQL")[0]
    # As written, but with this run's data directory, this build and ports free on this machine.
    script = (block.replace(".trelvon/", f"{data}/")
                   .replace("build/release", os.path.relpath(build_dir, ROOT))
                   .replace("127.0.0.1:9128", f"127.0.0.1:{free_port()}")
                   .replace("127.0.0.1:24128", f"127.0.0.1:{free_port()}"))
    second = subprocess.Popen(["bash", "-c", script], cwd=ROOT,
                              env={"PATH": os.environ["PATH"], "NO_COLOR": "1"},
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True, preexec_fn=take_interrupts)
    log = LineLog(second.stdout)
    first = node_of(s)
    try:
        with log.changed:
            log.changed.wait_for(lambda: log.ended or any(
                re.search(r"workload manager starting", line) for line in log.lines), timeout=120)
        assert second.poll() is None, "\n".join(log.lines)
        # With the first node frozen, only the second can run the README's registration example.
        os.kill(first, signal.SIGSTOP)
        ran = run_readme_block(readme_block("## Registering a workflow"), build_dir,
                               s.bridge_address)
        assert ran.returncode == 0, ran.stderr + "\n".join(log.lines)
        assert ran.stdout.endswith("result 12\n"), ran.stdout
        # And an action of the user's own module: the second node loads what the first loads.
        client = Client(s.bridge_address)
        _, rest = client.register_workflow(program_from_source(NAP), "rest",
                                           arguments={"seconds": 0})
        assert client.wait_for_instance(rest, timeout=60) == "rested"
        os.kill(first, signal.SIGCONT)
        # Ctrl+C in the second terminal stops the second node alone.
        os.killpg(second.pid, signal.SIGINT)
        assert second.wait(timeout=40) == 0, "\n".join(log.lines)
        assert s.process.poll() is None
    finally:
        os.kill(first, signal.SIGCONT)
        if second.poll() is None:
            os.killpg(second.pid, signal.SIGKILL)
            second.wait(timeout=10)
    sigterm(s)
    assert s.wait(timeout=30) == 0, s.output()


def test_the_readme_role_for_an_own_postgresql_needs_no_more_rights(build_dir):
    """The README's role and database, made on a server as written (other names, so that runs
    never meet), are enough for a bridge and a node on an empty database."""
    sql = readme_blocks("## Running several nodes and your own PostgreSQL")[1]
    suffix = uuid.uuid4().hex[:12]
    role, database, password = f"app_{suffix}", f"own_{suffix}", f"pw_{suffix}"
    sql = (sql.replace("trelvon_app", role).replace("DATABASE trelvon", f"DATABASE {database}")
              .replace("choose-one", password))
    admin = psycopg2.connect(os.environ["TRELVON_TEST_PG_URL"] + "/postgres")
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            for statement in filter(str.strip, sql.split(";")):
                cur.execute(statement)
            cur.execute("SELECT rolsuper, rolcreatedb, rolcreaterole FROM pg_roles "
                        "WHERE rolname = %s", (role,))
            assert cur.fetchone() == (False, False, False)
        host_port = os.environ["TRELVON_TEST_PG_URL"].rsplit("@", 1)[1]
        url = f"postgresql://{role}:{password}@{host_port}/{database}"
        bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": url}).serving()
        node = Node(build_dir, {"TRELVON_DATABASE_URL": url, "TRELVON_WORKER_COUNT": "1"})
        try:
            node.ready()
            client = Client(bridge.address, channel=bridge.channel)
            _, run = client.register_workflow(
                program_from_source("def add(a, b):\n    return a + b\n"), "add",
                arguments={"a": 2, "b": 3})
            assert client.wait_for_instance(run, timeout=60) == 5
        finally:
            node.stop()
            bridge.stop()
    finally:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
            cur.execute(f'DROP ROLE IF EXISTS "{role}"')
        admin.close()


def secret_holders(uid, secrets, programs):
    """The processes of user `uid` but those running `programs` whose environment or command
    line (as /proc shows them) holds one of `secrets`: their ids and command lines."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                owner = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
        except (OSError, StopIteration):
            continue
        if owner != uid:
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") in programs:
                continue
        except OSError:
            pass  # gone, or not dumpable (then its files below are closed too)
        shown = {}
        for name in ("environ", "cmdline"):
            try:
                with open(f"/proc/{entry}/{name}", "rb") as f:
                    shown[name] = f.read().decode("utf-8", "replace")
            except OSError:
                shown[name] = ""
        if any(secret in text for secret in secrets for text in shown.values()):
            found.append((int(entry), shown["cmdline"].replace("\0", " ")))
    return found


def test_the_run_script_gives_the_credentials_to_the_programs_alone(build_dir, database_url):
    # The run script started as an ordinary user with a password in each of its database URLs
    # and in PGPASSWORD: while the node and the bridge run, and again once it has started a
    # killed bridge anew, no process of that user but those two holds one in its environment or
    # command line: not the script's shell, its subshells, the copies of standard error, the
    # example, the workers.
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam("trelvon")
        except KeyError:
            pytest.skip("no system user trelvon (scripts/lib/pg.sh creates it)")
        as_user = (user.pw_uid, user.pw_gid)
    else:
        as_user = None
    uid = as_user[0] if as_user else os.geteuid()
    # A role of the test's own, whose password is known.
    role, password = f"run_{uuid.uuid4().hex[:12]}", f"pw_{uuid.uuid4().hex}"
    admin = psycopg2.connect(database_url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE ROLE "{role}" LOGIN SUPERUSER PASSWORD %s', (password,))
    host_port = os.environ["TRELVON_TEST_PG_URL"].rsplit("@", 1)[1]
    url = f"postgresql://{role}:{password}@{host_port}/{database_url.rsplit('/', 1)[1]}"
    secrets = [password, "pgpassword-Xq7vZ"]
    data = tempfile.mkdtemp(prefix="run-data-")
    if as_user:
        os.chown(data, *as_user)
    programs = {os.path.realpath(os.path.join(build_dir, "bin", name))
                for name in ("trelvon-node", "trelvon-bridge")}
    s = Serve(build_dir, url, user=as_user, TRELVON_OBSERVABILITY_DATABASE_URL=url,
              PGPASSWORD="pgpassword-Xq7vZ", TRELVON_DATA_DIR=data, TRELVON_WORKER_COUNT="1")
    try:
        s.wait_for_line(r"^shop: result ")
        holders = secret_holders(uid, secrets, programs)
        assert holders == [], f"{holders}\n" + s.output()
        # The restart of a program that ended gives it the URL again, and to it alone.
        bridges = [pid for pid in session_processes(s.process.pid)
                   if open(f"/proc/{pid}/comm").read().strip() == "trelvon-bridge"]
        assert len(bridges) == 1, s.output()
        os.kill(bridges[0], signal.SIGKILL)
        s.wait_for_line(r"^run: trelvon-bridge ended \(killed by signal 9 \(SIGKILL\)\); "
                        r"starting it again in 1 s$")
        client = Client(s.bridge_address)
        grpc.channel_ready_future(client.channel).result(timeout=60)
        _, run = client.register_workflow(
            program_from_source("def add(a, b):\n    return a + b\n"), "add",
            arguments={"a": 2, "b": 3})
        assert client.wait_for_instance(run, timeout=60) == 5
        holders = secret_holders(uid, secrets, programs)
        assert holders == [], f"{holders}\n" + s.output()
        sigterm(s)
        assert s.wait(timeout=60) == 0, s.output()
    finally:
        s.kill()
        shutil.rmtree(data, ignore_errors=True)
        with admin.cursor() as cur:
            cur.execute(f'DROP OWNED BY "{role}"')
            cur.execute(f'DROP ROLE "{role}"')
        admin.close()
