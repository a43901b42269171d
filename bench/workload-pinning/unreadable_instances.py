#!/usr/bin/python3
"""One node beside many instances whose snapshot it cannot read (a later format), for a while:
what they cost it, the server and the healthy work beside them.

    PYTHONPATH=python:BUILD/lib/proto/python \
      bench/workload-pinning/unreadable_instances.py BUILD DATABASE_URL --instances 2000

BUILD is a build directory (its bin/ holds trelvon-node and trelvon-bridge); DATABASE_URL a
fresh database of the cluster the script may watch alone (the server's CPU is that of every
process of the cluster whose data directory is `--pgdata`). The script registers `--instances`
instances of a small workflow, rewrites their snapshots into a later format, starts a bridge and
a node, and registers a healthy workflow every 0.2 s for `--seconds` seconds, each waited for by
a thread of its own. It prints, for the whole run and for its part after the first minute:
updates of `runnable_workloads` rows per second (a try writes two: the claim and the hand-back),
the node's and the server's CPU seconds per second, and then the healthy workflows' time to
outcome (p50, p99), the lines naming an unreadable instance (WARN) and the INFO lines saying how
many are left to others.
"""
import argparse
import os
import statistics
import sys
import threading
import time

import psycopg2

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from bridge_process import Bridge  # noqa: E402
from node_process import Node  # noqa: E402
from trelvon.client import Client, program_from_source  # noqa: E402

ADD = """
def add(a, b):
    return a + b
"""
FORMAT_3_SNAPSHOT = bytes([0x97, 0x03, 0x90, 0x00, 0x80, 0x92, 0x00, 0x80, 0x00, 0xa5]) + b"later"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid, children=False):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def server_cpu(pgdata):
    with open(os.path.join(pgdata, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    total = cpu_of(postmaster, children=True)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == postmaster:
                total += cpu_of(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def row_updates(url):
    with psycopg2.connect(url) as db, db.cursor() as cur:
        cur.execute("SELECT n_tup_upd FROM pg_stat_user_tables WHERE relname = 'runnable_workloads'")
        return cur.fetchone()[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("url")
    p.add_argument("--pgdata", required=True)
    p.add_argument("--instances", type=int, default=2000)
    p.add_argument("--seconds", type=int, default=120)
    a = p.parse_args()
    with open("/proc/loadavg") as f:
        print("load average at start:", f.read().split()[0])
    bridge = Bridge(a.build, {"TRELVON_DATABASE_URL": a.url}).serving()
    node = None
    try:
        client = Client(bridge.address, channel=bridge.channel)
        program = program_from_source(ADD)
        if a.instances:
            _, template = client.register_workflow(program, "add", "v1", {"a": 1, "b": 2})
            with psycopg2.connect(a.url) as db, db.cursor() as cur:
                cur.execute("UPDATE vm_runtime_snapshots SET snapshot = %s WHERE vm_id = %s",
                            (FORMAT_3_SNAPSHOT, template))
                cur.execute(
                    "WITH copies AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, "
                    "snapshot) SELECT gen_random_uuid(), executable_id, snapshot FROM "
                    "vm_runtime_snapshots, generate_series(2, %s) WHERE vm_id = %s RETURNING vm_id) "
                    "INSERT INTO runnable_workloads (workload_id) SELECT vm_id FROM copies",
                    (a.instances, template))
        node = Node(a.build, {"TRELVON_DATABASE_URL": a.url, "TRELVON_WORKER_COUNT": "1"}).ready()
        latencies = []
        lock = threading.Lock()

        def healthy(n):
            started = time.monotonic()
            _, instance = client.register_workflow(program, "add", "v1", {"a": n, "b": 1})
            client.wait_for_instance(instance, timeout=600)
            with lock:
                latencies.append(time.monotonic() - started)

        marks = []  # (t, row updates, node cpu, server cpu)

        def mark():
            marks.append((time.monotonic(), row_updates(a.url), cpu_of(node.process.pid),
                          server_cpu(a.pgdata)))

        mark()
        threads = []
        start = time.monotonic()
        next_mark = start + 60
        n = 0
        while time.monotonic() - start < a.seconds:
            t = threading.Thread(target=healthy, args=(n,), daemon=True)
            t.start()
            threads.append(t)
            n += 1
            if time.monotonic() >= next_mark:
                mark()
                next_mark += 1e9
            time.sleep(0.2)
        mark()
        for t in threads:
            t.join(timeout=120)

        def rates(m0, m1):
            dt = m1[0] - m0[0]
            return (f"{(m1[1] - m0[1]) / dt:.0f} row updates/s, node {(m1[2] - m0[2]) / dt:.2f} "
                    f"CPU-s/s, server {(m1[3] - m0[3]) / dt:.2f} CPU-s/s over {dt:.0f} s")

        print(f"instances {a.instances}: whole run: {rates(marks[0], marks[-1])}")
        if len(marks) == 3:
            print(f"instances {a.instances}: after the first minute: {rates(marks[1], marks[2])}")
        lat = sorted(latencies)
        print(f"healthy: {len(lat)} of {n} ended; p50 {statistics.median(lat):.3f} s, "
              f"p99 {lat[int(len(lat) * 0.99) - 1]:.3f} s")
        lines = list(node.lines)
        print("WARN lines naming an unreadable instance:",
              sum("leaving the instance for a node that reads it" in l for l in lines))
        told = [l for l in lines if "instances whose snapshot this build cannot read" in l]
        print("INFO lines telling how many are left:", len(told))
        for l in told:
            print("  ", l[:200])
        print("ERROR lines:", sum(" ERROR " in l for l in lines))
    finally:
        if node:
            node.stop()
        bridge.stop()


if __name__ == "__main__":
    main()
