"""A user module broken on deploy: how often a node starts workers that fail, and what it costs.

A node with --workers workers, one action per process (TRELVON_MAX_ACTION_LIFECYCLE=1) and the
draining bound --bound starts; once it is ready its user module is broken (its import raises), so
every replacement fails. Workflows arrive at --rate a second for --seconds seconds and are served
by the workers past their limit. One JSON line: worker starts (each process notes its own import,
so the count is the module's, not the node's), failed starts, failed starts per 10 s, the node's
ERROR lines, the CPU seconds of the failed starts (the node's reaped children: the workers past
their limit live on), and the workflows answered.

    TRELVON_TEST_PG_URL=postgresql://user@127.0.0.1:5432 \\
      TRELVON_TEST_PG_TEMPLATE=trelvon_template \\
      /usr/bin/python3 bench/workers/failing_starts.py --build build/default --bound 1

The cluster and its migrated template are the test suite's (scripts/test, or scripts/lib/pg.sh
and bin/trelvon-test-template by hand). --node runs another trelvon-node (a build before a
change) with this build's worker and bridge. --bound default leaves TRELVON_MAX_DRAINING_WORKERS
unset; --bound largest sets 2^64 - 1.
"""
import argparse
import collections
import json
import os
import re
import secrets
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import psycopg2  # noqa: E402

from bridge_process import Bridge  # noqa: E402
from program_process import Program, program_env  # noqa: E402
from trelvon.client import Client, program_from_source  # noqa: E402

MODULE = textwrap.dedent('''
    import os, time

    _HERE = os.path.dirname(os.path.abspath(__file__))
    _BROKEN = os.path.exists(os.path.join(_HERE, "broken"))
    with open(os.path.join(_HERE, "starts"), "a") as _f:
        _f.write(f"{os.getpid()} {time.time()} {int(_BROKEN)}\\n")
    if _BROKEN:
        raise ImportError("broken on deploy")

    def pid():
        return os.getpid()
''')

MAIN = """
def main():
    return failing_starts_actions.pid()
"""


def children_cpu_s(pid):
    """User plus system seconds of the reaped children of `pid`."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--node", help="another trelvon-node to run")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--bound", default="1", help="a number, default or largest")
    parser.add_argument("--rate", type=float, default=5.0)
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--dir", default=f"/tmp/failing-starts-{os.getpid()}")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    os.makedirs(args.dir, exist_ok=True)
    with open(os.path.join(args.dir, "failing_starts_actions.py"), "w") as out:
        out.write(MODULE)
    for name in ("starts", "broken"):
        if os.path.exists(os.path.join(args.dir, name)):
            os.remove(os.path.join(args.dir, name))

    base = os.environ["TRELVON_TEST_PG_URL"]
    admin = psycopg2.connect(base + "/postgres")
    admin.autocommit = True
    database = "bench_" + secrets.token_hex(6)
    with admin.cursor() as cur:
        template = os.environ["TRELVON_TEST_PG_TEMPLATE"]
        cur.execute(f'CREATE DATABASE "{database}" TEMPLATE "{template}"')
    url = f"{base}/{database}"

    python_path = os.pathsep.join([args.dir, os.path.join(ROOT, "python"),
                                   os.path.join(build, "lib", "proto", "python")])
    env = program_env(
        PATH=os.path.join(build, "bin") + os.pathsep + os.environ["PATH"],
        PYTHONPATH=python_path,
        TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0",
        METRICS_ADDR="127.0.0.1:0",
        TRELVON_DATABASE_URL=url,
        TRELVON_WORKER_COUNT=str(args.workers),
        TRELVON_MAX_ACTION_LIFECYCLE="1",
        TRELVON_USER_MODULE="failing_starts_actions",
        TRELVON_LOG="info,trelvon_worker_process_pool=debug")
    if args.bound == "largest":
        env["TRELVON_MAX_DRAINING_WORKERS"] = str(2**64 - 1)
    elif args.bound != "default":
        env["TRELVON_MAX_DRAINING_WORKERS"] = args.bound

    bridge = Bridge(build, {"TRELVON_DATABASE_URL": url}).serving()
    node = Program(args.node or os.path.join(build, "bin", "trelvon-node"), env)
    result = {"bound": args.bound, "workers": args.workers, "rate": args.rate,
              "seconds": args.seconds, "node": args.node or "this build"}
    try:
        node.wait_for_line(r"workload manager starting", timeout=120)
        client = Client(bridge.address, channel=bridge.channel)
        program = program_from_source(MAIN)
        cpu_before = children_cpu_s(node.process.pid)
        open(os.path.join(args.dir, "broken"), "w").close()
        began = time.monotonic()
        instances = []
        for i in range(int(args.rate * args.seconds)):
            time.sleep(max(0.0, began + i / args.rate - time.monotonic()))
            instances.append(client.register_workflow(program, "main")[1])
        time.sleep(max(0.0, began + args.seconds - time.monotonic()))
        cpu_after = children_cpu_s(node.process.pid)
        with open(os.path.join(args.dir, "starts")) as f:
            starts = [line.split() for line in f.read().splitlines()]
        broken = sorted(float(t) for _, t, b in starts if b == "1")
        first = broken[0] if broken else 0.0
        per_10s = collections.Counter(int((t - first) // 10) for t in broken)
        log = node.log()
        answered = 0
        for instance in instances:
            try:
                answered += isinstance(client.wait_for_instance(instance, timeout=30), int)
            except Exception:
                pass
        result.update({
            "starts": len(starts),
            "failed_starts": len(broken),
            "failed_per_10s": [per_10s.get(i, 0) for i in range(int(args.seconds // 10) + 1)],
            "error_lines": sum(1 for line in node.lines if re.search(r"\bERROR\b", line)),
            "failed_to_recycle_lines": log.count("failed to recycle worker"),
            "cpu_s_failed_starts": round(cpu_after - cpu_before, 2),
            "workflows": len(instances),
            "answered": answered,
            "load": os.getloadavg()[0],
        })
    finally:
        node.terminate(timeout=30)
        bridge.stop()
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        admin.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
