"""Black-box tests of trelvon-node: the real program against the real PostgreSQL, alone and
with the real bridge registering workflows through the Python client."""
import datetime
import math
import os
import re
import resource
import signal
import socket
import textwrap
import time
import urllib.parse

import psycopg2
import pytest

from bridge_process import Bridge
from database import query
from node_process import Node
from polling import wait_until
from program_process import DATABASE_URL_HINT
from trelvon.client import Client, WorkflowError, program_from_source

ADD = """
def add(a, b):
    total = a + b
    if total > 10:
        return total * 2
    return total
"""

DIVIDE = """
def divide(a, b):
    return a / b
"""


@pytest.fixture
def start_node(build_dir):
    started = []

    def start(env):
        node = Node(build_dir, env)
        started.append(node)
        return node

    yield start
    for node in started:
        node.stop()


@pytest.fixture
def bridge(build_dir, database_url):
    b = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    yield b
    b.stop()


@pytest.fixture
def client(bridge):
    yield Client(bridge.address, channel=bridge.channel)


def node_env(database_url, **extra):
    env = {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1"}
    env.update(extra)
    return env


def first_stderr_line(node):
    return node.stderr.splitlines()[0] if node.stderr else ""


# ---- settings

# The open-file limit the node inherits from the tests.
OPEN_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)[0]

BAD_SETTINGS = [
    ("url missing", {}, "Error: error reading TRELVON_DATABASE_URL env var: not set"),
    ("url missing wins over later bad values",
     {"TRELVON_LOCK_TTL_MS": "0", "TRELVON_WORKER_COUNT": "x"},
     "Error: error reading TRELVON_DATABASE_URL env var: not set"),
    ("metrics address", {"METRICS_ADDR": "nowhere", "TRELVON_DATABASE_URL": "x"},
     "Error: error reading METRICS_ADDR env var: unable to parse: invalid socket address syntax"),
    ("integer", {"TRELVON_DATABASE_URL": "x", "TRELVON_CONCURRENT_PER_WORKER": "ten"},
     "Error: error reading TRELVON_CONCURRENT_PER_WORKER env var: unable to parse: "
     "invalid digit found in string"),
    ("zero duration", {"TRELVON_DATABASE_URL": "x", "TRELVON_LOCK_TTL_MS": "0"},
     "Error: error reading TRELVON_LOCK_TTL_MS env var: unable to parse: "
     "number would be zero for non-zero type"),
    ("empty worker count", {"TRELVON_DATABASE_URL": "x", "TRELVON_WORKER_COUNT": ""},
     "Error: error reading TRELVON_WORKER_COUNT env var: unable to parse: "
     "cannot parse integer from empty string"),
    ("statement time-out over what the server takes",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS": "18446744073709551615"},
     "Error: observability: postgres: write statement timeout: error reading "
     "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS env var: unable to parse: "
     "18446744073709551615 ms is more than the largest the server takes, 2147483647 ms"),
    ("a heartbeat not shorter than the pins' lifetime",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_LOCK_TTL_MS": "4000", "TRELVON_LOCK_HEARTBEAT_MS": "4000"},
     "Error: TRELVON_LOCK_HEARTBEAT_MS is 4000 ms, not shorter than TRELVON_LOCK_TTL_MS less "
     "TRELVON_PINNING_FENCING_MARGIN_MS (3000 ms): the largest it takes is 2999 ms"),
    ("a heartbeat shorter than the pins' lifetime, but not with the margin",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_LOCK_TTL_MS": "4000", "TRELVON_LOCK_HEARTBEAT_MS": "3999"},
     "Error: TRELVON_LOCK_HEARTBEAT_MS is 3999 ms, not shorter than TRELVON_LOCK_TTL_MS less "
     "TRELVON_PINNING_FENCING_MARGIN_MS (3000 ms): the largest it takes is 2999 ms"),
    ("a heartbeat over a day, beside the default lifetime and margin",
     {"TRELVON_DATABASE_URL": "x", "TRELVON_LOCK_HEARTBEAT_MS": "86400001"},
     "Error: error reading TRELVON_LOCK_HEARTBEAT_MS env var: unable to parse: "
     "86400001 ms is more than the largest it takes, 13999 ms"),
    ("twenty digits and a letter are not a number",
     {"TRELVON_DATABASE_URL": "x", "TRELVON_SNAPSHOT_BATCH_MAX": "99999999999999999999x"},
     "Error: error reading TRELVON_SNAPSHOT_BATCH_MAX env var: unable to parse: "
     "invalid digit found in string"),
    ("a sink's buffers over what its ring takes",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS": "1025"},
     "Error: observability: observability events: int or default: error reading "
     "TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS env var: unable to parse: 1025 is more than the "
     "largest it takes, 1024"),
    ("a sink's flushers not fewer than its buffers",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS": "5", "TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS": "5"},
     "Error: observability: essential metrics: int or default: error reading "
     "TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS env var: unable to parse: 5 is more than the "
     "largest it takes, 4"),
    ("a fencing margin not shorter than the pins' lifetime less their heartbeat",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_LOCK_TTL_MS": "1000", "TRELVON_LOCK_HEARTBEAT_MS": "400"},
     "Error: TRELVON_PINNING_FENCING_MARGIN_MS is 1000 ms, not shorter than TRELVON_LOCK_TTL_MS "
     "less TRELVON_LOCK_HEARTBEAT_MS (600 ms): the largest it takes is 599 ms"),
    ("the default request heartbeat over a shorter request lifetime",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "2000"},
     "Error: TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS is 5000 ms, not shorter than "
     "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS (2000 ms): the largest it takes is 1999 ms"),
    ("pool size over 32 bits",
     {"TRELVON_DATABASE_URL": "x", "TRELVON_DATABASE_MAX_CONNECTIONS": "4294967296"},
     "Error: error reading TRELVON_DATABASE_MAX_CONNECTIONS env var: unable to parse: "
     "4294967296 is more than the largest it takes, 4294967295"),
    ("a lock lifetime over a day",
     {"TRELVON_DATABASE_URL": "x", "TRELVON_LOCK_TTL_MS": "86400001"},
     "Error: error reading TRELVON_LOCK_TTL_MS env var: unable to parse: "
     "86400001 ms is more than the largest it takes, 86400000 ms"),
    ("a batch delay over a second",
     {"TRELVON_DATABASE_URL": "x", "TRELVON_SNAPSHOT_BATCH_DELAY_MS": "18446744073709551616"},
     "Error: error reading TRELVON_SNAPSHOT_BATCH_DELAY_MS env var: unable to parse: "
     "18446744073709551616 ms is more than the largest it takes, 1000 ms"),
    ("a statement time-out too short for the node's own statements",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS": "1"},
     "Error: observability: postgres: read statement timeout: error reading "
     "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS env var: unable to parse: "
     "1 ms is less than the smallest it takes, 1000 ms"),
    ("more workers than the open-file limit lets the node hold",
     {"TRELVON_DATABASE_URL": "postgresql://trelvon@127.0.0.1:1/none",
      "TRELVON_WORKER_COUNT": "18446744073709551615"},
     f"Error: TRELVON_WORKER_COUNT is 18446744073709551615: more workers than the open-file "
     f"limit ({OPEN_FILES}) lets the node hold; the largest it takes at this limit is "
     f"{OPEN_FILES // 4} (raise the limit: ulimit -n, or LimitNOFILE= in a systemd unit)"),
]


@pytest.mark.parametrize("name,env,first_line", BAD_SETTINGS, ids=[c[0] for c in BAD_SETTINGS])
def test_bad_settings_end_the_program_before_any_task(start_node, name, env, first_line):
    node = start_node(env)
    assert node.wait() == 1
    assert first_stderr_line(node) == first_line
    assert "shutdown complete" not in node.log()


# The largest (or smallest) a refusal above tells, and the setting it tells it of: the one the
# reader names, else the one the line begins with.
TOLD = re.compile(r"(?:error reading (\w+) env var|^Error: (TRELVON_\w+) is ).*"
                  r"(?:largest|smallest) (?:it|the server) takes(?:, | is )(\d+)")
# Each bad setting whose refusal tells a bound, with that bound in place of the value: the
# worker count aside (its largest at the tests' open-file limit is a process per four
# descriptors, too many processes to start here).
TOLD_BOUNDS = [(name, env, m.group(1) or m.group(2), m.group(3))
               for name, env, line in BAD_SETTINGS if (m := TOLD.search(line))]


@pytest.mark.parametrize("name,env,key,bound", TOLD_BOUNDS, ids=[c[0] for c in TOLD_BOUNDS])
def test_the_bound_a_refusal_tells_starts_the_node(start_node, database_url, name, env, key,
                                                   bound):
    node = start_node(node_env(database_url, **dict(env, TRELVON_DATABASE_URL=database_url,
                                                    **{key: bound}))).ready()
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


# URLs of a server that is not there, and a part of each that must never show.
UNREACHABLE = [
    ("postgresql://trelvon:pw@127.0.0.1:1/none", "pw@"),
    # An unencoded '@' in the password: libpq reads what follows it as the host.
    ("postgresql://trelvon:pw@retPw7@127.0.0.1:1/none", "retPw7"),
]


@pytest.mark.parametrize("url,secret", UNREACHABLE, ids=["plain", "at in the password"])
def test_unreachable_database_fails_the_startup(start_node, url, secret):
    node = start_node({"TRELVON_DATABASE_URL": url})
    assert node.wait() == 1
    assert first_stderr_line(node).startswith("Error: startup failed: ")
    assert "ERROR trelvon_fn_main_lifecycle: startup failed; shutting down" in node.log()
    assert "INFO trelvon_fn_main_lifecycle: shutdown complete" in node.log()
    assert secret not in node.log() + node.stderr
    # The report ends with the setting to check, after its source location.
    assert node.stderr.endswith(
        "\n\n" + DATABASE_URL_HINT + "\n"), node.stderr


def test_the_keyword_form_of_the_url_is_taken(start_node, database_url):
    u = urllib.parse.urlsplit(database_url)
    keywords = (f"host={u.hostname} port={u.port} dbname={u.path.lstrip('/')}"
                + (f" user={urllib.parse.unquote(u.username)}" if u.username else "")
                + (f" password={urllib.parse.unquote(u.password)}" if u.password else ""))
    node = start_node(node_env(keywords)).ready()
    # Its sessions carry the program's name (the string names none).
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND application_name = 'trelvon-node'")
        assert cur.fetchone()[0] > 0
    node.signal(signal.SIGTERM)
    assert node.wait() == 0


# Database settings that cannot be used, what the node says first, and whether the report ends
# with the hint showing both forms.
BAD_URLS = [
    ("empty", "", "Error: error reading TRELVON_DATABASE_URL env var: unable to parse: empty string",
     False),
    ("a word without =", "host=127.0.0.1 port=1 hunter2x",
     'invalid database url: a word of the keyword form has no "=" (it is keyword=value pairs '
     'separated by spaces)', True),
    ("an unknown keyword", "host=127.0.0.1 passwd=hunter2x",
     "invalid database url: an unknown keyword (quote a value holding spaces: 'like this')", True),
    ("an unclosed quote", "host=127.0.0.1 password='hunter2x",
     "invalid database url: a quoted value of the keyword form has no closing quote (')", True),
]


@pytest.mark.parametrize("name,url,says,hint", BAD_URLS, ids=[c[0] for c in BAD_URLS])
def test_a_database_setting_that_cannot_be_used_says_what_is_wrong(start_node, name, url, says,
                                                                   hint):
    node = start_node({"TRELVON_DATABASE_URL": url})
    assert node.wait() == 1
    assert first_stderr_line(node).startswith("Error: "), node.stderr
    assert says in first_stderr_line(node), node.stderr
    assert "hunter2x" not in node.log() + node.stderr
    assert node.stderr.endswith("\n\n" + DATABASE_URL_HINT + "\n") == hint, node.stderr


@pytest.mark.parametrize("variable", ["TRELVON_DATABASE_URL", "TRELVON_OBSERVABILITY_DATABASE_URL"])
def test_a_stop_during_the_connect_to_a_silent_server_stops_the_node(start_node, database_url,
                                                                     variable):
    # A server that takes the connection and never answers: the stop ends the wait at once, as
    # a stop (status 0), not as a failed start-up at the connect timeout (nor, for the
    # observability store's migrations, which connect without one, at the wind-down bound).
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        server.settimeout(60)
        port = server.getsockname()[1]
        node = start_node(node_env(database_url, **{
            variable: f"postgresql://someone:pw@127.0.0.1:{port}/db"}))
        taken, _ = server.accept()
        try:
            node.signal(signal.SIGTERM)
            assert node.wait(timeout=10) == 0, node.stderr
        finally:
            taken.close()
    assert "INFO trelvon_fn_main_lifecycle: startup stopped at a checkpoint; shutting down" in (
        node.log())
    assert node.stderr == ""


def test_raw_config_shows_the_url_redacted(start_node, database_url):
    # A marker inside the URL that the server accepts whatever its authentication.
    secret_url = database_url + "?application_name=s3cr3t"
    node = start_node(node_env(secret_url, TRELVON_LOG="debug")).ready()
    node.signal(signal.SIGTERM)
    assert node.wait() == 0
    raw = node.wait_for_line(r"DEBUG raw-config: raw config config=WorkerConfig \{")
    assert "database_url: SecretString([REDACTED])" in raw
    assert "s3cr3t" not in node.log()


# ---- lifecycle

@pytest.mark.parametrize("sig,line", [
    (signal.SIGTERM, "INFO trelvon_node: termination requested; shutting down"),
    (signal.SIGINT, "INFO trelvon_node: Ctrl+C received; shutting down"),
])
def test_signal_stops_every_task_cleanly(start_node, database_url, sig, line):
    node = start_node(node_env(database_url,
                               TRELVON_LOG="info,trelvon_fn_main_lifecycle=debug")).ready()
    node.signal(sig)
    assert node.wait(timeout=60) == 0, node.stderr
    assert node.stderr == ""
    log = node.log()
    assert line in log
    # One line says the stop went well; the tasks one by one are at DEBUG.
    assert re.search(r"INFO trelvon_fn_main_lifecycle: shutdown complete report=\d+ task\(s\) "
                     r"ended, 0 of them before shutdown was requested; each returned after "
                     r"shutdown$", log, re.M), log
    assert not re.search(r"INFO .*\(after shutdown\)", log), log
    assert "DEBUG trelvon_fn_main_lifecycle: shutdown report report=" in log
    for task in ("shutdown signal listener", "async runtime metrics reporter",
                 "prometheus upkeep", "essential metrics sampler", "essential metrics batcher",
                 "essential metrics retention", "observability events batcher",
                 "observability events retention", "worker bridge server", "worker pool loop",
                 "executable sweeper", "workflow completion batcher", "snapshot batcher",
                 "vm runtimes sweeper", "workload pinning manager", "execution driver"):
        assert f"  {task} (after shutdown): returned" in log
    # The workers were stopped with the node.
    pids = [int(p) for p in re.findall(r"shutting down worker pid=(\d+)", log)]
    assert len(pids) == 1
    for pid in pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


# What the observability store looked like before its two newest migrations (8: the workflow of
# each VM instance, 9: room kept on the instances' pages), for a node of this build to migrate.
OBSERVABILITY_BEFORE_8 = """
DROP TRIGGER observability_events_absorb_workflow_into_vm_instances
    ON observability.observability_events;
DROP FUNCTION observability.observability_vm_instances_absorb_workflow();
ALTER TABLE observability.observability_vm_instances
    DROP COLUMN workflow_name, DROP COLUMN workflow_version, RESET (fillfactor);
DELETE FROM observability._schema_migrations WHERE version >= 8;
"""


@pytest.mark.parametrize("sig,line", [
    (signal.SIGTERM, "INFO trelvon_node: termination requested; shutting down"),
    (signal.SIGINT, "INFO trelvon_node: Ctrl+C received; shutting down"),
])
def test_signal_ends_a_node_whose_migration_gives_way_to_a_reader(start_node, database_url, sig,
                                                                  line):
    earlier = start_node(node_env(database_url)).ready()
    earlier.signal(signal.SIGTERM)
    assert earlier.wait() == 0, earlier.stderr
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute(OBSERVABILITY_BEFORE_8)
    # A report reading the instances in a transaction it keeps open (until the test ends it).
    reader = psycopg2.connect(database_url, application_name="nightly report")
    try:
        with reader.cursor() as cur:
            cur.execute("SELECT pg_backend_pid()")
            (reader_pid,) = cur.fetchone()
            cur.execute("SELECT count(*) FROM observability.observability_vm_instances")
        node = start_node(node_env(database_url))
        # What the migration waits for, on the line of a try it gave up.
        gave_way = node.wait_for_line(
            r"migration gave way to running programs; trying it again version=8 .*holder_pid=",
            timeout=30)
        node.signal(sig)
        # The stop reaches the migration's wait: the node ends while the reader still reads.
        assert node.wait(timeout=5) == 0, node.stderr
    finally:
        reader.rollback()
        reader.close()
    assert f"holder_pid={reader_pid} " in gave_way, gave_way
    assert "table=observability_vm_instances lock=AccessExclusiveLock " in gave_way, gave_way
    assert "holder_application_name=nightly report " in gave_way, gave_way
    log = node.log()
    assert line in log
    assert "INFO trelvon_fn_main_lifecycle: startup stopped at a checkpoint; shutting down" in log
    assert node.stderr == ""
    # Nothing of migration 8 was applied.
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT max(version) FROM observability._schema_migrations")
        assert cur.fetchone() == (7,)
        cur.execute("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                    "'observability' AND column_name IN ('workflow_name', 'workflow_version')")
        assert cur.fetchone() == (0,)


@pytest.fixture
def empty_database_url():
    """URL of a new database without any schema, dropped after the test."""
    admin = psycopg2.connect(os.environ["TRELVON_TEST_PG_URL"] + "/postgres")
    admin.autocommit = True
    name = "e_" + os.urandom(8).hex()
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}" TEMPLATE template0')
    try:
        yield f"{os.environ['TRELVON_TEST_PG_URL']}/{name}"
    finally:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


# The bookkeeping table as the migration runner makes it.
SCHEMA_MIGRATIONS = """
CREATE TABLE _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
)"""

# The node's session that records a migration, as the server sees it.
RECORDING = """
SELECT pid, state, wait_event_type FROM pg_stat_activity
WHERE datname = current_database() AND application_name = 'trelvon-node'
  AND query LIKE 'INSERT INTO _schema_migrations%%'"""


def test_a_node_paused_inside_a_migration_runs_it_again_and_starts(start_node, database_url,
                                                                  empty_database_url):
    # A node stopped (a VM's pause, swapping) inside a migration's transaction for longer than
    # the server leaves such a transaction idle: the server ends its session, the migration
    # with it. Once it goes on, the node runs the migrations again on a new session and
    # starts. The node's first migration is held at its bookkeeping row by a lock the test
    # keeps, so that the node can be stopped while its transaction is open.
    watcher = psycopg2.connect(empty_database_url)
    watcher.autocommit = True
    holder = psycopg2.connect(empty_database_url)
    node = None
    try:
        with holder.cursor() as cur:
            cur.execute(SCHEMA_MIGRATIONS)
            holder.commit()
            cur.execute("LOCK TABLE _schema_migrations IN EXCLUSIVE MODE")
        node = start_node(node_env(empty_database_url))
        # Stopped while its session waits for the lock, or has given the wait up inside its
        # transaction: either way the transaction stays open while the node is stopped. One
        # stopped between two tries (no transaction open) goes on, and is stopped again.
        while True:
            (pid, _, _), = wait_until(
                lambda: [r for r in query(watcher, RECORDING) if r[1:] == ("active", "Lock")],
                timeout=60, what="the node's migration waiting for the bookkeeping table")
            node.signal(signal.SIGSTOP)
            states = [r[1] for r in query(watcher, RECORDING) if r[0] == pid]
            if states and states[0] != "idle":
                break
            node.signal(signal.SIGCONT)
        holder.rollback()
        # The server ends the session idle in its transaction (3 s), the node still stopped.
        wait_until(lambda: not query(watcher, "SELECT 1 FROM pg_stat_activity WHERE pid = %s",
                                     pid),
                   timeout=30, what="the server ending the stopped node's session")
        node.signal(signal.SIGCONT)
        node.ready()
    finally:
        if node is not None:
            node.signal(signal.SIGCONT)
        holder.close()
    ended = node.wait_for_line(
        r"WARN trelvon_backend_postgres_migrations:(\x1b\[0m)? the migrations' session ended "
        r"under them; running them again on a new one try=1 tries=8 version=1 ", timeout=1)
    assert "said=the server ended the session idle in a transaction for 3 s " in ended, ended
    log = node.log()
    assert "rolling back a failed migration failed" not in log
    assert "startup failed" not in log
    # Every migration applied once, as in the migrated template.
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT version, encode(checksum, 'hex') FROM _schema_migrations "
                    "ORDER BY version")
        migrated = cur.fetchall()
    assert query(watcher, "SELECT version, encode(checksum, 'hex') FROM _schema_migrations "
                          "WHERE success ORDER BY version") == migrated
    watcher.close()
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


def test_node_samples_reach_the_observability_store(start_node, database_url):
    node = start_node(node_env(database_url,
                               TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS="50",
                               TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS="50")).ready()
    started = node.wait_for_line(r"starting worker infrastructure node_id=")
    node_id = re.search(r"node_id=(\S+)", started).group(1)
    sql = ("SELECT worker_pool_size, max_in_flight_actions, in_flight_actions, "
           "essential_metrics_dropped_total FROM observability.essential_metrics_node_samples "
           "WHERE node_id = %s ORDER BY sampled_at DESC LIMIT 1")
    with psycopg2.connect(database_url) as conn:
        conn.autocommit = True

        def sample_with_the_pool_up():
            with conn.cursor() as cur:
                cur.execute(sql, (node_id,))
                row = cur.fetchone()
            # The first sample is taken before the worker pool starts; a later one sees it.
            return row if row is not None and row[0] == 1 else None

        row = wait_until(sample_with_the_pool_up, 30, "a sample with the worker pool up")
    assert row == (1, 10, 0, 0)
    node.signal(signal.SIGTERM)
    assert node.wait(timeout=60) == 0, node.stderr


def test_worker_that_cannot_start_fails_the_startup(start_node, database_url):
    # No trelvon-worker on PATH: the runner falls back to uv, which is not there either.
    node = start_node(node_env(database_url, PATH="/usr/bin:/bin"))
    assert node.wait() == 1
    assert first_stderr_line(node).startswith("Error: startup failed: pool: ")
    assert "ERROR trelvon_fn_main_lifecycle: startup failed; shutting down" in node.log()
    assert "INFO trelvon_fn_main_lifecycle: shutdown complete" in node.log()


def test_early_task_end_stops_the_node_with_exit_1(start_node, database_url):
    node = start_node(node_env(database_url)).ready()
    # The pinning manager's claim fails once its table is gone: a task ends on its own.
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("ALTER TABLE runnable_workloads RENAME TO runnable_workloads_gone")
    assert node.wait(timeout=60) == 1
    assert first_stderr_line(node).startswith(
        "Error: a task ended before the shutdown was requested: ")
    # The manager's failure closes the execution driver's input, so the driver's end may be
    # the first one the supervisor sees; the manager's error is in the report either way.
    assert "workload pinning manager (" in node.stderr
    assert 'relation "runnable_workloads" does not exist' in node.stderr
    assert "ERROR trelvon_fn_main_lifecycle: shutdown complete" in node.log()


# ---- workflows through bridge and node

def test_registered_workflows_run_to_their_outcome(start_node, database_url, client):
    node = start_node(node_env(database_url)).ready()
    program = program_from_source(ADD)
    _, small = client.register_workflow(program, "add", "v1", {"a": 1, "b": 2})
    _, large = client.register_workflow(program, "add", "v1", {"a": 10, "b": 5})
    _, failing = client.register_workflow(program_from_source(DIVIDE), "divide", "v1",
                                          {"a": 1, "b": 0})
    assert client.wait_for_instance(small, timeout=60) == 3
    assert client.wait_for_instance(large, timeout=60) == 30
    with pytest.raises(WorkflowError):
        client.wait_for_instance(failing, timeout=60)
    node.signal(signal.SIGTERM)
    assert node.wait() == 0


def test_two_nodes_finish_every_instance_once(start_node, database_url, client):
    nodes = [start_node(node_env(database_url)).ready() for _ in range(2)]
    reply = client.register_workflow_batch(program_from_source(ADD), "add", "v1", count=300,
                                           arguments={"a": 2, "b": 3}, include_instance_ids=True)
    ids = list(reply.instance_ids)
    assert len(ids) == 300
    for instance_id in ids:
        assert client.wait_for_instance(instance_id, timeout=120) == 5
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*), count(DISTINCT vm_id) FROM vm_execution_results")
        assert cur.fetchone() == (300, 300)
        cur.execute("SELECT count(*) FROM runnable_workloads")
        assert cur.fetchone() == (0,)
    for node in nodes:
        node.signal(signal.SIGTERM)
    assert [node.wait() for node in nodes] == [0, 0]


# ---- workflows with actions in Python workers

ACTIONS = """
import copy
import os
import secrets
import threading
import time


def double(x):
    return x * 2


def add(a, b):
    return a + b


def flaky(marker):
    # The first attempt for a marker fails, every later one succeeds.
    if not os.path.exists(marker):
        open(marker, "w").close()
        raise IOError("first attempt fails")
    return "ok"


def slow(x, seconds):
    time.sleep(seconds)
    return x


def environment(names):
    # Which of `names` the worker running this action has in its environment.
    return sorted(n for n in names if n in os.environ)


class Guarded:
    # A model whose data cannot be dumped: the result fails to encode.
    def __init__(self):
        self.lock = threading.Lock()

    def model_dump(self):
        return copy.deepcopy(self.__dict__)


def locked():
    return Guarded()


def echo(x):
    return x


def blob(n):
    # Text that does not compress, as a large result in practice does not.
    return secrets.token_hex(n // 2)


def size(x):
    return len(x)
"""

FULL = """
def main(n, marker):
    a = e2e_actions.double(x=n)
    if a > 10:
        b = e2e_actions.add(a=a, b=1)
    else:
        b = e2e_actions.add(a=a, b=100)
    pair = parallel(e2e_actions.double(x=1), e2e_actions.double(x=2))
    sleep(1)
    c = e2e_actions.flaky(marker=marker, _policies=[retry(3)])
    items = [e2e_actions.double(x=v) for v in [1, 2, 3]]
    try:
        late = e2e_actions.slow(x=1, seconds=5, _policies=[timeout(1)])
    except Exception:
        late = "timed out"
    return [b, pair, c, items, late]
"""

SLOW = """
def main(n):
    a = e2e_actions.slow(x=n, seconds=2)
    b = e2e_actions.slow(x=a, seconds=1)
    return b
"""

# Short pins and request locks, so that a node takes over a dead node's work within seconds.
FAST_TAKEOVER = {
    "TRELVON_LOCK_TTL_MS": "2000",
    "TRELVON_LOCK_HEARTBEAT_MS": "400",
    "TRELVON_PINNING_FENCING_MARGIN_MS": "500",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "2000",
    "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS": "400",
}


@pytest.fixture
def actions_env(tmp_path, database_url, build_dir):
    (tmp_path / "e2e_actions.py").write_text(ACTIONS)
    python_path = os.pathsep.join([str(tmp_path), os.path.join(os.path.dirname(__file__), "..", "..",
                                                               "python"),
                                   os.path.join(build_dir, "lib", "proto", "python")])
    return node_env(database_url, TRELVON_USER_MODULE="e2e_actions", PYTHONPATH=python_path,
                    **FAST_TAKEOVER)


def test_workflow_with_actions_runs_to_its_result(start_node, client, actions_env, tmp_path):
    node = start_node(actions_env).ready()
    _, instance = client.register_workflow(program_from_source(FULL), "main", "v1",
                                           {"n": 7, "marker": str(tmp_path / "marker")})
    assert client.wait_for_instance(instance, timeout=120) == [15, [2, 4], "ok", [2, 4, 6],
                                                               "timed out"]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0
    # The VM drivers' observability events were written by the events pipeline.
    with psycopg2.connect(actions_env["TRELVON_DATABASE_URL"]) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM observability.observability_events")
        assert cur.fetchone()[0] > 0


DOUBLES = """
def main(n):
    return e2e_actions.double(x=n)
"""

# Lock lifetimes the settings accept, past what the system takes as a keepalive's idle time
# (32,767 s, half of the pins' lapse window) up to the largest: the node starts and runs an
# action under them, its pool's keepalive kept within what the system takes.
LONG_LOCK_LIFETIMES = [("66,000,000 ms", "66000000"), ("1 day, the largest", "86400000")]


@pytest.mark.parametrize("ttl_ms", [v for _, v in LONG_LOCK_LIFETIMES],
                         ids=[n for n, _ in LONG_LOCK_LIFETIMES])
def test_the_longest_lock_lifetimes_start_and_run_an_action(start_node, client, actions_env,
                                                            ttl_ms):
    node = start_node(dict(actions_env, TRELVON_LOCK_TTL_MS=ttl_ms,
                           TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS=ttl_ms)).ready()
    _, instance = client.register_workflow(program_from_source(DOUBLES), "main", "v1", {"n": 4})
    assert client.wait_for_instance(instance, timeout=60) == 8
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


DAY_MS = 86_400_000
# Every duration of the node at the largest it takes (beside day-long lifetimes, the request
# locks' heartbeat at the largest, the pins' heartbeat and margin together at the largest), and
# every one at 1 (the lifetimes long enough to hold the heartbeats and margin of 1 ms, the
# statement time-outs at their smallest, 1000 ms, the worker attach time-out at its default: no
# worker process attaches within 1 ms, and the start then fails saying so).
EVERY_DURATION = {
    "the largest": {
        "TRELVON_LOCK_TTL_MS": DAY_MS, "TRELVON_LOCK_HEARTBEAT_MS": DAY_MS - 1001,
        "TRELVON_PINNING_FENCING_MARGIN_MS": 1000,
        "TRELVON_WORKLOAD_POLL_INTERVAL_NS": 1_000_000_000,
        "TRELVON_SNAPSHOT_BATCH_DELAY_MS": 1000,
        "TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_DELAY_MS": 1000,
        "TRELVON_WORKFLOW_COMPLETION_BATCH_DELAY_MS": 1000,
        "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_DELAY_MS": 1000,
        "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": DAY_MS,
        "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS": DAY_MS - 1,
        "TRELVON_SLEEP_POLL_INTERVAL_MS": 60_000, "TRELVON_SLEEP_PARK_THRESHOLD_MS": DAY_MS,
        "TRELVON_SCHEDULER_POLL_INTERVAL_MS": 60_000,
        "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS": 2_147_483_647,
        "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS": 2_147_483_647,
        "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS": 3_600_000,
        "TRELVON_OBSERVABILITY_EVENTS_RETENTION_MS": 365 * DAY_MS,
        "TRELVON_OBSERVABILITY_EVENTS_RETENTION_SWEEP_INTERVAL_MS": 3_600_000,
        "TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS": 3_600_000,
        "TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS": 3_600_000,
        "TRELVON_ESSENTIAL_METRICS_RETENTION_MS": 365 * DAY_MS,
        "TRELVON_ESSENTIAL_METRICS_RETENTION_SWEEP_INTERVAL_MS": 3_600_000,
        "TRELVON_VM_RETENTION_MS": DAY_MS, "TRELVON_VM_SWEEP_INTERVAL_MS": 3_600_000,
        "TRELVON_EXECUTABLE_RETENTION_MS": DAY_MS,
        "TRELVON_EXECUTABLE_SWEEP_INTERVAL_MS": 3_600_000,
        "TRELVON_WORKER_ATTACH_TIMEOUT_MS": DAY_MS, "TRELVON_SHUTDOWN_GRACE_MS": DAY_MS,
    },
}
EVERY_DURATION["1"] = {
    k: (1000 if "STATEMENT_TIMEOUT" in k else 2000 if k.endswith("LOCK_TTL_MS") else 1)
    for k in EVERY_DURATION["the largest"] if k != "TRELVON_WORKER_ATTACH_TIMEOUT_MS"}
EVERY_DURATION["1"]["TRELVON_PINNING_FENCING_MARGIN_MS"] = 1
# Every count at the largest it takes (the worker count aside: each is a process), and at 1.
COUNTS_64 = ["TRELVON_CONCURRENT_PER_WORKER", "TRELVON_MAX_ACTION_LIFECYCLE",
             "TRELVON_MAX_CONCURRENT_INSTANCES", "TRELVON_SNAPSHOT_BATCH_MAX",
             "TRELVON_ACTION_EFFECT_RECONCILER_REQUEST_BATCH_MAX",
             "TRELVON_WORKFLOW_COMPLETION_BATCH_MAX",
             "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_BATCH_MAX", "TRELVON_SCHEDULER_BATCH_MAX",
             "TRELVON_MAX_DRAINING_WORKERS", "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH",
             "TRELVON_ESSENTIAL_METRICS_SINK_MAX_BATCH", "TRELVON_VM_MAX_STRING_BYTES",
             "TRELVON_VM_MAX_COLLECTION_ENTRIES", "TRELVON_VM_MAX_STATE_BYTES",
             "TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS", "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS"]
COUNTS_32 = ["TRELVON_DATABASE_MAX_CONNECTIONS", "TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS",
             "TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS"]
# The sinks' rings: at most 1024 buffers and 64 flushers (at least 2 buffers, 1 flusher).
SINK_RINGS = {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS": (1024, 2),
              "TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS": (64, 1),
              "TRELVON_ESSENTIAL_METRICS_SINK_BUFFERS": (1024, 2),
              "TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS": (64, 1)}
EVERY_DURATION["every count at the largest"] = dict(
    {k: 2**64 - 1 for k in COUNTS_64}, **{k: 2**32 - 1 for k in COUNTS_32},
    **{k: largest for k, (largest, _) in SINK_RINGS.items()})
# At 1 the run's own bounds would end the run: they are left at their defaults.
EVERY_DURATION["every count at 1"] = dict(
    {k: 1 for k in COUNTS_64 + COUNTS_32 if not k.startswith("TRELVON_VM_")},
    **{k: smallest for k, (_, smallest) in SINK_RINGS.items()})


@pytest.mark.parametrize("durations", list(EVERY_DURATION.values()), ids=list(EVERY_DURATION))
def test_every_setting_at_its_bound_starts_and_runs_an_action(start_node, client, actions_env,
                                                               durations):
    env = dict(actions_env, **{k: str(v) for k, v in durations.items()})
    if env.get("TRELVON_MAX_CONCURRENT_INSTANCES") == str(2**64 - 1):
        # More instances than any machine has threads for: refused, naming the largest this
        # machine's task limits take, with which the node starts.
        refused = start_node(env)
        assert refused.wait() == 1
        largest = re.search(r"^Error: TRELVON_MAX_CONCURRENT_INSTANCES is 18446744073709551615: "
                            r"more instances than .* the largest it takes at this limit is "
                            r"(\d+) ", refused.stderr, re.M)
        assert largest and int(largest.group(1)) > 0, refused.stderr
        env["TRELVON_MAX_CONCURRENT_INSTANCES"] = largest.group(1)
    node = start_node(env).ready()
    _, instance = client.register_workflow(program_from_source(DOUBLES), "main", "v1", {"n": 4})
    assert client.wait_for_instance(instance, timeout=60) == 8
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr


ENVIRONMENT = """
def main(names):
    return e2e_actions.environment(names=names)
"""

# Variables that name or reach the node's database: none is seen by an action.
DATABASE_VARIABLES = ["TRELVON_DATABASE_URL", "TRELVON_OBSERVABILITY_DATABASE_URL",
                      "TRELVON_OBSERVABILITY_READ_DATABASE_URL",
                      "TRELVON_DATABASE_MAX_CONNECTIONS", "PGPASSWORD", "PGUSER", "PGPASSFILE",
                      "PGSERVICEFILE", "PGHOST", "PGAPPNAME", "PGSSLMODE"]


def test_no_database_setting_reaches_an_action(start_node, client, actions_env):
    # The node connects through them (the password from PGPASSWORD or the password file); its
    # workers get none of them, while the node's other variables still reach them.
    url = urllib.parse.urlsplit(actions_env["TRELVON_DATABASE_URL"])
    password = ""
    if "PGPASSFILE" in os.environ:
        with open(os.environ["PGPASSFILE"]) as f:
            password = f.readline().rstrip("\n").rsplit(":", 1)[-1]
    env = dict(actions_env, PGPASSWORD=password or "unused", PGUSER=url.username or "trelvon",
               PGSERVICEFILE="/nonexistent/pg_service.conf", PGHOST=url.hostname,
               PGAPPNAME="node-under-test", PGSSLMODE="prefer",
               TRELVON_OBSERVABILITY_DATABASE_URL=actions_env["TRELVON_DATABASE_URL"],
               TRELVON_DATABASE_MAX_CONNECTIONS="8", E2E_NODE_VARIABLE="kept")
    node = start_node(env).ready()
    _, instance = client.register_workflow(program_from_source(ENVIRONMENT), "main", "v1",
                                           {"names": DATABASE_VARIABLES + ["E2E_NODE_VARIABLE"]})
    assert client.wait_for_instance(instance, timeout=60) == ["E2E_NODE_VARIABLE"]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0


SPREAD = """
def main(n):
    r = [e2e_actions.echo(x=i) for i in range(n)]
    return r
"""

PASS_THROUGH = """
def main(n):
    b = e2e_actions.blob(n=n)
    return e2e_actions.size(x=b)
"""


def test_fan_out_of_thousands_of_actions_ends_in_seconds(start_node, client, actions_env):
    # Its calls are recorded in batches and its snapshot, which grows with the fan-out, is not
    # rewritten for each call or result.
    node = start_node(dict(actions_env, TRELVON_WORKER_COUNT="2")).ready()
    _, instance = client.register_workflow(program_from_source(SPREAD), "main", "v1", {"n": 2000})
    assert client.wait_for_instance(instance, timeout=10) == list(range(2000))
    node.signal(signal.SIGTERM)
    assert node.wait() == 0


def test_large_result_passes_to_the_next_action_without_a_statement_given_up(
        start_node, client, actions_env):
    # 20 MiB, under the message limit: its completion, the snapshot holding it twice (the
    # variable and the settled call), the next call's request and the outcome are each stored
    # within the statement limit of the default lock lifetime, the first time.
    env = {k: v for k, v in actions_env.items() if k not in FAST_TAKEOVER}
    node = start_node(env).ready()
    _, instance = client.register_workflow(program_from_source(PASS_THROUGH), "main", "v1",
                                           {"n": 20 * 1024 * 1024})
    assert client.wait_for_instance(instance, timeout=60) == 20 * 1024 * 1024
    node.signal(signal.SIGTERM)
    assert node.wait() == 0
    for given_up in ["statement not answered in time", "vm driver failed", "batch failed"]:
        assert given_up not in node.log()


NEIGHBOUR = """
def main(n):
    return e2e_actions.slow(x=n, seconds=4)
"""
# The result, 30 MB of text, is over the 26214400-byte message limit: the worker answers it as
# the call's error, which the workflow catches.
OVERSIZED_RESULT = """
def main(n):
    try:
        b = e2e_actions.blob(n=n)
    except ResultEncodingError:
        b = "too large"
    return b
"""


def test_an_action_result_over_the_message_limit_fails_alone_beside_running_neighbours(
        start_node, client, actions_env):
    # One worker serves all four: the oversized result fails its own call, the three actions
    # running beside it in the same worker end right, and the worker is not replaced.
    node = start_node(dict(actions_env, TRELVON_WORKER_COUNT="1")).ready()
    neighbours = [client.register_workflow(program_from_source(NEIGHBOUR), "main", "v1",
                                           {"n": i})[1] for i in range(3)]
    _, oversized = client.register_workflow(program_from_source(OVERSIZED_RESULT), "main", "v2",
                                            {"n": 30_000_000})
    assert client.wait_for_instance(oversized, timeout=60) == "too large"
    assert [client.wait_for_instance(i, timeout=60) for i in neighbours] == [0, 1, 2]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0
    assert "worker ended unexpectedly" not in node.log()
    assert "ActionExecutionLost" not in node.log()


GUARDED = """
def main(n):
    try:
        x = e2e_actions.locked()
    except TypeError:
        x = "not encodable"
    try:
        y = subprocess.getoutput(cmd="id")
    except ActionNotFoundError:
        y = "refused"
    z = e2e_actions.add(a=n, b=1)
    return [x, y, z]
"""


def test_only_user_actions_run_and_every_result_is_answered(start_node, client, actions_env):
    # A worker slot per action: the unencodable result must free it for the next action.
    node = start_node(dict(actions_env, TRELVON_WORKER_COUNT="1",
                           TRELVON_CONCURRENT_PER_WORKER="1")).ready()
    _, instance = client.register_workflow(program_from_source(GUARDED), "main", "v1", {"n": 4})
    assert client.wait_for_instance(instance, timeout=120) == ["not encodable", "refused", 5]
    node.signal(signal.SIGTERM)
    assert node.wait() == 0
    assert "cannot pickle '_thread.lock' object" in node.stderr


def action_rows(database_url):
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM action_call_requests")
        return cur.fetchone()[0]


@pytest.mark.parametrize("how", ["kill", "term"])
def test_second_node_finishes_the_instances_of_a_stopped_one(start_node, client, actions_env,
                                                             database_url, how):
    first = start_node(actions_env).ready()
    program = program_from_source(SLOW)
    instances = [client.register_workflow(program, "slow", "v1", {"n": n})[1] for n in range(5)]
    # Every instance has its first action in flight.
    wait_until(lambda: action_rows(database_url) >= 5)
    if how == "kill":
        first.process.kill()
        first.wait()
    else:
        started = time.monotonic()
        first.signal(signal.SIGTERM)
        assert first.wait(timeout=60) == 0
        assert time.monotonic() - started < 60
        assert "INFO trelvon_fn_main_lifecycle: shutdown complete" in first.log()
    second = start_node(actions_env).ready()
    for n, instance in enumerate(instances):
        assert client.wait_for_instance(instance, timeout=120) == n
    second.signal(signal.SIGTERM)
    assert second.wait() == 0


# ---- snapshots this build cannot read

# A snapshot of a later format, written by hand: an array led by its version (3) and of one more
# field than the second format's six.
FORMAT_4_SNAPSHOT = bytes([0x97, 0x04, 0x90, 0x00, 0x80, 0x92, 0x00, 0x80, 0x00, 0xa5]) + b"later"
# How long the node is watched at least, from its first try. Left alone, each failed revival
# would be retried at once (50-200 times a second before); with the back-off (1 s, doubling) an
# instance is tried at most 4 times in this window and named once.
UNREADABLE_WINDOW = 10
NAMED = "leaving the instance for a node that reads it"
AGAIN = "snapshot still unreadable"
LOGGED_AT = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)Z")


def logged_at(line):
    """The instant the node logged `line`, in seconds (its own clock)."""
    m = LOGGED_AT.match(line)
    assert m, line
    return datetime.datetime.fromisoformat(m.group(1)).replace(
        tzinfo=datetime.timezone.utc).timestamp()


def watch_from_first_try(node, window, pattern=NAMED):
    """The node's lines logged within `window` seconds of its first try of an unreadable
    instance (its first line matching `pattern`), by its own timestamps, and that first try's
    instant. The node's clock is the system's, so the watch ends once the system clock is past
    the window; a line logged by then but read later is still counted, one logged after is not."""
    first = logged_at(node.wait_for_line(pattern))
    end = first + window
    while time.time() < end:
        time.sleep(min(1.0, end - time.time()))
    # What was logged before the end reaches the test within moments, even at load.
    time.sleep(2)
    lines = [line for line in node.lines if LOGGED_AT.match(line) and logged_at(line) <= end]
    return lines, first


def retries_bound(span):
    """The most retries of one instance within `span` seconds of its first try: the k-th comes
    1 + 2 + ... + 2^(k-1) = 2^k - 1 s after it at the earliest."""
    return int(math.log2(span + 1))


def test_a_snapshot_this_build_cannot_read_is_left_for_another_node(start_node, database_url,
                                                                     client):
    program = program_from_source(ADD)
    _, newer = client.register_workflow(program, "add", "v1", {"a": 1, "b": 2})
    _, chunked = client.register_workflow(program, "add", "v1", {"a": 1, "b": 2})
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        cur.execute("UPDATE vm_runtime_snapshots SET snapshot = %s WHERE vm_id = %s",
                    (FORMAT_4_SNAPSHOT, newer))
        # Stored as one chunk that is nowhere to be found.
        cur.execute("UPDATE vm_runtime_snapshots SET chunks = %s WHERE vm_id = %s",
                    (b"\x07" * 32, chunked))
    node = start_node(node_env(database_url, TRELVON_LOG="debug")).ready()
    # The node serves other work meanwhile.
    _, normal = client.register_workflow(program, "add", "v1", {"a": 3, "b": 4})
    assert client.wait_for_instance(normal, timeout=60) == 7
    # Timed from the node's own first try, whenever that came (under load, seconds before the
    # test sees it ready), to the last line it logged.
    lines, first = watch_from_first_try(node, UNREADABLE_WINDOW)
    named = [line for line in lines if NAMED in line]
    assert len(named) == 2, named
    assert any("snapshot format 4 written by a newer build; leaving the instance for a node "
               "that reads it" in line for line in named), named
    assert any(f"snapshot chunks of {chunked}" in line for line in named), named
    assert [line for line in lines if "failed to revive" in line] == []
    again = [line for line in lines if AGAIN in line]
    assert all(logged_at(line) >= first for line in again), again
    assert len(again) <= 2 * retries_bound(UNREADABLE_WINDOW), again
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        # Neither instance has an outcome; both are still there for a node that reads them.
        cur.execute("SELECT count(*) FROM vm_execution_results WHERE vm_id IN (%s, %s)",
                    (newer, chunked))
        assert cur.fetchone() == (0,)
        cur.execute("SELECT count(*) FROM runnable_workloads WHERE workload_id IN (%s, %s)",
                    (newer, chunked))
        assert cur.fetchone() == (2,)


# More than the 1,024 instances the build before could keep away from its claims: however many
# there are, each is tried about once per back-off period and named once, and the node says how
# many it leaves to others.
MANY_UNREADABLE = 1100
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def test_unreadable_instances_past_a_thousand_are_each_paced_and_named_once(
        start_node, database_url, client):
    _, template = client.register_workflow(program_from_source(ADD), "add", "v1", {"a": 1, "b": 2})
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        cur.execute("UPDATE vm_runtime_snapshots SET snapshot = %s WHERE vm_id = %s",
                    (FORMAT_4_SNAPSHOT, template))
        cur.execute(
            "WITH copies AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
            "SELECT gen_random_uuid(), executable_id, snapshot FROM vm_runtime_snapshots, "
            "generate_series(2, %s) WHERE vm_id = %s RETURNING vm_id) "
            "INSERT INTO runnable_workloads (workload_id) SELECT vm_id FROM copies",
            (MANY_UNREADABLE, template))
    node = start_node(node_env(database_url, TRELVON_LOG="debug")).ready()
    lines, first = watch_from_first_try(node, UNREADABLE_WINDOW)
    end = first + UNREADABLE_WINDOW
    tries = {}
    for line in lines:
        if NAMED in line or AGAIN in line:
            instance = UUID.search(line)
            assert instance, line
            tries.setdefault(instance.group(0), []).append((logged_at(line), NAMED in line))
    # Each instance: its first try names it, no later one does, and its retries come no faster
    # than the back-off allows from its first try on.
    for instance, its in tries.items():
        assert its[0][1] and not any(named for _, named in its[1:]), (instance, its)
        assert len(its) - 1 <= retries_bound(end - its[0][0]), (instance, its)
    # Every instance was tried (and named) once by the end, whatever the load.
    wait_until(lambda: sum(NAMED in line for line in node.lines) >= MANY_UNREADABLE, timeout=60)
    named = [UUID.search(line).group(0) for line in node.lines if NAMED in line]
    assert len(named) == len(set(named)) == MANY_UNREADABLE
    told = [line for line in lines
            if "leaving instances whose snapshot this build cannot read to other nodes" in line]
    assert len(told) == 1, told
    count = int(re.search(r"instances=(\d+)", told[0]).group(1))
    assert 1 <= count <= MANY_UNREADABLE, told
    with psycopg2.connect(database_url) as db, db.cursor() as cur:
        cur.execute("SELECT count(*) FROM vm_execution_results")
        assert cur.fetchone() == (0,)
        cur.execute("SELECT count(*) FROM runnable_workloads")
        assert cur.fetchone() == (MANY_UNREADABLE,)
