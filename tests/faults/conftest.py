"""Fixtures of the fault suite: the real programs of this build, a worker action log per test, a
PostgreSQL cluster of the test's own that it may stop and start, and the summary lines."""
import os
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from bridge_process import Bridge  # noqa: E402
from fault_kit import ROOT, node_env  # noqa: E402
from node_process import Node  # noqa: E402
from trelvon.client import Client  # noqa: E402

_summaries = []


@pytest.fixture
def report():
    """Prints a case's summary line and keeps it for the end of the run."""

    def line(text):
        print(text)
        _summaries.append(text)

    return line


def pytest_terminal_summary(terminalreporter):
    if _summaries:
        terminalreporter.section("fault cases")
        for text in _summaries:
            terminalreporter.write_line(text)


@pytest.fixture
def action_log(tmp_path):
    path = tmp_path / "actions"
    path.mkdir()
    return path


class Programs:
    """Nodes and a bridge on one database, every one stopped at the end."""

    def __init__(self, build_dir, log_dir):
        self.build_dir = build_dir
        self.log_dir = log_dir
        self.started = []

    def node(self, database_url, tag, **env):
        node = Node(self.build_dir, node_env(self.build_dir, database_url, self.log_dir, tag,
                                             **env))
        node.tag = tag
        self.started.append(node)
        return node

    def bridge(self, database_url):
        bridge = Bridge(self.build_dir, {"TRELVON_DATABASE_URL": database_url})
        self.started.append(bridge)
        bridge.serving()
        bridge.client = Client(bridge.address, channel=bridge.channel)
        return bridge

    def stop_all(self):
        for n, program in enumerate(reversed(self.started)):
            try:
                program.stop()
            except Exception:  # noqa: BLE001 - the others are stopped all the same
                program.process.kill()
            # Kept beside the action log for a failure's diagnosis.
            name = getattr(program, "tag", "bridge")
            (self.log_dir.parent / f"{n}-{name}.log").write_text(program.log() + "\n" +
                                                                 program.stderr)


@pytest.fixture
def programs(build_dir, action_log):
    p = Programs(build_dir, action_log)
    yield p
    p.stop_all()


class Cluster:
    """A throwaway PostgreSQL cluster of this test (scripts/lib/pg.sh), migrated, on one port
    that stays the same across stops and starts."""

    def __init__(self, build_dir):
        self.dir = tempfile.mkdtemp(prefix="trelvon-faults-pg.")
        self.port = self._sh('pg_init "$1" trust >&2 && pg_start "$1" fsync=off '
                             'synchronous_commit=off max_connections=200 && '
                             'pg_create_db "$1" trelvon >&2').strip()
        self.url = f"postgresql://trelvon@127.0.0.1:{self.port}/trelvon"
        subprocess.run([os.path.join(build_dir, "bin", "trelvon-test-template"), self.url],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)

    def _sh(self, script, *args):
        return subprocess.run(
            ["bash", "-c", f'source "{ROOT}/scripts/lib/pg.sh" && {script}', "pg", self.dir,
             *args], check=True, stdout=subprocess.PIPE, text=True, timeout=180).stdout

    def stop(self, mode="fast"):
        """Stops the server at once: fast (sessions are ended, a checkpoint written) or
        immediate (as a crash: the next start recovers from the log)."""
        if mode == "fast":
            self._sh('pg_stop "$1"')
        else:
            self._sh(f'pg_as_user "$PG_BIN/pg_ctl" -D "$1/data" -m {mode} -w stop >/dev/null')

    def start(self):
        self._sh('pg_as_user "$PG_BIN/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 '
                 '-o "-p $2 -k $(pg_shell_quote "$1/sock") -c listen_addresses=127.0.0.1 '
                 '-c fsync=off -c synchronous_commit=off -c max_connections=200" start >/dev/null',
                 self.port)

    def restart(self, mode="fast"):
        """`pg_ctl restart` (fast: every session is ended; immediate: as a crash, the start
        recovers from the log), on the same port."""
        self._sh(f'pg_as_user "$PG_BIN/pg_ctl" -D "$1/data" -l "$1/server.log" -m {mode} -w '
                 '-t 60 restart >/dev/null')

    def remove(self):
        self._sh('pg_stop "$1"; rm -rf "$1"')


@pytest.fixture
def own_cluster(build_dir):
    cluster = Cluster(build_dir)
    yield cluster
    cluster.remove()
