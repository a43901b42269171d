"""Black-box checks of the two programs' start: log line shape, filter notice, colour."""
import os
import re
import subprocess

import psycopg2
import pytest

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO trelvon_(node|bridge): .+$")


def run(build_dir, program, **env):
    full_env = {"PATH": os.environ["PATH"], "NO_COLOR": "1"}
    full_env.update(env)
    return subprocess.run(
        [os.path.join(build_dir, "bin", program)],
        env=full_env, capture_output=True, text=True, timeout=60)


# trelvon-bridge serves until it is stopped: its lines are checked in test_bridge.py.
@pytest.mark.parametrize("program", ["trelvon-node"])
def test_program_logs_plain_lines(build_dir, program):
    result = run(build_dir, program)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines, "no log output"
    for line in lines:
        assert LINE.match(line), line
    assert result.stderr == ""


@pytest.mark.parametrize("program", ["trelvon-node"])
def test_bad_log_filter_prints_notice_and_keeps_info(build_dir, program):
    result = run(build_dir, program, TRELVON_LOG="   ")
    assert result.stderr.startswith("Ignoring `TRELVON_LOG`: error reading TRELVON_LOG env var: ")
    assert result.stderr.count("\n") == 1
    assert " INFO " in result.stdout


def test_colour_unless_no_color(build_dir):
    env = {"PATH": os.environ["PATH"], "NO_COLOR": ""}
    result = subprocess.run([os.path.join(build_dir, "bin", "trelvon-node")], env=env,
                            capture_output=True, text=True, timeout=60)
    assert "\x1b[" in result.stdout


def test_database_fixture_gives_a_fresh_clone_of_the_template(database_url):
    """Each test gets a database of its own, cloned from the migrated template."""
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT current_database(), to_regclass('vm_runtime_snapshots') IS NOT NULL,"
                    " (SELECT count(*) FROM vm_runtime_snapshots)")
        name, migrated, rows = cur.fetchone()
    assert name.startswith("t_") and name != os.environ["TRELVON_TEST_PG_TEMPLATE"]
    assert migrated
    assert rows == 0
