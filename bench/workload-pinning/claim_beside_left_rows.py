#!/usr/bin/python3
"""The claim statement's time beside instances left in back-off, before and after they moved
into their rows.

    bench/workload-pinning/claim_beside_left_rows.py postgresql://user@127.0.0.1:port/db

The database must be migrated (a node or `trelvon-test-template` does it) and throwaway: the
script fills `runnable_workloads` with `--rows` rows (200,000) and, for each count of instances
left to other nodes (0, 1,000, 10,000), times one claim (limit 500, rolled back) in two shapes:

- idle: every other row is pinned by a live node, so a claim finds nothing (what an idle node
  runs about 50 times a second);
- backlog: every other row is due, so a claim takes its limit.

"before": the left instances are free rows that the node's in-memory list keeps out of its
claims (the claim is given their ids); "after": they are rows in back-off, which the claim's
index scan does not reach. Each claim runs as the node runs it (parameters bound, a custom plan);
the figure is the median of `--runs` claims, in milliseconds, measured at the client.
"""
import argparse
import statistics
import time
import uuid

import psycopg2

BEFORE = """UPDATE runnable_workloads
SET node_id = $2, expires_at = NOW() + ($3 * interval '1 microsecond'), updated_at = NOW()
WHERE workload_id = ANY (ARRAY(
    SELECT workload_id
    FROM runnable_workloads
    WHERE updated_at <= NOW() AND COALESCE(expires_at, '-infinity') <= NOW()
      AND NOT (workload_id = ANY ($4::uuid[]))
    ORDER BY updated_at
    LIMIT $1
    FOR UPDATE SKIP LOCKED
))
RETURNING workload_id, expires_at"""

AFTER = """WITH left_behind AS MATERIALIZED (
    SELECT workload_id
    FROM runnable_workloads
    WHERE left_by_format < $4
    LIMIT $1
    FOR UPDATE SKIP LOCKED
)
UPDATE runnable_workloads
SET node_id = $2, expires_at = NOW() + ($3 * interval '1 microsecond'), updated_at = NOW(),
    left_by_format = NULL
WHERE workload_id = ANY (ARRAY(SELECT workload_id FROM left_behind) || ARRAY(
    SELECT workload_id
    FROM runnable_workloads
    WHERE updated_at <= NOW() AND COALESCE(expires_at, '-infinity') <= NOW()
    ORDER BY updated_at
    LIMIT $1 - (SELECT count(*) FROM left_behind)
    FOR UPDATE SKIP LOCKED
))
RETURNING workload_id, expires_at, left_count::bigint AS left_count"""


def fill(cur, rows, left, shape, era):
    cur.execute("TRUNCATE runnable_workloads, vm_runtime_snapshots, vm_runtime_snapshot_chunks")
    cur.execute(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
        "SELECT gen_random_uuid(), gen_random_uuid(), '\\x00'::bytea FROM generate_series(1, %s)",
        (rows,))
    # The rows, oldest first; the first `left` were handed back last (the newest) and are the
    # left ones: free rows before, rows in back-off after.
    other = "NULL" if shape == "backlog" else "gen_random_uuid()"
    expiry = "NULL" if shape == "backlog" else "NOW() + interval '1 hour'"
    if era == "before":
        left_row = "NULL, NULL, NOW() - interval '1 s', NULL, 0"
    else:
        left_row = ("gen_random_uuid(), NOW() + interval '1 hour', NOW() + interval '1 hour', 2, 7")
    for rows_of, values in ((f"k <= {int(left)}", left_row),
                            (f"k > {int(left)}",
                             f"{other}, {expiry}, NOW() - interval '1 hour', NULL, 0")):
        cur.execute(
            f"INSERT INTO runnable_workloads "
            f"(workload_id, node_id, expires_at, updated_at, left_by_format, left_count) "
            f"SELECT vm_id, {values} "
            f"FROM (SELECT vm_id, row_number() OVER () AS k FROM vm_runtime_snapshots) AS s "
            f"WHERE {rows_of}")
    cur.execute("SELECT array_agg(workload_id::text) FROM (SELECT workload_id FROM "
                "runnable_workloads WHERE updated_at > NOW() - interval '1 minute') AS l")
    left_ids = cur.fetchone()[0] or []
    cur.execute("VACUUM ANALYZE runnable_workloads")
    return left_ids


def time_claims(conn, era, left_ids, runs):
    cur = conn.cursor()
    cur.execute("SET plan_cache_mode = force_custom_plan")
    cur.execute("DEALLOCATE ALL")
    if era == "before":
        cur.execute("PREPARE claim(bigint, uuid, bigint, uuid[]) AS " + BEFORE)
        arg = "%s::uuid[]"
        fourth = left_ids
    else:
        cur.execute("PREPARE claim(bigint, uuid, bigint, bigint) AS " + AFTER)
        arg = "%s"
        fourth = 2
    node = str(uuid.uuid4())
    times = []
    claimed = 0
    for _ in range(runs):
        cur.execute("BEGIN")
        started = time.perf_counter()
        cur.execute(f"EXECUTE claim(500, %s, 15000000, {arg})", (node, fourth))
        claimed = len(cur.fetchall())
        times.append((time.perf_counter() - started) * 1000)
        cur.execute("ROLLBACK")
    return statistics.median(times), claimed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--left", type=int, nargs="*", default=[0, 1000, 10000])
    parser.add_argument("--runs", type=int, default=30)
    a = parser.parse_args()
    conn = psycopg2.connect(a.url)
    conn.autocommit = True
    with open("/proc/loadavg") as f:
        print("load average at start:", f.read().split()[0])
    print(f"{'shape':8} {'left':>6} {'era':7} {'claim ms':>9} {'claimed':>8}")
    for shape in ("idle", "backlog"):
        for left in a.left:
            for era in ("before", "after"):
                left_ids = fill(conn.cursor(), a.rows, left, shape, era)
                ms, claimed = time_claims(conn, era, left_ids, a.runs)
                print(f"{shape:8} {left:>6} {era:7} {ms:>9.2f} {claimed:>8}", flush=True)


if __name__ == "__main__":
    main()
