"""Drives the real trelvon-bridge and trelvon-node with their action workers against a
PostgreSQL cluster (see run.sh) and prints one JSON line per run.

Every run gets a database of its own, a bridge and a node started for it and stopped after it.
Runs:
  throughput-batch   N instances started by one RegisterWorkflowBatch call
  throughput-single  N instances started by RegisterWorkflow calls, `--concurrency` in flight
  latency            one instance at a time, started by RegisterWorkflow and awaited with
                     WaitForInstance before the next one starts
  idle               a node and a bridge without work: the database queries they make per second
Start-to-outcome times come from the database's own timestamps: the instance's snapshot row is
written by the registering transaction and its result row by the completing one (both take the
transaction's start time, NOW()).
"""
import argparse
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import psycopg2

import wal_breakdown
from trelvon.client import Client, program_from_source

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

THREE_STEPS = """
def three_steps(x):
    a = e2e_actions.step(x=x)
    b = e2e_actions.step(x=a)
    c = e2e_actions.step(x=b)
    return c
"""

# An action, a durable sleep and the worker's clock when the next action runs: that clock less
# the sleep's wake instant (as recorded in sleep_requests) is how late the instance woke, the
# resumed VM's action dispatch included.
SLEEPER = """
def sleeper(x, seconds):
    a = e2e_actions.step(x=x)
    sleep(seconds)
    return e2e_actions.clock(x=a)
"""

OBSERVER = "bench_observer"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Failed(Exception):
    pass


# ---- processes and their CPU time


def proc_stat(pid):
    """(ppid, own seconds, reaped children's seconds) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    ppid = int(rest[1])
    own = (int(rest[11]) + int(rest[12])) / CLOCK_TICKS
    reaped = (int(rest[13]) + int(rest[14])) / CLOCK_TICKS
    return ppid, own, reaped


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st is not None and st[0] == pid:
                out.append(int(name))
    return out


def postgres_cpu(postmaster):
    """Seconds of the server: the postmaster, its live children and every reaped one."""
    st = proc_stat(postmaster)
    total = st[1] + st[2]
    for child in children(postmaster):
        cst = proc_stat(child)
        if cst is not None:
            total += cst[1] + cst[2]
    return total


class Program:
    """A program of this build: its output read and its last lines kept, always stopped."""

    def __init__(self, name, argv, env, ready, log_path=None):
        self.name = name
        self._log = open(log_path, "w") if log_path else None
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.tail = []
        self._ready = re.compile(ready)
        self._match = None
        self._seen = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if self._log is not None:
                self._log.write(line)
            with self._seen:
                self.tail = self.tail[-200:] + [line.rstrip("\n")]
                if self._match is None:
                    self._match = self._ready.search(line)
                    if self._match is not None:
                        self._seen.notify_all()
        if self._log is not None:
            self._log.close()
        with self._seen:
            self._seen.notify_all()

    def wait_ready(self, timeout=120):
        with self._seen:
            self._seen.wait_for(lambda: self._match is not None or self.process.poll() is not None,
                                timeout=timeout)
            if self._match is None:
                raise Failed(f"{self.name} did not start; its log ends:\n" + "\n".join(self.tail))
            return self._match

    def cpu(self):
        st = proc_stat(self.process.pid)
        return st[1] if st else 0.0

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)


# ---- database counters


def connect(url, user=None):
    kw = {"user": user} if user else {}
    conn = psycopg2.connect(url, **kw)
    conn.autocommit = True
    return conn


def rows(conn, sql, *args):
    with conn.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchall()


def counters(admin, dbname):
    """Commits of the run's database and statements run there by anyone but the observer."""
    (commits,), = rows(admin, "SELECT xact_commit FROM pg_stat_database WHERE datname = %s",
                       dbname)
    (statements,), = rows(
        admin,
        "SELECT COALESCE(sum(s.calls), 0) FROM pg_stat_statements s "
        "JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = %s AND s.userid <> (SELECT oid FROM pg_roles WHERE rolname = %s)",
        dbname, OBSERVER)
    return int(commits), int(statements)


STATEMENT_FIGURES = (
    "SELECT s.queryid, sum(s.calls), sum(s.rows), sum(s.total_exec_time), "
    "sum(s.total_plan_time), min(left(regexp_replace(s.query, '\\s+', ' ', 'g'), 110)), "
    "sum(s.shared_blks_hit + s.shared_blks_read) "
    "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
    "WHERE d.datname = %s AND s.userid <> (SELECT oid FROM pg_roles WHERE rolname = %s) "
    "GROUP BY s.queryid")


def top_statements(admin, dbname, before, limit=10, by="ms"):
    """The statements of the run since `before` (from `statement_figures`), each with its calls,
    rows, execution and planning milliseconds (planning is 0 unless
    pg_stat_statements.track_planning is on), sorted by `by` ("ms" or "calls")."""
    out = []
    for q, calls, nrows, ms, plan_ms, text, _ in rows(admin, STATEMENT_FIGURES, dbname,
                                                       OBSERVER):
        b = before.get(q, (0, 0, 0.0, 0.0, 0))
        figures = {"calls": int(calls) - b[0], "rows": int(nrows) - b[1],
                   "ms": round(float(ms) - b[2], 1), "plan_ms": round(float(plan_ms) - b[3], 1),
                   "query": text}
        if figures["calls"] > 0:
            out.append(figures)
    out.sort(key=lambda f: f[by], reverse=True)
    return out[:limit]


def statement_ms(admin, dbname, before):
    """Execution and planning milliseconds of all the run's statements since `before`, and the
    shared blocks they touched (hit or read; unlike the times, a count the machine's load does not
    change)."""
    ms = plan_ms = 0.0
    blocks = 0
    for q, _, _, q_ms, q_plan_ms, _, q_blocks in rows(admin, STATEMENT_FIGURES, dbname, OBSERVER):
        b = before.get(q, (0, 0, 0.0, 0.0, 0))
        ms += float(q_ms) - b[2]
        plan_ms += float(q_plan_ms) - b[3]
        blocks += int(q_blocks) - b[4]
    return {"execution": round(ms), "planning": round(plan_ms), "blocks": blocks}


def statement_figures(admin, dbname):
    """{queryid: (calls, rows, execution ms, planning ms, blocks)} of the run's database now."""
    return {q: (int(calls), int(nrows), float(ms), float(plan_ms), int(blocks))
            for q, calls, nrows, ms, plan_ms, _, blocks in rows(admin, STATEMENT_FIGURES, dbname,
                                                                OBSERVER)}


# The workload claim, as pg_stat_statements shows its text (whitespace folded).
# The claim's text begins one of these ways (before and since it reads rows left by other builds).
CLAIM_PREFIX = ("UPDATE runnable_workloads SET node_id = $2", "WITH left_behind AS MATERIALIZED")


def statement_mean(admin, dbname, before, prefix):
    """Calls and mean execution milliseconds since `before` of the statements whose text starts
    with `prefix` (a string, or a tuple of them)."""
    calls = 0
    ms = 0.0
    blocks = 0
    for q, q_calls, _, q_ms, _, text, q_blocks in rows(admin, STATEMENT_FIGURES, dbname, OBSERVER):
        if text.startswith(prefix):
            b = before.get(q, (0, 0, 0.0, 0.0, 0))
            calls += int(q_calls) - b[0]
            ms += float(q_ms) - b[2]
            blocks += int(q_blocks) - b[4]
    return {"calls": calls, "mean_ms": round(ms / calls, 3) if calls else None,
            "blocks_per_call": round(blocks / calls, 1) if calls else None}


def phase_rates(observer, instances):
    """Outcomes per second while the instances were being registered (first start to the last
    registration) and after it (to the last outcome), and over the last tenth of the outcomes."""
    (registering, draining, during, after, tail_s), = rows(observer, """
        WITH t AS (
            SELECT s.created_at AS started, r.created_at AS ended
            FROM vm_runtime_snapshots s JOIN vm_execution_results r USING (vm_id)
            WHERE s.vm_id = ANY(%s::uuid[])),
        b AS (SELECT min(started) AS first, max(started) AS registered, max(ended) AS last,
                     percentile_disc(0.9) WITHIN GROUP (ORDER BY ended) AS tail FROM t)
        SELECT EXTRACT(EPOCH FROM b.registered - b.first),
               EXTRACT(EPOCH FROM b.last - b.registered),
               count(*) FILTER (WHERE t.ended <= b.registered),
               count(*) FILTER (WHERE t.ended > b.registered),
               EXTRACT(EPOCH FROM b.last - b.tail)
        FROM t, b GROUP BY b.first, b.registered, b.last, b.tail""", list(instances))

    def rate(count, seconds):
        return round(count / float(seconds), 1) if seconds and float(seconds) > 0 else None

    return {"registration_s": round(float(registering), 1),
            "while_registering_per_s": rate(during, registering),
            "after_registration_per_s": rate(after, draining),
            "last_tenth_per_s": rate(len(instances) // 10, tail_s)}


def rss_mb(pid):
    """(resident, peak resident) megabytes of a live process."""
    figures = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    figures[name] = round(int(value.split()[0]) / 1024, 1)
    except OSError:
        return None, None
    return figures.get("VmRSS"), figures.get("VmHWM")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lossy_counters(ports):
    """{batcher: {"flushed": n, "dropped": {reason: n}}} of the lossy batchers (the events
    sink), summed over the nodes' /metrics."""
    out = {}
    for port in ports:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
                text = r.read().decode()
        except OSError as e:
            return {"error": str(e)}
        for line in text.splitlines():
            name, _, value = line.rpartition(" ")
            if not name.startswith("trelvon_lossy_batcher_"):
                continue
            batcher = re.search(r'batcher="([^"]*)"', name)
            entry = out.setdefault(batcher.group(1) if batcher else "", {"flushed": 0,
                                                                         "dropped": {}})
            if name.startswith("trelvon_lossy_batcher_flushed_total"):
                entry["flushed"] += int(float(value))
            elif name.startswith("trelvon_lossy_batcher_dropped_total"):
                reason = re.search(r'reason="([^"]*)"', name)
                key = reason.group(1) if reason else ""
                entry["dropped"][key] = entry["dropped"].get(key, 0) + int(float(value))
    return out


def lossy_delta(before, after):
    """The counters of `after` less those of `before`, with the share of items stored."""
    if "error" in before or "error" in after:
        return after
    out = {}
    for batcher, a in after.items():
        b = before.get(batcher, {"flushed": 0, "dropped": {}})
        flushed = a["flushed"] - b["flushed"]
        dropped = {k: v - b["dropped"].get(k, 0) for k, v in a["dropped"].items()}
        total = flushed + sum(dropped.values())
        out[batcher] = {"flushed": flushed, "dropped": dropped,
                        "stored_share": round(flushed / total, 3) if total else None}
    return out


def wait_no_sessions(admin, dbname, timeout=60):
    """Waits until every session of the run's database has ended (their statistics are then
    flushed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        (n,), = rows(admin, "SELECT count(*) FROM pg_stat_activity WHERE datname = %s", dbname)
        if n == 0:
            return
        time.sleep(0.05)
    raise Failed(f"sessions of {dbname} still open after {timeout} s")


# ---- stored values


def msgpack_decode(data):
    """The value of a MessagePack blob (the subset the engine writes)."""
    pos = 0

    def take(n):
        nonlocal pos
        chunk = data[pos:pos + n]
        if len(chunk) != n:
            raise Failed("truncated stored value")
        pos += n
        return chunk

    def uint(n):
        return int.from_bytes(take(n), "big")

    def value():
        b = take(1)[0]
        if b <= 0x7F:
            return b
        if b >= 0xE0:
            return b - 0x100
        if 0x80 <= b <= 0x8F:
            return mapping(b & 0x0F)
        if 0x90 <= b <= 0x9F:
            return [value() for _ in range(b & 0x0F)]
        if 0xA0 <= b <= 0xBF:
            return take(b & 0x1F).decode()
        simple = {0xC0: None, 0xC2: False, 0xC3: True}
        if b in simple:
            return simple[b]
        if b in (0xCC, 0xCD, 0xCE, 0xCF):
            return uint(1 << (b - 0xCC))
        if b in (0xD0, 0xD1, 0xD2, 0xD3):
            n = 1 << (b - 0xD0)
            return int.from_bytes(take(n), "big", signed=True)
        if b in (0xD9, 0xDA, 0xDB):
            return take(uint(1 << (b - 0xD9))).decode()
        if b in (0xC4, 0xC5, 0xC6):
            return bytes(take(uint(1 << (b - 0xC4))))
        if b in (0xDC, 0xDD):
            return [value() for _ in range(uint(2 << (b - 0xDC)))]
        if b in (0xDE, 0xDF):
            return mapping(uint(2 << (b - 0xDE)))
        raise Failed(f"stored value byte 0x{b:02x} not expected in a result")

    def mapping(n):
        return {_key(value()): value() for _ in range(n)}

    out = value()
    if pos != len(data):
        raise Failed("trailing bytes after a stored value")
    return out


def _key(k):
    return tuple(k) if isinstance(k, list) else k


def stored_int(blob):
    """The integer inside a stored result: the one integer leaf of its tree."""
    leaves = []

    def walk(v):
        if isinstance(v, bool) or v is None:
            return
        if isinstance(v, int):
            leaves.append(v)
        elif isinstance(v, dict):
            for x in v.values():
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    walk(msgpack_decode(bytes(blob)))
    if len(leaves) != 1:
        raise Failed(f"a stored result with {len(leaves)} integers: {bytes(blob).hex()}")
    return leaves[0]


# ---- a run's course, sampled


# The statements a sample follows, by a pattern their text matches (whitespace folded).
FOLLOWED = (("ack", r"^-- Canonical lock order: take every target row lock.*"
                    r"DELETE FROM action_call_completions"),
            ("poll", r"^SELECT c\.vm_id, c\.promise_state_id, c\.effect_number, "
                     r"c\.execution_result FROM"),
            ("record", r"^INSERT INTO action_call_completions"),
            # The trigger that removes a completed call's request, nested in "record".
            ("request_removal", r"FROM action_call_requests r JOIN inserted i"),
            ("claim", "^(" + "|".join(re.escape(p) for p in CLAIM_PREFIX) + ")"))
# The tables whose live and dead rows, pages and automatic vacuums and analyses a sample gives.
TABLES_FOLLOWED = ("action_call_completions", "action_call_requests", "runnable_workloads")
# The tables that grow with the workflows run: bytes on disk (indexes and TOAST included).
TABLES_GROWING = ("vm_runtime_snapshots", "vm_execution_results",
                  "observability.observability_events", "observability.observability_vm_instances")
# The cluster's write-ahead log so far: its position in bytes, records, full-page images,
# checkpoints asked for by WAL volume and by the timer.
WAL_FIGURES = """
    SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint, pg_current_wal_lsn()::text,
           w.wal_records, w.wal_fpi, b.checkpoints_req, b.checkpoints_timed
    FROM pg_stat_wal w, pg_stat_bgwriter b"""


def wal_figures(admin):
    (position, lsn, records, images, requested, timed), = rows(admin, WAL_FIGURES)
    return {"bytes": int(position), "lsn": lsn, "records": int(records), "images": int(images),
            "checkpoints_req": int(requested), "checkpoints_timed": int(timed)}


def table_bytes(conn):
    """{table: bytes on disk} of TABLES_GROWING (those that exist)."""
    return {name: int(size) for name, size in rows(conn, """
        SELECT t, pg_total_relation_size(to_regclass(t))
        FROM unnest(%s::text[]) AS t WHERE to_regclass(t) IS NOT NULL""", list(TABLES_GROWING))}


class CourseSampler:
    """Every `every` seconds of a throughput run, one JSON line to `path`: seconds since the
    run began, outcomes so far and per second since the last sample, the unacknowledged
    completion rows, [live rows, dead rows, pages, autovacuums, autoanalyses] of the tables
    in TABLES_FOLLOWED, the run's active server sessions by what they wait for ("cpu" when
    nothing), the machine's load, the CPU-seconds the node and the server used since the last
    sample, the followed statements' calls, rows and execution milliseconds since the last
    sample, and the three statements with the most server time since the last sample. Its
    queries on the run's database are counted in `queries` (they are the observer's)."""

    def __init__(self, run, every, path, breakdown_at=()):
        self.run = run
        self.every = every
        # Seconds into the run after which the next sample in which a checkpoint began (the
        # page images come in the minutes after it) also breaks its stretch of WAL down by
        # relation and record kind (wal_breakdown.py), one JSON line of its own.
        self.breakdown_at = sorted(breakdown_at)
        self.out = open(path, "a")
        self.conn = connect(run.url, user=OBSERVER)
        self.admin = connect(run.args.server_url)
        self.queries = 0
        # (seconds, outcomes, WAL figures) of every sample, the start's first.
        self.points = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _statements(self):
        got = {}
        for q, calls, nrows, ms, text in rows(self.admin, """
                SELECT s.queryid, sum(s.calls), sum(s.rows), sum(s.total_exec_time),
                       min(regexp_replace(s.query, '\\s+', ' ', 'g'))
                FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
                WHERE d.datname = %s
                  AND s.userid <> (SELECT oid FROM pg_roles WHERE rolname = %s)
                GROUP BY s.queryid""", self.run.dbname, OBSERVER):
            got[q] = (int(calls), int(nrows), float(ms), text)
        return got

    def _sample(self):
        began = time.monotonic()
        last_t, last_outcomes = began, 0
        last_cpu = self.run.cpu()
        last_stmts = self._statements()
        last_wal = wal_figures(self.admin)
        self.points.append((0.0, 0, last_wal))
        while not self.stop.wait(self.every):
            try:
                now = time.monotonic()
                (outcomes,), = rows(self.conn, "SELECT count(*) FROM vm_execution_results")
                outcomes -= self.run.results0
                (unacked,), = rows(self.conn, "SELECT count(*) FROM action_call_completions")
                tables = {name: [int(v) for v in figures] for name, *figures in rows(
                    self.conn, """
                    SELECT t.relname, t.n_live_tup, t.n_dead_tup, c.relpages,
                           t.autovacuum_count, t.autoanalyze_count
                    FROM pg_stat_user_tables t JOIN pg_class c ON c.oid = t.relid
                    WHERE t.relname IN %s""", TABLES_FOLLOWED)}
                self.queries += 3
                waits = {f"{kind}:{event}" if kind else "cpu": int(n)
                         for kind, event, n in rows(self.admin, """
                    SELECT wait_event_type, wait_event, count(*) FROM pg_stat_activity
                    WHERE datname = %s AND state = 'active' AND usename <> %s
                    GROUP BY 1, 2""", self.run.dbname, OBSERVER)}
                cpu = self.run.cpu()
                wal = wal_figures(self.admin)
                sizes = table_bytes(self.conn)
                self.queries += 1
                stmts = self._statements()
                deltas = []
                for q, (calls, nrows, ms, text) in stmts.items():
                    b = last_stmts.get(q, (0, 0, 0.0, text))
                    if calls > b[0]:
                        deltas.append((ms - b[2], calls - b[0], nrows - b[1], text))
                followed = {}
                for name, pattern in FOLLOWED:
                    calls = nrows = 0
                    ms = 0.0
                    for d_ms, d_calls, d_rows, text in deltas:
                        if re.search(pattern, text):
                            calls += d_calls
                            nrows += d_rows
                            ms += d_ms
                    followed[name] = {"calls": calls, "rows": nrows, "ms": round(ms, 1),
                                      "mean_ms": round(ms / calls, 3) if calls else None}
                deltas.sort(reverse=True)
                line = {
                    "t": round(now - began, 1),
                    "outcomes": outcomes,
                    "outcomes_per_s": round((outcomes - last_outcomes) / (now - last_t), 1),
                    "unacked": unacked,
                    "tables": tables,
                    "active_sessions": waits,
                    "load": round(os.getloadavg()[0], 2),
                    "cpu_s": {k: round(cpu[k] - last_cpu[k], 2) for k in ("node", "postgres")},
                    "statements": followed,
                    "top": [{"ms": round(ms), "calls": c, "query": text[:70]}
                            for ms, c, _, text in deltas[:3]],
                    "wal": dict({k: wal[k] - last_wal[k] for k in wal if k != "lsn"},
                                lsn=wal["lsn"],
                                bytes_per_workflow=round((wal["bytes"] - last_wal["bytes"])
                                                         / (outcomes - last_outcomes))
                                if outcomes > last_outcomes else None),
                    "table_bytes": sizes,
                }
                self.out.write(json.dumps(line) + "\n")
                self.out.flush()
                self.points.append((now - began, outcomes, wal))
                checkpointed = (wal["checkpoints_req"] + wal["checkpoints_timed"]
                                > last_wal["checkpoints_req"] + last_wal["checkpoints_timed"])
                if self.breakdown_at and now - began >= self.breakdown_at[0] and checkpointed:
                    self.breakdown_at.pop(0)
                    self._breakdown(now - began, last_wal["lsn"], wal["lsn"])
                last_t, last_outcomes, last_cpu, last_stmts = now, outcomes, cpu, stmts
                last_wal = wal
            except psycopg2.Error as e:  # a sample lost is no failure of the run
                self.out.write(json.dumps({"sample_error": str(e)}) + "\n")

    def _breakdown(self, t, start, end):
        try:
            (data_dir,), = rows(self.admin, "SHOW data_directory")
            line = {"t": round(t, 1), "wal_breakdown": wal_breakdown.breakdown(
                data_dir, start, end, url=self.run.url)}
        except (RuntimeError, OSError, psycopg2.Error) as e:
            line = {"t": round(t, 1), "wal_breakdown_error": str(e)}
        self.out.write(json.dumps(line) + "\n")
        self.out.flush()

    def end(self):
        self.stop.set()
        self.thread.join()
        self.out.close()
        self.conn.close()
        self.admin.close()


def quarters(points, seconds):
    """WAL per workflow in each quarter of the first `seconds` of a run, from the sampler's
    points: for each quarter, between the samples nearest its ends, the workflows ended, their
    rate, and the WAL bytes, records, full-page images and checkpoints per workflow."""
    out = []
    for q in range(4):
        a = min(points, key=lambda p: abs(p[0] - seconds * q / 4))
        b = min(points, key=lambda p: abs(p[0] - seconds * (q + 1) / 4))
        n = b[1] - a[1]
        wa, wb = a[2], b[2]
        out.append({
            "from_s": round(a[0]), "to_s": round(b[0]), "workflows": n,
            "workflows_per_s": round(n / (b[0] - a[0]), 1) if b[0] > a[0] else None,
            "wal_bytes_per_workflow": round((wb["bytes"] - wa["bytes"]) / n) if n else None,
            "wal_records_per_workflow": round((wb["records"] - wa["records"]) / n, 1)
            if n else None,
            "full_page_images_per_workflow": round((wb["images"] - wa["images"]) / n, 2)
            if n else None,
            "checkpoints": {"requested": wb["checkpoints_req"] - wa["checkpoints_req"],
                            "timed": wb["checkpoints_timed"] - wa["checkpoints_timed"]},
        })
    first, last = out[0]["wal_bytes_per_workflow"], out[-1]["wal_bytes_per_workflow"]
    return {"quarters": out,
            "last_to_first": round(last / first, 3) if first and last else None}


# ---- one run


class Run:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.dbname = f"e2e_{name.replace('-', '_')}"
        base = args.server_url.rsplit("/", 1)[0]
        self.admin = connect(args.server_url)
        with self.admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{self.dbname}" WITH (FORCE)')
            cur.execute(f'CREATE DATABASE "{self.dbname}"')
        self.url = f"{base}/{self.dbname}"
        self.programs = []
        self.postmaster = args.postmaster
        self.perf = None
        self.course = None

    def log_path(self, program):
        if not self.args.log_dir:
            return None
        return os.path.join(self.args.log_dir, f"{self.name}.{program}.log")

    def start(self):
        common = {"PATH": os.environ["PATH"], "NO_COLOR": "1", "TRELVON_DATABASE_URL": self.url}
        bridge_env = dict(common, TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0")
        self.bridge = Program("bridge", [os.path.join(self.args.bin, "trelvon-bridge")],
                              bridge_env, r"gRPC server listening .*port=(\d+)",
                              self.log_path("bridge"))
        self.programs.append(self.bridge)
        port = int(self.bridge.wait_ready().group(1))
        node_env = dict(
            common,
            # The node starts the trelvon-worker that sits beside it.
            PATH=self.args.bin + os.pathsep + os.environ["PATH"],
            PYTHONPATH=os.pathsep.join([HERE, os.path.join(ROOT, "python"), self.args.proto]),
            TRELVON_USER_MODULE="e2e_actions",
            TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0",
        )
        node_env.update(self.args.node_env)
        self.nodes = []
        self.metrics_ports = []
        for i in range(self.args.nodes):
            name = "node" if i == 0 else f"node{i + 1}"
            # A port of its own (another run on the machine may hold the default one), known
            # so that the node's counters can be read at the end.
            self.metrics_ports.append(free_port())
            env = dict(node_env, METRICS_ADDR=f"127.0.0.1:{self.metrics_ports[-1]}")
            node = Program(name, [os.path.join(self.args.bin, "trelvon-node")], env,
                           r"workload manager starting", self.log_path(name))
            self.programs.append(node)
            self.nodes.append(node)
        for node in self.nodes:
            node.wait_ready()
        self.node = self.nodes[0]
        self.client = Client(f"127.0.0.1:{port}")
        self.program = program_from_source(THREE_STEPS)
        self.observer = connect(self.url, user=OBSERVER)
        self.observer_queries = 0
        # Warm-up: the executable's row, the pools' connections, the workers' imports.
        _, instance = self.client.register_workflow(self.program, "three_steps", "v1", {"x": 0},
                                                    timeout=60)
        if self.client.wait_for_instance(instance, timeout=60) != 3:
            raise Failed("the warm-up workflow returned a wrong result")

    def cpu(self):
        workers = 0.0
        for node in self.nodes:
            for pid in children(node.process.pid):
                st = proc_stat(pid)
                if st is not None:
                    workers += st[1]
        return {"node": sum(node.cpu() for node in self.nodes), "bridge": self.bridge.cpu(),
                "workers": workers, "postgres": postgres_cpu(self.postmaster)}

    def begin(self):
        self.counters0 = counters(self.admin, self.dbname)
        self.calls0 = statement_figures(self.admin, self.dbname)
        self.cpu0 = self.cpu()
        self.completions_left = None
        self.lossy0 = lossy_counters(self.metrics_ports)
        self.rss = {"before": [rss_mb(n.process.pid)[0] for n in self.nodes]}
        (self.results0,), = rows(self.observer, "SELECT count(*) FROM vm_execution_results")
        self.sizes0 = table_bytes(self.observer)
        self.observer_queries += 2
        if self.args.sample_every > 0 and self.name.startswith("throughput"):
            breakdown_at = ()
            if self.name == "throughput-steady" and self.args.wal_breakdown:
                # From the middle of each quarter of the registrations.
                breakdown_at = [self.args.duration * (2 * q + 1) / 8 for q in range(4)]
            self.course = CourseSampler(self, self.args.sample_every, self.args.sample_file,
                                        breakdown_at)
        self.course_points = None
        if self.args.perf_data and self.name.startswith("throughput"):
            self.perf = subprocess.Popen(
                ["perf", "record", "-q", "-F", "499", "-C", self.args.perf_cpus, "-o",
                 f"{self.args.perf_data}.{self.name}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_results(self, count, timeout):
        deadline = time.monotonic() + timeout
        while True:
            (n,), = rows(self.observer, "SELECT count(*) FROM vm_execution_results")
            self.observer_queries += 1
            if n - self.results0 >= count:
                (self.completions_left,), = rows(self.observer,
                                                 "SELECT count(*) FROM action_call_completions")
                self.observer_queries += 1
                return
            if time.monotonic() > deadline:
                raise Failed(f"{n - self.results0} of {count} outcomes after {timeout} s")
            for node in self.nodes:
                if node.process.poll() is not None:
                    raise Failed(f"{node.name} ended; its log ends:\n" + "\n".join(node.tail))
            time.sleep(0.05)

    def end(self, instances):
        """The run's figures, with the programs stopped so every statistic is flushed."""
        cpu1 = self.cpu()
        if self.course is not None:
            self.course.end()
            self.course_points = self.course.points
            self.observer_queries += self.course.queries
            self.course = None
        if self.perf is not None:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait(timeout=120)
            self.perf = None
        check_results(self.observer, instances)
        timing = rows(self.observer, """
            WITH t AS (
                SELECT s.created_at AS started, r.created_at AS ended
                FROM vm_runtime_snapshots s JOIN vm_execution_results r USING (vm_id)
                WHERE s.vm_id = ANY(%s::uuid[]))
            SELECT count(*),
                   EXTRACT(EPOCH FROM max(ended) - min(started)),
                   percentile_cont(ARRAY[0.5, 0.9, 0.99]) WITHIN GROUP
                       (ORDER BY EXTRACT(EPOCH FROM ended - started))
            FROM t""", list(instances))
        self.observer_queries += 2
        n, span, (p50, p90, p99) = timing[0]
        phases = phase_rates(self.observer, instances)
        self.observer_queries += 1
        self.rss["at_last_outcome"] = [rss_mb(p.process.pid)[0] for p in self.nodes]
        self.rss["peak"] = [rss_mb(p.process.pid)[1] for p in self.nodes]
        idle_from = time.monotonic()
        for at in range(30, self.args.idle_after + 1, 30):
            time.sleep(max(0.0, idle_from + at - time.monotonic()))
            self.rss[f"idle_{at}s"] = [rss_mb(p.process.pid)[0] for p in self.nodes]
        time.sleep(1.5)  # the sink flushes within a second of the last event
        events = lossy_delta(self.lossy0, lossy_counters(self.metrics_ports))
        top = top_statements(self.admin, self.dbname, self.calls0)
        claim = statement_mean(self.admin, self.dbname, self.calls0, CLAIM_PREFIX)
        server_ms = statement_ms(self.admin, self.dbname, self.calls0)
        sizes = self.table_bytes_per_workflow(n)
        self.observer.close()
        self.stop_programs()
        wait_no_sessions(self.admin, self.dbname)
        commits1, statements1 = counters(self.admin, self.dbname)
        commits0, statements0 = self.counters0
        per_k = 1000.0 / n
        return {
            "workflows": n,
            "workflows_per_s": round(n / float(span), 1),
            "start_to_outcome_ms": {"p50": round(p50 * 1000, 2), "p90": round(p90 * 1000, 2),
                                    "p99": round(p99 * 1000, 2)},
            "statements_per_workflow": round((statements1 - statements0) / n, 2),
            "commits_per_workflow": round(
                (commits1 - commits0 - self.observer_queries) / n, 2),
            "cpu_s_per_1000": dict(
                {k: round((cpu1[k] - self.cpu0[k]) * per_k, 3) for k in cpu1},
                total=round(sum(cpu1[k] - self.cpu0[k] for k in cpu1) * per_k, 3)),
            "statement_ms": server_ms,
            "claim": claim,
            "phases": phases,
            "completions_left_at_last_outcome": self.completions_left,
            "node_rss_mb": self.rss,
            "events": events,
            "table_bytes_per_workflow": sizes,
            "top_statements": top,
        }

    def table_bytes_per_workflow(self, n):
        """Bytes on disk per workflow of the run in each growing table (indexes included),
        from the sizes before and after it."""
        sizes = table_bytes(self.observer)
        self.observer_queries += 1
        return {k: round((v - self.sizes0.get(k, 0)) / n) for k, v in sizes.items()}

    def stop_programs(self):
        if self.perf is not None:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait(timeout=120)
            self.perf = None
        for p in reversed(self.programs):
            p.stop()
        self.programs = []

    def close(self):
        if self.course is not None:
            self.course.end()
            self.course = None
        self.stop_programs()
        self.admin.close()


def check_results(observer, instances):
    """Every instance ended with its own argument plus three."""
    got = dict(rows(observer, "SELECT vm_id::text, result FROM vm_execution_results "
                    "WHERE vm_id = ANY(%s::uuid[]) AND error IS NULL", list(instances)))
    for instance, x in instances.items():
        if instance not in got:
            raise Failed(f"instance {instance} has no result")
        if stored_int(got[instance]) != x + 3:
            raise Failed(f"instance {instance} returned {stored_int(got[instance])}, "
                         f"expected {x + 3}")


def throughput_batch(run, n):
    arguments = [{"x": i} for i in range(n)]
    reply = run.client.register_workflow_batch(run.program, "three_steps", "v1", count=n,
                                               arguments_list=arguments,
                                               include_instance_ids=True, timeout=600)
    ids = list(reply.instance_ids)
    if len(ids) != n:
        raise Failed(f"{len(ids)} instance ids for {n} runs")
    return dict(zip(ids, range(n)))


def throughput_single(run, n, concurrency):
    request = run.client.stub.RegisterWorkflow
    from trelvon.proto import messages_pb2
    slots = threading.Semaphore(concurrency)
    instances = {}
    errors = []
    lock = threading.Lock()
    done = threading.Event()

    def finished(future, x):
        try:
            instance = future.result().instance_id
            with lock:
                instances[instance] = x
        except Exception as e:  # a failed call fails the run below
            errors.append(e)
        slots.release()
        with lock:
            if len(instances) + len(errors) == n:
                done.set()

    for x in range(n):
        slots.acquire()
        message = messages_pb2.RegisterWorkflowRequest(
            registration=Client.registration(run.program, "three_steps", "v1", {"x": x}))
        request.future(message, timeout=120).add_done_callback(
            lambda f, x=x: finished(f, x))
    done.wait()
    if errors:
        raise Failed(f"RegisterWorkflow failed: {errors[0]}")
    return instances


def throughput_steady(run, rate, seconds):
    """`rate` workflows a second for `seconds` seconds: every 0.1 s one RegisterWorkflowBatch
    with the workflows due by then, so the registrations keep to the rate whatever one call
    takes (a late call is made up by the next one)."""
    instances = {}
    total = int(rate * seconds)
    began = time.monotonic()
    registered = 0
    tick = 0
    while registered < total:
        due = min(total, int(rate * (time.monotonic() - began))) - registered
        if due > 0:
            reply = run.client.register_workflow_batch(
                run.program, "three_steps", "v1", count=due,
                arguments_list=[{"x": registered + i} for i in range(due)],
                include_instance_ids=True, timeout=120)
            if len(reply.instance_ids) != due:
                raise Failed(f"{len(reply.instance_ids)} instance ids for {due} runs")
            instances.update(zip(reply.instance_ids, range(registered, registered + due)))
            registered += due
        tick += 1
        time.sleep(max(0.0, began + tick * 0.1 - time.monotonic()))
    return instances


def latency(run, n, gap=0.0):
    """`n` instances one at a time; with `gap`, each after that many idle seconds (the first
    instance after an idle spell)."""
    instances = {}
    for x in range(n):
        if gap:
            time.sleep(gap)
        _, instance = run.client.register_workflow(run.program, "three_steps", "v1", {"x": x},
                                                   timeout=60)
        if run.client.wait_for_instance(instance, timeout=60) != x + 3:
            raise Failed(f"instance {instance} returned a wrong result")
        instances[instance] = x
    return instances


def idle(run, seconds):
    """Queries per second of a started node and bridge without work, after a settling pause."""
    time.sleep(2)
    commits0, statements0 = counters(run.admin, run.dbname)
    calls0 = statement_figures(run.admin, run.dbname)
    time.sleep(seconds)
    commits1, statements1 = counters(run.admin, run.dbname)
    top = top_statements(run.admin, run.dbname, calls0, by="calls")
    # Transactions, the pools' connection checks included; busy sessions report their counts
    # at least once a second, so both readings lag by about as much.
    return {"queries_per_s": round((statements1 - statements0) / seconds, 1),
            "commits_per_s": round((commits1 - commits0) / seconds, 1),
            "seconds": seconds, "top_statements": top}


def node_threads_and_rss(pid):
    """(threads, resident MiB) of the node now."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) // 1024


class Sampler:
    """The node's most threads and resident memory, the most sleeps recorded at once and the
    wake instant of every sleep seen (microseconds since the epoch), every 0.1 s until
    stopped."""

    def __init__(self, run):
        self.run = run
        self.threads = self.rss_mib = self.sleeping = 0
        self.wakes = {}
        self.stop = threading.Event()
        self.conn = connect(run.url, user=OBSERVER)
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stop.wait(0.1):
            threads, rss = node_threads_and_rss(self.run.node.process.pid)
            recorded = rows(self.conn, "SELECT vm_id::text, (EXTRACT(EPOCH FROM wake_at) * "
                            "1000000)::bigint FROM sleep_requests")
            self.wakes.update(recorded)
            self.threads = max(self.threads, threads)
            self.rss_mib = max(self.rss_mib, rss)
            self.sleeping = max(self.sleeping, len(recorded))

    def end(self):
        self.stop.set()
        self.thread.join()
        self.conn.close()
        return {"node_threads_max": self.threads, "node_rss_mib_max": self.rss_mib,
                "sleeps_recorded_at_once_max": self.sleeping}


def register_sleepers(run, n, seconds):
    program = program_from_source(SLEEPER)
    reply = run.client.register_workflow_batch(
        program, "sleeper", "v1", count=n,
        arguments_list=[{"x": i, "seconds": seconds} for i in range(n)],
        include_instance_ids=True, timeout=600)
    if len(reply.instance_ids) != n:
        raise Failed(f"{len(reply.instance_ids)} instance ids for {n} runs")
    return list(reply.instance_ids)


def sleepers(run, n, seconds):
    """N workflows of an action, sleep(seconds) and an action: the run's time, how late they
    woke, and what the node held meanwhile."""
    run.begin()
    sampler = Sampler(run)
    started = time.monotonic()
    statements0 = counters(run.admin, run.dbname)[1]
    ids = register_sleepers(run, n, seconds)
    run.wait_results(n, timeout=1800)
    took = time.monotonic() - started
    statements1 = counters(run.admin, run.dbname)[1]
    cpu1 = run.cpu()
    claim = statement_mean(run.admin, run.dbname, run.calls0, CLAIM_PREFIX)
    held = sampler.end()
    got = rows(run.observer, "SELECT vm_id::text, result FROM vm_execution_results "
               "WHERE vm_id = ANY(%s::uuid[]) AND error IS NULL", ids)
    run.observer_queries += 1
    if len(got) != n:
        raise Failed(f"{len(got)} of {n} sleepers ended with a result")
    if len(sampler.wakes) != n:
        raise Failed(f"{len(sampler.wakes)} of {n} sleeps seen while recorded")
    by_wake = sorted((sampler.wakes[i], (stored_int(r) - sampler.wakes[i]) / 1e6) for i, r in got)
    late = sorted(lateness for _, lateness in by_wake)
    if late[0] < 0:
        raise Failed(f"a sleeper woke {-late[0]:.3f} s early")
    pick = lambda q: round(late[min(len(late) - 1, int(q * len(late)))], 3)  # noqa: E731
    # The most late of each tenth of the sleepers in wake order: a backlog grows toward the
    # last tenths, a pause shows in one.
    tenths = [round(max(x for _, x in by_wake[k * n // 10:(k + 1) * n // 10]), 3)
              for k in range(10) if (k + 1) * n // 10 > k * n // 10]
    return {"workflows": n, "sleep_s": seconds, "run_s": round(took, 1),
            "lateness_s": {"p50": pick(0.5), "p99": pick(0.99), "max": round(late[-1], 3),
                           "max_by_wake_tenth": tenths},
            "wakes_span_s": round((by_wake[-1][0] - by_wake[0][0]) / 1e6, 2),
            "statements_per_s": round((statements1 - statements0) / took, 1), "claim": claim,
            "cpu_s_per_1000": round(sum(cpu1[k] - run.cpu0[k] for k in cpu1) * 1000 / n, 3),
            **held}


def sleepers_idle(run, n, window):
    """N workflows asleep for an hour: what the node and the database spend while they sleep."""
    ids = register_sleepers(run, n, 3600)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        (asleep,), = rows(run.observer, "SELECT count(*) FROM sleep_requests")
        if asleep >= n:
            break
        time.sleep(0.2)
    time.sleep(2)
    (asleep,), = rows(run.observer, "SELECT count(*) FROM sleep_requests")
    statements0 = counters(run.admin, run.dbname)[1]
    cpu0 = run.cpu()
    calls0 = statement_figures(run.admin, run.dbname)
    time.sleep(window)
    statements1 = counters(run.admin, run.dbname)[1]
    cpu1 = run.cpu()
    threads, rss = node_threads_and_rss(run.node.process.pid)
    return {"workflows": len(ids), "asleep": asleep, "window_s": window,
            "statements_per_s": round((statements1 - statements0) / window, 1),
            "cpu_s_per_s": {k: round((cpu1[k] - cpu0[k]) / window, 3) for k in cpu1},
            "node_threads": threads, "node_rss_mib": rss,
            "top_statements": top_statements(run.admin, run.dbname, calls0, limit=5,
                                              by="calls")}


def settings(args, admin):
    pg = dict(rows(admin, "SELECT name, setting FROM pg_settings WHERE name IN "
                   "('fsync', 'synchronous_commit', 'wal_sync_method', 'shared_buffers', "
                   "'max_connections', 'full_page_writes', 'max_wal_size', 'wal_buffers', "
                   "'commit_delay', 'commit_siblings')"))
    node = {k: v for k, v in args.node_env.items()}
    return {"postgres": pg, "node_env": node or "defaults", "cpus": args.cpus,
            "postgres_cpus": args.pg_cpus or args.cpus, "nodes": args.nodes,
            "machine": "shared with other engineers' jobs"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--server-url", required=True, help="the cluster's postgres database")
    parser.add_argument("--postmaster", type=int, required=True)
    parser.add_argument("--runs", default="throughput-batch,throughput-single,latency,idle")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--latency-count", type=int, default=200)
    parser.add_argument("--latency-gap", type=float, default=0,
                        help="idle seconds before each instance of the latency run")
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--sleep-seconds", type=int, default=5)
    parser.add_argument("--perf-data", default="")
    parser.add_argument("--perf-cpus", default="2-7")
    parser.add_argument("--cpus", default="")
    parser.add_argument("--pg-cpus", default="")
    parser.add_argument("--label", default="")
    parser.add_argument("--nodes", type=int, default=1,
                        help="trelvon-node programs against the one database")
    parser.add_argument("--idle-after", type=int, default=0,
                        help="seconds to stay idle after the last outcome, the nodes' resident "
                             "memory read every 30 s")
    parser.add_argument("--sample-every", type=float, default=0,
                        help="seconds between samples of a throughput run's course")
    parser.add_argument("--sample-file", default="build/e2e-course.jsonl",
                        help="where the samples go, one JSON line each")
    parser.add_argument("--rate", type=float, default=100,
                        help="workflows registered per second by throughput-steady")
    parser.add_argument("--duration", type=float, default=600,
                        help="seconds throughput-steady registers for")
    parser.add_argument("--wal-breakdown", action="store_true",
                        help="throughput-steady: break the stretch of WAL of the first sample "
                             "with a checkpoint from the middle of each quarter down by "
                             "relation (into the sample file)")
    parser.add_argument("--log-dir", default="", help="keep the programs' logs here")
    parser.add_argument("--node-env", action="append", default=[],
                        help="NAME=VALUE for the node (repeatable)")
    args = parser.parse_args()
    args.node_env = dict(kv.split("=", 1) for kv in args.node_env)

    admin = connect(args.server_url)
    with admin.cursor() as cur:
        cur.execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
        cur.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (OBSERVER,))
        if cur.fetchone() is None:
            cur.execute(f"CREATE ROLE {OBSERVER} LOGIN IN ROLE pg_read_all_data")
    used = settings(args, admin)
    admin.close()

    status = 0
    for name in args.runs.split(","):
        run = Run(args, name)
        try:
            run.start()
            if name == "idle":
                figures = idle(run, args.idle_seconds)
            elif name == "sleepers":
                figures = sleepers(run, args.count, args.sleep_seconds)
            elif name == "sleepers-idle":
                figures = sleepers_idle(run, args.count, args.idle_seconds)
            else:
                run.begin()
                if name == "throughput-batch":
                    instances = throughput_batch(run, args.count)
                    run.wait_results(args.count, timeout=1800)
                elif name == "throughput-single":
                    instances = throughput_single(run, args.count, args.concurrency)
                    run.wait_results(args.count, timeout=1800)
                elif name == "throughput-steady":
                    instances = throughput_steady(run, args.rate, args.duration)
                    run.wait_results(len(instances), timeout=1800)
                elif name == "latency":
                    instances = latency(run, args.latency_count, args.latency_gap)
                else:
                    raise Failed(f"unknown run {name}")
                figures = run.end(instances)
                if name == "throughput-steady":
                    figures = dict({"rate": args.rate, "duration_s": args.duration}, **figures)
                    if run.course_points:
                        figures["wal"] = quarters(run.course_points, args.duration)
            line = {"run": name}
            if args.label:
                line["label"] = args.label
            if name == "throughput-single":
                line["concurrency"] = args.concurrency
            if name == "latency" and args.latency_gap:
                line["gap_s"] = args.latency_gap
            line.update(figures)
            line["settings"] = used
            print(json.dumps(line), flush=True)
        except Failed as e:
            print(f"e2e bench: run {name} failed: {e}", file=sys.stderr, flush=True)
            status = 1
        finally:
            run.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
