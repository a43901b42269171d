#!/usr/bin/python3
"""Starts a node whose migrations are pending beside running writers, as an upgrade does, and
measures what the migrations cost them.

    TRELVON_TEST_PG_URL=postgresql://trelvon@127.0.0.1:PORT TRELVON_TEST_PG_TEMPLATE=... \\
      bench/upgrade/migrations_beside_writers.py BUILD_DIR [--runs 10] [--hold 5]

Each run: a database from the template, migrated whole by BUILD_DIR's node once; then the four
latest migrations undone (engine 28 and 29, observability 8 and 9) as on a database of the
build before them; then, while writer threads insert events (whose triggers write the instance
table) and outcomes continuously and a reader holds the instance table for `--hold` seconds (a
dump, a report), the node of BUILD_DIR is started. Prints per run whether it started (or its
exit status and last error line), the longest wait of one writer statement and the writer
statements that failed; then the totals. Needs psycopg2.
"""
import argparse
import os
import queue
import secrets
import subprocess
import sys
import threading
import time
import uuid

import psycopg2

UNDO = """
DROP TRIGGER observability_events_absorb_workflow_into_vm_instances
    ON observability.observability_events;
DROP FUNCTION observability.observability_vm_instances_absorb_workflow();
ALTER TABLE observability.observability_vm_instances
    DROP COLUMN workflow_name, DROP COLUMN workflow_version, RESET (fillfactor);
DELETE FROM observability._schema_migrations WHERE version IN (8, 9);
DROP TRIGGER action_call_requests_remove_on_outcome ON vm_execution_results;
DROP FUNCTION action_call_requests_remove_on_outcome();
ALTER TABLE vm_runtime_snapshots RESET (fillfactor);
DELETE FROM _schema_migrations WHERE version IN (28, 29);
"""

EVENTS = """
INSERT INTO observability.observability_events (node_id, node_sequence, at, kind, payload)
SELECT %s, %s + i, now(), 'vm_driver.vm_started',
       jsonb_build_object('vm_id', gen_random_uuid(), 'run_sequence', 0)
FROM generate_series(0, 19) AS i
"""

OUTCOMES = """
WITH ids AS (SELECT gen_random_uuid() AS id FROM generate_series(1, 10)),
snapshots AS (
    INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot)
    SELECT id, id, '\\x00' FROM ids
)
INSERT INTO vm_execution_results (vm_id, result) SELECT id, '\\x01' FROM ids
"""

READY = "workload manager starting"


def url_of(base, name):
    return base.rstrip("/") + "/" + name


def admin(base, statement):
    conn = psycopg2.connect(url_of(base, "postgres"))
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
    finally:
        conn.close()


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def start_node(build, url):
    env = dict(os.environ, TRELVON_DATABASE_URL=url, TRELVON_WORKER_COUNT="1",
               TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0", METRICS_ADDR="127.0.0.1:0",
               NO_COLOR="1", PATH=os.path.join(build, "bin") + os.pathsep + os.environ["PATH"],
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                           os.path.join(build, "lib", "proto", "python")]))
    node = subprocess.Popen([os.path.join(build, "bin", "trelvon-node")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    node.lines = queue.Queue()

    def read():
        for line in node.stdout:
            node.lines.put(line.rstrip())
        node.lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return node


def until_ready_or_end(node, timeout):
    """(started, the lines read)."""
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            line = node.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        lines.append(line)
        if READY in line:
            return True, lines
    return False, lines


def stop(node):
    if node.poll() is None:
        node.terminate()
    try:
        node.wait(timeout=60)
    except subprocess.TimeoutExpired:
        node.kill()
        node.wait()


class Writer(threading.Thread):
    def __init__(self, url, statement, params):
        super().__init__(daemon=True)
        self.conn = psycopg2.connect(url)
        self.conn.autocommit = True
        self.statement, self.params = statement, params
        self.longest, self.failed, self.count = 0.0, 0, 0
        self.stopping = threading.Event()

    def run(self):
        sequence = 0
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                with self.conn.cursor() as cur:
                    cur.execute(self.statement, self.params(sequence))
            except psycopg2.Error:
                self.failed += 1
            self.longest = max(self.longest, time.monotonic() - start)
            self.count += 1
            sequence += 20


def one_run(build, base, template, hold):
    name = "u_" + secrets.token_hex(6)
    admin(base, f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    url = url_of(base, name)
    try:
        node = start_node(build, url)
        started, lines = until_ready_or_end(node, 120)
        stop(node)
        if not started:
            return None, lines
        conn = psycopg2.connect(url)
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(UNDO)
        node_id = str(uuid.uuid4())
        writers = [Writer(url, EVENTS, lambda s: (node_id, s)),
                   Writer(url, OUTCOMES, lambda s: None)]
        for w in writers:
            w.start()
        time.sleep(1)
        reader = psycopg2.connect(url)
        with reader.cursor() as cur:
            cur.execute("SELECT count(*) FROM observability.observability_vm_instances")
        releaser = threading.Timer(hold, reader.rollback)
        releaser.start()
        node = start_node(build, url)
        started, lines = until_ready_or_end(node, 120)
        time.sleep(1)
        for w in writers:
            w.stopping.set()
        for w in writers:
            w.join()
        releaser.join()
        stop(node)
        reader.close()
        conn.close()
        return (started, max(w.longest for w in writers), sum(w.failed for w in writers),
                sum(w.count for w in writers)), lines
    finally:
        admin(base, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--hold", type=float, default=5.0)
    args = parser.parse_args()
    base = os.environ["TRELVON_TEST_PG_URL"]
    template = os.environ["TRELVON_TEST_PG_TEMPLATE"]
    failed_starts, longest = 0, 0.0
    for run in range(1, args.runs + 1):
        result, lines = one_run(args.build, base, template, args.hold)
        if result is None:
            print(f"run {run}: the first start failed: {lines[-1:]}")
            return 1
        started, wait, failed, count = result
        errors = [l for l in lines if "Error" in l or "ERROR" in l]
        failed_starts += 0 if started else 1
        longest = max(longest, wait)
        print(f"run {run}: {'started' if started else 'FAILED ' + str(errors[-1:])}, "
              f"longest writer wait {wait * 1000:.0f} ms, writer statements {count}, "
              f"failed {failed}", flush=True)
    print(f"failed starts {failed_starts} of {args.runs}; longest writer wait "
          f"{longest * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
