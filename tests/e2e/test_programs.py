"""Black-box checks of the two programs' start: log line shape, filter notice, colour."""
import os
import re
import signal

import psycopg2
import pytest

from node_process import Node

# Both programs serve until they are stopped: the bridge's lines are checked in test_bridge.py,
# the node's here, from its start to its stop on SIGTERM.
NODE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  (INFO|WARN|ERROR) [a-z_:-]+: .+$")
# The lines of a multi-line field value (the supervisor's report) follow their event.
REPORT_ENTRY = re.compile(r"^  .+ \((before|after) shutdown\): .+$")


def stopped_node(build_dir, database_url, **env):
    node = Node(build_dir, {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
                            **env}).ready()
    node.signal(signal.SIGTERM)
    assert node.wait() == 0, node.stderr
    return node


def test_node_logs_plain_lines(build_dir, database_url):
    node = stopped_node(build_dir, database_url)
    assert node.lines, "no log output"
    for line in node.lines:
        assert NODE_LINE.match(line) or REPORT_ENTRY.match(line) or line == "", line
    assert "INFO trelvon_node: starting worker infrastructure" in node.log()
    assert node.stderr == ""


def test_bad_log_filter_prints_notice_and_keeps_info(build_dir, database_url):
    node = stopped_node(build_dir, database_url, TRELVON_LOG="   ")
    assert node.stderr.startswith("Ignoring `TRELVON_LOG`: error reading TRELVON_LOG env var: ")
    assert node.stderr.count("\n") == 1
    assert " INFO " in node.log()


def test_colour_unless_no_color(build_dir, database_url):
    node = stopped_node(build_dir, database_url, NO_COLOR="")
    assert "\x1b[" in node.log()


def test_database_fixture_gives_a_fresh_clone_of_the_template(database_url):
    """Each test gets a database of its own, cloned from the migrated template."""
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT current_database(), to_regclass('vm_runtime_snapshots') IS NOT NULL,"
                    " (SELECT count(*) FROM vm_runtime_snapshots)")
        name, migrated, rows = cur.fetchone()
    assert name.startswith("t_") and name != os.environ["TRELVON_TEST_PG_TEMPLATE"]
    assert migrated
    assert rows == 0
