#!/usr/bin/python3
"""The time of each pin statement (refresh, release, sleep, leave) for a node holding many pins,
on a table whose statistics were taken while no row had a node.

    bench/workload-pinning/pin_statements.py postgresql://user@127.0.0.1:port/db \
        [--statements lib/backend-postgres/src/statements.hpp] [--rows 2000000]

The database must be migrated (a node or `trelvon-test-template` does it) and throwaway: the
script fills `runnable_workloads` with `--rows` unpinned rows, analyzes it, and then, for each
count of pins (1,000, 10,000, 50,000), pins that many rows for one node and times each
statement once (rolled back), in a session set as the node's pool sets its own (with
`--generic`, prepared and run with a generic plan, as a cached statement may be). The statements
are read from `--statements` (a statements.hpp of any build, to compare two); a statement that
runs past `--limit` seconds is cancelled and shown as such.
"""
import argparse
import re
import time
import uuid

import psycopg2

STATEMENTS = {
    # name: the parameters after the pins' keys and expiries, from the count of pins
    "refresh_pinnings": lambda n: [60000000],
    "unpin_workloads": lambda n: [[False] * n],
    "sleep_workloads": lambda n: [[1000000] * n],
    "leave_workloads": lambda n: [7, 1000000, 60000000],
}
# The parameters' types, as the node binds them (for a prepared statement).
TYPES = {
    "refresh_pinnings": "uuid, uuid[], timestamptz[], int8",
    "unpin_workloads": "uuid, uuid[], timestamptz[], boolean[]",
    "sleep_workloads": "uuid, uuid[], timestamptz[], int8[]",
    "leave_workloads": "uuid, uuid[], timestamptz[], int8, int8, int8",
}


def statement(source, name):
    found = re.search(r'inline constexpr const char\* ' + name + r' = R"sql\((.*?)\)sql"', source,
                      re.S)
    return found.group(1)


def run(cur, name, text, params, generic):
    if not generic:
        cur.execute(re.sub(r"\$(\d+)", r"%(p\1)s", text), params)
        return
    cur.execute("SET LOCAL plan_cache_mode = force_generic_plan")
    cur.execute(f"PREPARE pin_statement ({TYPES[name]}) AS " + text)
    values = ", ".join(f"%(p{i + 1})s::{t}" for i, t in enumerate(TYPES[name].split(", ")))
    cur.execute(f"EXECUTE pin_statement ({values})", params)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--statements", default="lib/backend-postgres/src/statements.hpp")
    parser.add_argument("--rows", type=int, default=2000000)
    parser.add_argument("--pins", default="1000,10000,50000")
    parser.add_argument("--limit", type=float, default=120)
    parser.add_argument("--generic", action="store_true")
    args = parser.parse_args()
    source = open(args.statements).read()
    conn = psycopg2.connect(args.url)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("TRUNCATE runnable_workloads")
    cur.execute("ALTER TABLE runnable_workloads"
                " DROP CONSTRAINT IF EXISTS runnable_workloads_workload_id_fkey")
    cur.execute("INSERT INTO runnable_workloads (workload_id)"
                " SELECT gen_random_uuid() FROM generate_series(1, %s)", (args.rows,))
    cur.execute("VACUUM ANALYZE runnable_workloads")
    cur.execute("SET random_page_cost = 1.1")
    cur.execute(f"SET statement_timeout = {int(args.limit * 1000)}")
    conn.autocommit = False
    node = str(uuid.uuid4())
    print(f"{args.rows} rows, statements of {args.statements}")
    for n in (int(p) for p in args.pins.split(",")):
        for name, more in STATEMENTS.items():
            cur.execute("SELECT workload_id::text FROM runnable_workloads LIMIT %s", (n,))
            ids = [r[0] for r in cur.fetchall()]
            cur.execute("UPDATE runnable_workloads SET node_id = %s, expires_at = '2100-01-01'"
                        " WHERE workload_id = ANY(%s::uuid[])", (node, ids))
            params = {f"p{i + 1}": v for i, v in
                      enumerate([node, ids, ["2100-01-01"] * n] + more(n))}
            began = time.monotonic()
            try:
                run(cur, name, statement(source, name), params, args.generic)
                took = f"{time.monotonic() - began:.2f} s"
            except psycopg2.errors.QueryCanceled:
                took = f"over {args.limit:.0f} s (cancelled)"
            conn.rollback()
            cur.execute("DEALLOCATE ALL")  # a prepared statement outlives the rollback
            print(f"{name:18} {n:6} pins: {took}", flush=True)


if __name__ == "__main__":
    main()
