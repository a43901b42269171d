"""A steady load in bursts: batches of workflows registered every few seconds, each sleeping a
moment in memory and then calling one quick action. One JSON line per run.

The bridge and one node (`--workers` workers) against a database cloned from the template. For
`--seconds` a batch of `--batch` workflows is registered, then the next after a pause drawn
between `--gap-min` and `--gap-max` seconds (a fixed `--seed`), until the last batch has ended.
Reports the node's CPU-s (its threads: user plus system) per 1,000 workflows, the threads the
node started over the run (perf's `task:task_newtask` on the node's process when perf can
count it, else null) and the most it held at once, beside workflows/s.

Needs TRELVON_TEST_PG_URL and TRELVON_TEST_PG_TEMPLATE (a devpg cluster) and the programs'
directory (--bin, holding trelvon-node, trelvon-bridge and trelvon-worker).
"""
import argparse
import json
import os
import random
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import psycopg2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "task-limit"))
from task_limit_bench import Program, cpu_seconds, threads  # noqa: E402

PROGRAM = """
def main(i, pause):
    sleep(pause)
    return burst_actions.quick(i=i)
"""
ACTIONS = """
def quick(i):
    return i
"""


class NewTasks:
    """Counts the tasks (threads) a process starts, with perf, until `stop`."""

    def __init__(self, pid):
        self.process = None
        if shutil.which("perf"):
            self.process = subprocess.Popen(
                ["perf", "stat", "-x,", "-e", "task:task_newtask", "-p", str(pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if not self.process:
            return None
        self.process.send_signal(2)
        _, err = self.process.communicate(timeout=30)
        m = re.search(r"^(\d+),,task:task_newtask", err, re.M)
        return int(m.group(1)) if m else None


def run(args):
    from trelvon.client import Client, program_from_source
    base = os.environ["TRELVON_TEST_PG_URL"]
    name = "bench_" + secrets.token_hex(6)
    admin = psycopg2.connect(base + "/postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}" TEMPLATE "{os.environ["TRELVON_TEST_PG_TEMPLATE"]}"')
    url = f"{base}/{name}"
    modules = tempfile.mkdtemp()
    with open(os.path.join(modules, "burst_actions.py"), "w") as f:
        f.write(ACTIONS)
    env = {"PATH": args.bin + os.pathsep + os.environ["PATH"], "NO_COLOR": "1",
           "PGPASSFILE": os.environ.get("PGPASSFILE", ""),
           "TRELVON_LOG": os.environ.get("TRELVON_LOG", "info"),
           "TRELVON_DATABASE_URL": url}
    bridge = node = None
    try:
        bridge = Program([os.path.join(args.bin, "trelvon-bridge")],
                         dict(env, TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0"),
                         r"gRPC server listening .*port=(\d+)")
        node = Program([os.path.join(args.bin, "trelvon-node")],
                       dict(env, PYTHONPATH=os.pathsep.join(
                                [modules, os.path.join(ROOT, "python"), args.proto_python]),
                            TRELVON_USER_MODULE="burst_actions",
                            TRELVON_WORKER_COUNT=str(args.workers),
                            TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0",
                            METRICS_ADDR="127.0.0.1:0"),
                       r"workload manager starting")
        client = Client(f"127.0.0.1:{bridge.match.group(1)}")
        program = program_from_source(PROGRAM)
        db = psycopg2.connect(url)
        db.autocommit = True

        def ended():
            with db.cursor() as cur:
                cur.execute("SELECT count(*) FROM vm_execution_results")
                return cur.fetchone()[0]

        # A first batch outside the measure: the worker's modules and the node's pools warm.
        client.register_workflow_batch(program, "main", "v1", count=args.batch,
                                       arguments={"i": 1, "pause": args.sleep})
        while ended() < args.batch:
            time.sleep(0.1)
        time.sleep(1)
        pid = node.process.pid
        most_threads = [threads(pid)]
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                most_threads[0] = max(most_threads[0], threads(pid))
        threading.Thread(target=watch, daemon=True).start()
        new_tasks = NewTasks(pid)
        time.sleep(0.5)
        cpu0 = cpu_seconds(pid)
        gaps = random.Random(args.seed)
        registered = 0
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            client.register_workflow_batch(program, "main", "v1", count=args.batch,
                                           arguments={"i": 1, "pause": args.sleep})
            registered += args.batch
            time.sleep(gaps.uniform(args.gap_min, args.gap_max))
        while ended() < registered + args.batch:
            if time.monotonic() - started > args.seconds + args.timeout:
                break
            time.sleep(0.05)
        seconds = time.monotonic() - started
        cpu = cpu_seconds(pid) - cpu0
        done.set()
        started_threads = new_tasks.stop()
        total = ended() - args.batch
        return {"workflows": total, "registered": registered, "seconds": round(seconds, 1),
                "workflows_per_s": round(total / seconds, 1),
                "node_cpu_s": round(cpu, 2),
                "node_cpu_s_per_1000": round(1000 * cpu / max(total, 1), 3),
                "threads_started": started_threads, "most_threads": most_threads[0],
                "warn_lines": sum(" WARN " in line for line in node.lines),
                "bin": args.bin}
    finally:
        for p in (node, bridge):
            if p:
                p.stop()
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--proto-python", required=True)
    parser.add_argument("--batch", type=int, default=300)
    parser.add_argument("--sleep", type=float, default=0.3)
    parser.add_argument("--gap-min", type=float, default=1.5)
    parser.add_argument("--gap-max", type=float, default=3)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60,
                        help="how long after the last batch to wait for its end")
    args = parser.parse_args()
    sys.path[:0] = [os.path.join(ROOT, "python"), args.proto_python]
    print(json.dumps(run(args)), flush=True)


if __name__ == "__main__":
    main()
