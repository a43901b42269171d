"""One node whose processes may start fewer tasks than its instance limit needs threads: in-memory
sleepers, then one action each. One JSON line per run.

The node (and the workers it starts) run in a cgroup of their own, made for the run under the
pids controller (cgroup v1 `/sys/fs/cgroup/pids`, or v2 with `pids` enabled at its root); once
the node is up, its `pids.max` is lowered to `--tasks`. Then `--count` workflows are registered
in one batch, each sleeping `--sleep` seconds in memory (below the park threshold, so each keeps
its VM and thread) and then calling one quick action. Sampled every second until all have ended
or `--timeout` passes: the `runnable_workloads` row updates (`n_tup_upd`), the workflows ended,
the node's ERROR lines, threads and CPU, and the instances it drives (revived less evicted).

Needs root (the cgroup), TRELVON_TEST_PG_URL and TRELVON_TEST_PG_TEMPLATE (a devpg cluster) and
the programs' directory (--bin, holding trelvon-node, trelvon-bridge and trelvon-worker).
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

PROGRAM = """
def main(i, pause):
    sleep(pause)
    return limit_actions.quick(i=i)
"""
ACTIONS = """
def quick(i):
    return i
"""
# Another program in the node's cgroup, holding threads for as long as it runs.
HOLDER = """
import sys, threading, time
for _ in range(int(sys.argv[1])):
    threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
print("holding", flush=True)
time.sleep(3600)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def pids_cgroup():
    """A new cgroup under the pids controller: its directory."""
    name = "trelvon-bench-" + secrets.token_hex(4)
    if os.access("/sys/fs/cgroup/pids/cgroup.procs", os.W_OK):
        path = os.path.join("/sys/fs/cgroup/pids", name)
    else:
        with open("/sys/fs/cgroup/cgroup.controllers") as f:
            if "pids" not in f.read().split():
                raise SystemExit("no pids controller to make a cgroup under")
        with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
            f.write("+pids")
        path = os.path.join("/sys/fs/cgroup", name)
    os.mkdir(path)
    return path


def remove_cgroup(path):
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.1)


class Program:
    def __init__(self, argv, env, ready, cgroup=None):
        def join():
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True,
                                         preexec_fn=join if cgroup else None)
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


def driven(port):
    """The instances the node drives (revived less evicted), or None when its metrics listener
    does not answer (it too needs a thread per connection)."""
    import urllib.request
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    except Exception:
        return None
    counts = [re.search(rf"^trelvon_execution_driver_instances_{n}_total (\d+)", text, re.M)
              for n in ("revived", "evicted")]
    return int(counts[0].group(1)) - int(counts[1].group(1)) if all(counts) else None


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
    with open(os.path.join(modules, "limit_actions.py"), "w") as f:
        f.write(ACTIONS)
    env = {"PATH": args.bin + os.pathsep + os.environ["PATH"], "NO_COLOR": "1",
           "PGPASSFILE": os.environ.get("PGPASSFILE", ""),
           "TRELVON_LOG": os.environ.get("TRELVON_LOG", "info"),
           "TRELVON_DATABASE_URL": url}
    cgroup = pids_cgroup()
    bridge = node = holder = None
    try:
        bridge = Program([os.path.join(args.bin, "trelvon-bridge")],
                         dict(env, TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0"),
                         r"gRPC server listening .*port=(\d+)")
        node = Program([os.path.join(args.bin, "trelvon-node")],
                       dict(env, PYTHONPATH=os.pathsep.join(
                                [modules, os.path.join(ROOT, "python"), args.proto_python]),
                            TRELVON_USER_MODULE="limit_actions",
                            TRELVON_WORKER_COUNT=str(args.workers),
                            TRELVON_MAX_CONCURRENT_INSTANCES=str(args.limit),
                            TRELVON_SLEEP_PARK_THRESHOLD_MS=str(int(args.sleep * 1000) + 60000),
                            TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0",
                            METRICS_ADDR="127.0.0.1:0"),
                       r"workload manager starting", cgroup)
        listening = re.search(r"metrics http server\S* addr=\S*?:(\d+)", "".join(node.lines))
        port = int(listening.group(1)) if listening else None
        idle_threads = threads(node.process.pid)
        with open(os.path.join(cgroup, "pids.current")) as f:
            idle_tasks = int(f.read())
        with open(os.path.join(cgroup, "pids.max"), "w") as f:
            f.write(str(args.tasks))
        if args.others:
            def join():
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
            holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(args.others)],
                                      stdout=subprocess.PIPE, text=True, preexec_fn=join)
            holder.stdout.readline()
        client = Client(f"127.0.0.1:{bridge.match.group(1)}")
        db = psycopg2.connect(url)
        db.autocommit = True

        def sample():
            with db.cursor() as cur:
                cur.execute("SELECT pg_stat_force_next_flush()")
            with db.cursor() as cur:
                cur.execute("SELECT COALESCE(n_tup_upd, 0) FROM pg_stat_user_tables "
                            "WHERE relname = 'runnable_workloads'")
                row = cur.fetchone()
                cur.execute("SELECT count(*) FROM vm_execution_results")
                return (row[0] if row else 0), cur.fetchone()[0]

        updates0, _ = sample()
        cpu0 = cpu_seconds(node.process.pid)
        lines0 = len(node.lines)
        started = time.monotonic()
        client.register_workflow_batch(program_from_source(PROGRAM), "main", "v1",
                                       count=args.count,
                                       arguments={"i": 1, "pause": args.sleep})
        series = []
        first_end = None
        ratios = []
        while True:
            time.sleep(1)
            now = time.monotonic() - started
            updates, ended = sample()
            errors = sum(" ERROR " in line for line in node.lines[lines0:])
            held = driven(port) if port else None
            t = threads(node.process.pid)
            if held:
                ratios.append((t - idle_threads) / held)
            if ended and first_end is None:
                first_end = now
            series.append({"t": round(now, 1), "updates": updates - updates0, "ended": ended,
                           "errors": errors, "threads": t, "held": held})
            if ended >= args.count or now > args.timeout:
                break
        seconds = time.monotonic() - started
        cpu = cpu_seconds(node.process.pid) - cpu0
        log = node.lines[lines0:]
        return {"count": args.count, "limit": args.limit, "tasks": args.tasks,
                "sleep": args.sleep, "idle_threads": idle_threads, "idle_tasks": idle_tasks,
                "seconds": round(seconds, 1), "ended": series[-1]["ended"],
                "first_end_s": first_end,
                "updates": series[-1]["updates"],
                "updates_per_s": round(series[-1]["updates"] / seconds, 1),
                "peak_updates_per_s": max(b["updates"] - a["updates"]
                                          for a, b in zip([{"updates": 0}] + series, series)),
                "error_lines": sum(" ERROR " in line for line in log),
                "warn_refused": sum("no thread for another VM drive" in line and " WARN " in line
                                    for line in log),
                "info_start_again": sum("threads for VM drives start again" in line
                                        for line in log),
                "others": args.others,
                "node_cpu_s": round(cpu, 2), "node_cpu_per_s": round(cpu / seconds, 2),
                "peak_held": max((s["held"] or 0) for s in series),
                "threads_per_held": round(min(ratios), 3) if ratios else None,
                "bin": args.bin}, series, log
    finally:
        if holder:
            holder.kill()
            holder.wait()
        for p in (node, bridge):
            if p:
                p.stop()
        remove_cgroup(cgroup)
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--proto-python", required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--limit", type=int, default=2000)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--sleep", type=float, default=5)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--others", type=int, default=0,
                        help="threads another program holds in the same cgroup")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--series", action="store_true", help="print the per-second samples")
    parser.add_argument("--log", help="write the node's log of the run here")
    args = parser.parse_args()
    sys.path[:0] = [os.path.join(ROOT, "python"), args.proto_python]
    figures, series, log = run(args)
    if args.series:
        for s in series:
            print(json.dumps(s))
    if args.log:
        with open(args.log, "w") as f:
            f.writelines(log)
    print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
