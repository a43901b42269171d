"""Fan-outs and large values end to end, on a node and in memory; one JSON line per run.

    node       [e.echo(x=i) for i in range(N)] on trelvon-node (bridge, node and workers against
               a database cloned from the template): seconds from registration to outcome, the
               node's CPU-s, snapshot rows written and the server's WAL bytes over the run
    inmem      the same fan-out inside trelvon-bridge in memory, the client answering each
               action at once: seconds and the bridge's CPU-s
    sequential N sequential actions of 4-KiB results in memory: seconds and the bridge's CPU-s
    nodeseq    the same N sequential actions on trelvon-node, with the node's figures
    held       N sequential actions in memory while the run holds M MiB (1 MiB strings): the
               bridge's CPU-ms per action (the run with N actions less the one without)
    pass       a 20-MiB result passed to a second action on a node: seconds, node CPU-s,
               statements given up, snapshot rows written and WAL bytes

Needs TRELVON_TEST_PG_URL and TRELVON_TEST_PG_TEMPLATE (a devpg cluster), and the programs'
directory (--bin, holding trelvon-node, trelvon-bridge and trelvon-worker).
"""
import argparse
import json
import os
import re
import secrets
import subprocess
import sys
import tempfile
import threading
import time

import psycopg2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SPREAD = """
def main(n):
    r = [bench_actions.echo(x=i) for i in range(n)]
    return r
"""
SEQUENTIAL = """
def main(n):
    total = 0
    for i in range(n):
        v = bench_actions.page(i=i)
        total = total + 1
    return total
"""
HELD = """
def main(n, mib):
    held = [bench_actions.mebibyte(i=i) for i in range(mib + 1)]
    total = 0
    for i in range(n):
        v = bench_actions.page(i=i)
        total = total + 1
    return [total, held[0] == "y"]
"""
PASS = """
def main(n):
    b = bench_actions.blob(n=n)
    return bench_actions.size(x=b)
"""
ACTIONS = """
import secrets


def echo(x):
    return x


def page(i):
    return "x" * 4096


def blob(n):
    return secrets.token_hex(n // 2)


def size(x):
    return len(x)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Program:
    def __init__(self, argv, env, ready):
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.found = threading.Event()
        self.match = None

        def read():
            for line in self.process.stdout:
                self.lines.append(line)
                m = re.search(ready, line)
                if m and not self.found.is_set():
                    self.match = m
                    self.found.set()
        threading.Thread(target=read, daemon=True).start()
        if not self.found.wait(60):
            self.stop()
            raise SystemExit(f"{argv[0]} did not start:\n" + "".join(self.lines[-20:]))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def base_env(args, **extra):
    env = {"PATH": args.bin + os.pathsep + os.environ["PATH"], "NO_COLOR": "1",
           "PGPASSFILE": os.environ.get("PGPASSFILE", ""),
           "TRELVON_LOG": "warn,trelvon_grpc_frame=info,trelvon_workload_pinning_manager=info"}
    env.update(extra)
    return env


def fresh_database():
    base = os.environ["TRELVON_TEST_PG_URL"]
    name = "bench_" + secrets.token_hex(6)
    conn = psycopg2.connect(base + "/postgres")
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}" TEMPLATE "{os.environ["TRELVON_TEST_PG_TEMPLATE"]}"')
    conn.close()
    return base, name


def drop_database(base, name):
    conn = psycopg2.connect(base + "/postgres")
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    conn.close()


def counters(url):
    with psycopg2.connect(url) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_stat_force_next_flush()")
        cur.execute("SELECT COALESCE(n_tup_upd, 0) FROM pg_stat_user_tables "
                    "WHERE relname = 'vm_runtime_snapshots'")
        row = cur.fetchone()
        cur.execute("SELECT wal_bytes FROM pg_stat_wal")
        return (row[0] if row else 0), int(cur.fetchone()[0])


def on_node(args, program_source, n, timeout):
    from trelvon.client import Client, program_from_source
    base, name = fresh_database()
    url = f"{base}/{name}"
    modules = tempfile.mkdtemp()
    with open(os.path.join(modules, "bench_actions.py"), "w") as f:
        f.write(ACTIONS)
    python_path = os.pathsep.join([modules, os.path.join(ROOT, "python"), args.proto_python])
    bridge = node = None
    try:
        bridge = Program([os.path.join(args.bin, "trelvon-bridge")],
                         base_env(args, TRELVON_DATABASE_URL=url,
                                  TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0"),
                         r"gRPC server listening .*port=(\d+)")
        node = Program([os.path.join(args.bin, "trelvon-node")],
                       base_env(args, TRELVON_DATABASE_URL=url, PYTHONPATH=python_path,
                                TRELVON_USER_MODULE="bench_actions",
                                TRELVON_WORKER_COUNT=str(args.workers),
                                TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0", METRICS_ADDR="127.0.0.1:0"),
                       r"workload manager starting")
        client = Client(f"127.0.0.1:{bridge.match.group(1)}")
        updates0, wal0 = counters(url)
        cpu0 = cpu_seconds(node.process.pid)
        started = time.monotonic()
        _, instance = client.register_workflow(program_from_source(program_source), "main", "v1",
                                               {"n": n})
        try:
            value = client.wait_for_instance(instance, poll_interval_secs=0.05, timeout=timeout)
            seconds = time.monotonic() - started
        except Exception as e:  # reported as the run's figure
            value, seconds = None, f"not ended: {type(e).__name__}"
        cpu = cpu_seconds(node.process.pid) - cpu0
        updates, wal = counters(url)
        log = "".join(node.lines)
        failures = [line for line in node.lines if "vm driver failed" in line or "ERROR" in line]
        if failures:
            sys.stderr.write("".join(failures[:3]))
        return {"seconds": seconds if isinstance(seconds, str) else round(seconds, 2),
                "node_cpu_s": round(cpu, 2), "snapshot_writes": updates - updates0,
                "wal_mib": round((wal - wal0) / 2**20, 1),
                "statements_given_up": log.count("statement not answered in time"),
                "driver_failures": log.count("vm driver failed"),
                "value_ok": value is not None}, value
    finally:
        for p in (node, bridge):
            if p:
                p.stop()
        drop_database(base, name)


def in_memory(args, program_source, n, timeout, actions, arguments=None):
    from trelvon.client import Client, program_from_source
    bridge = Program([os.path.join(args.bin, "trelvon-bridge")],
                     base_env(args, TRELVON_BRIDGE_IN_MEMORY="true",
                              TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0"),
                     r"gRPC server listening .*port=(\d+)")
    try:
        client = Client(f"127.0.0.1:{bridge.match.group(1)}")
        cpu0 = cpu_seconds(bridge.process.pid)
        started = time.monotonic()
        try:
            value = client.run_workflow(program_from_source(program_source),
                                        arguments or {"n": n},
                                        actions=actions, timeout=timeout)
            seconds = round(time.monotonic() - started, 2)
        except Exception as e:  # reported as the run's figure
            value, seconds = None, f"not ended: {type(e).__name__}"
            sys.stderr.write(f"{str(e)[:400]}\n")
        return {"seconds": seconds, "bridge_cpu_s": round(cpu_seconds(bridge.process.pid) - cpu0, 2),
                "value_ok": value is not None}, value
    finally:
        bridge.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--proto-python", required=True)
    parser.add_argument("--runs", default="node,inmem,sequential,nodeseq,held,pass")
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--node-sizes", default="1000,10000")
    parser.add_argument("--node-sequential-sizes", default="1000,10000")
    parser.add_argument("--held-mib", default="0,50")
    parser.add_argument("--held-actions", type=int, default=2000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    sys.path[:0] = [os.path.join(ROOT, "python"), args.proto_python]
    runs = args.runs.split(",")
    label = {"bin": args.bin}
    if "pass" in runs:
        n = 20 * 1024 * 1024
        fig, value = on_node(args, PASS, n, args.timeout)
        print(json.dumps({"run": "pass", "mib": 20, **fig, "right": value == n, **label}), flush=True)
    if "node" in runs:
        for n in [int(x) for x in args.node_sizes.split(",")]:
            fig, value = on_node(args, SPREAD, n, args.timeout)
            print(json.dumps({"run": "node spread", "n": n, **fig,
                              "right": value == list(range(n)), **label}), flush=True)
    if "nodeseq" in runs:
        for n in [int(x) for x in args.node_sequential_sizes.split(",")]:
            fig, value = on_node(args, SEQUENTIAL, n, args.timeout)
            print(json.dumps({"run": "node sequential 4KiB", "n": n, **fig, "right": value == n,
                              **label}), flush=True)
    if "inmem" in runs:
        for n in [int(x) for x in args.sizes.split(",")]:
            fig, value = in_memory(args, SPREAD, n, args.timeout,
                                   {"bench_actions.echo": lambda x: x})
            print(json.dumps({"run": "inmem spread", "n": n, **fig,
                              "right": value == list(range(n)), **label}), flush=True)
    if "sequential" in runs:
        for n in [int(x) for x in args.sizes.split(",")]:
            fig, value = in_memory(args, SEQUENTIAL, n, args.timeout,
                                   {"bench_actions.page": lambda i: "x" * 4096})
            print(json.dumps({"run": "inmem sequential 4KiB", "n": n, **fig,
                              "right": value == n, **label}), flush=True)
    if "held" in runs:
        actions = {"bench_actions.page": lambda i: "x" * 4096,
                   "bench_actions.mebibyte": lambda i: "y" * (1 << 20)}
        for mib in [int(x) for x in args.held_mib.split(",")]:
            figs = [in_memory(args, HELD, n, args.timeout, actions, {"n": n, "mib": mib})[0]
                    for n in (0, args.held_actions)]
            per_action = (figs[1]["bridge_cpu_s"] - figs[0]["bridge_cpu_s"]) / args.held_actions
            print(json.dumps({"run": "inmem held state", "mib": mib, "n": args.held_actions,
                              "seconds": [f["seconds"] for f in figs],
                              "bridge_cpu_s": [f["bridge_cpu_s"] for f in figs],
                              "bridge_cpu_ms_per_action": round(per_action * 1000, 3),
                              "value_ok": all(f["value_ok"] for f in figs), **label}), flush=True)


if __name__ == "__main__":
    main()
