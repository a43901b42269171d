#!/usr/bin/python3
"""The claim's time and blocks right after an upgrade: the table as the build before left it
(the schema before the left instances' columns, `--rows` due rows, analysed), then the newest
migrations, which add columns no analysis has seen yet.

    bench/workload-pinning/claim_after_upgrade.py postgresql://user@127.0.0.1:port/db \
        [--statements lib/backend-postgres/src/statements.hpp] \
        [--migrations lib/backend-postgres-migrations/src/migration_texts.cpp] \
        [--rows 20000,200000,2000000] [--limits 1,5,500] [--before 31]

The database must be throwaway: its schema `public` is dropped and made again for each row
count. The migrations' texts are read from `--migrations`, the claim from `--statements` (a
statements.hpp of any build, to compare two). Each claim runs as the node runs it: prepared with
the node's parameter types, `random_page_cost` 1.1, planned for its values (the first runs of a
prepared statement) or as a generic plan, in a transaction rolled back. Printed per row count,
limit and plan: how the claim's part for rows left by other builds reads the table ("seq" when
it reads it whole, else the index) and the blocks it touched (shared hit and read), the blocks
the whole claim touched, and the median time of `--runs` claims, measured at the client. `--fresh` skips the analysis: a database made by the newest build and filled since,
before the first automatic analysis.
"""
import argparse
import os
import re
import statistics
import sys
import time
import uuid

import psycopg2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pin_statements import statement  # noqa: E402

TYPES = "int8, uuid, int8, int8"


def migration_texts(path):
    source = open(path).read()
    texts = dict(re.findall(r'constexpr const char\* m(\d{4}) =\s*R"sql\((.*?)\)sql";', source,
                            re.S))
    return {int(v): t for v, t in texts.items()}


def build(cur, texts, rows, before, fresh):
    cur.execute("DROP SCHEMA public CASCADE")
    cur.execute("CREATE SCHEMA public")
    newest = max(texts)
    first = newest if fresh else before
    for v in range(1, first + 1):
        cur.execute(texts[v])
    cur.execute("ALTER TABLE runnable_workloads SET (autovacuum_enabled = false)")
    cur.execute("ALTER TABLE vm_runtime_snapshots SET (autovacuum_enabled = false)")
    cur.execute(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
        "SELECT gen_random_uuid(), gen_random_uuid(), '\\x01'::bytea "
        "FROM generate_series(1, %s)", (rows,))
    cur.execute(
        "INSERT INTO runnable_workloads (workload_id, updated_at) "
        "SELECT vm_id, NOW() - interval '1 day' + row_number() OVER () * interval '1 ms' "
        "FROM vm_runtime_snapshots")
    if not fresh:
        cur.execute("VACUUM ANALYZE runnable_workloads, vm_runtime_snapshots")
        for v in range(before + 1, newest + 1):
            cur.execute(texts[v])
    cur.execute("CHECKPOINT")


def plan_summary(plan):
    """The left part's scan of the table and its blocks, and the whole statement's blocks."""
    def blocks(node):
        return node.get("Shared Hit Blocks", 0) + node.get("Shared Read Blocks", 0)

    def scan(node):
        if node["Node Type"].endswith("Scan") and node.get("Relation Name"):
            return "seq" if node["Node Type"] == "Seq Scan" else node.get("Index Name", "?")
        for child in node.get("Plans", []):
            found = scan(child)
            if found:
                return found
        return None

    def left_part(node):
        if node.get("Subplan Name") == "CTE left_behind":
            return node
        for child in node.get("Plans", []):
            found = left_part(child)
            if found:
                return found
        return None

    top = plan[0]["Plan"]
    left = left_part(top)
    return (scan(left), blocks(left)) if left else ("-", 0), blocks(top)


def time_claim(conn, text, limit, mode, runs):
    cur = conn.cursor()
    cur.execute("SET random_page_cost = 1.1")
    cur.execute(f"SET plan_cache_mode = {mode}")
    cur.execute("DEALLOCATE ALL")
    cur.execute(f"PREPARE claim ({TYPES}) AS " + text)
    node = str(uuid.uuid4())
    args = (limit, node, 15_000_000, 7)
    cur.execute("BEGIN")
    cur.execute("EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) "
                "EXECUTE claim (%s, %s::uuid, %s, %s)", args)
    left, blocks = plan_summary(cur.fetchone()[0])
    cur.execute("ROLLBACK")
    times = []
    for _ in range(runs):
        cur.execute("BEGIN")
        began = time.perf_counter()
        cur.execute("EXECUTE claim (%s, %s::uuid, %s, %s)", args)
        cur.fetchall()
        times.append((time.perf_counter() - began) * 1000)
        cur.execute("ROLLBACK")
    cur.execute("DEALLOCATE ALL")
    cur.execute("RESET plan_cache_mode")
    return left, blocks, statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--statements", default="lib/backend-postgres/src/statements.hpp")
    parser.add_argument("--migrations",
                        default="lib/backend-postgres-migrations/src/migration_texts.cpp")
    parser.add_argument("--rows", default="20000,200000,2000000")
    parser.add_argument("--limits", default="1,5,500")
    parser.add_argument("--before", type=int, default=31)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--fresh", action="store_true")
    args = parser.parse_args()
    text = statement(open(args.statements).read(), "poll_unpinned")
    texts = migration_texts(args.migrations)
    conn = psycopg2.connect(args.url)
    conn.autocommit = True
    with open("/proc/loadavg") as f:
        print("load average at start:", f.read().split()[0])
    print(f"claim of {args.statements}; "
          + ("fresh database, never analysed" if args.fresh
             else f"analysed at migration {args.before}, then migrated to {max(texts)}"))
    print(f"{'rows':>9} {'limit':>6} {'plan':8} {'left part read by':28} {'blocks':>7} "
          f"{'claim blocks':>12} {'claim ms':>9}")
    for rows in (int(r) for r in args.rows.split(",")):
        build(conn.cursor(), texts, rows, args.before, args.fresh)
        for limit in (int(n) for n in args.limits.split(",")):
            for mode in ("force_custom_plan", "force_generic_plan"):
                (scan, left_blocks), blocks, ms = time_claim(conn, text, limit, mode, args.runs)
                label = "custom" if mode == "force_custom_plan" else "generic"
                print(f"{rows:>9} {limit:>6} {label:8} {scan:28} {left_blocks:>7} {blocks:>12} "
                      f"{ms:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
