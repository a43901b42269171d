"""Drives a real trelvon-bridge in memory mode and prints workflows/s and the added latency of
one action round trip (see run.sh). The client is Python on one process: at 64 streams its
own cost is part of the figure."""
import argparse
import os
import re
import statistics
import subprocess
import threading
import time

from trelvon.client import Client, program_from_source

THREE = """
def wf(a):
    x = t.add(x=a, y=1)
    y = t.add(x=x, y=2)
    z = t.add(x=y, y=3)
    return z
"""
LOOP = """
def wf(n):
    total = 0
    for i in range(n):
        total = t.add(x=total, y=1)
    return total
"""
ACTIONS = {"add": lambda x, y: x + y}


def start_bridge(path):
    env = {"PATH": os.environ["PATH"], "NO_COLOR": "1", "TRELVON_BRIDGE_IN_MEMORY": "true",
           "TRELVON_BRIDGE_GRPC_ADDR": "127.0.0.1:0",
           "TRELVON_LOG": "warn,trelvon_grpc_frame=info"}
    process = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        m = re.search(r"gRPC server listening .*port=(\d+)", line)
        if m:
            threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
            return process, int(m.group(1))
    raise SystemExit("the bridge did not start")


def workflows_per_second(client, program, runs, concurrency):
    per_thread = runs // concurrency
    errors = []

    def worker():
        try:
            for _ in range(per_thread):
                assert client.run_workflow(program, {"a": 0}, actions=ACTIONS, timeout=120) == 6
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise SystemExit(f"{len(errors)} runs failed: {errors[0]!r}")
    return per_thread * concurrency / elapsed


def latencies(client, program, n, runs):
    out = []
    for _ in range(runs):
        start = time.perf_counter()
        assert client.run_workflow(program, {"n": n}, actions=ACTIONS, timeout=120) == n
        out.append(time.perf_counter() - start)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--runs", type=int, default=2000)
    args = parser.parse_args()
    process, port = start_bridge(args.bridge)
    try:
        client = Client(f"127.0.0.1:{port}")
        three = program_from_source(THREE)
        workflows_per_second(client, three, 64, 1)  # warm-up
        for concurrency in (1, 64):
            runs = args.runs if concurrency > 1 else args.runs // 4
            rate = workflows_per_second(client, three, runs, concurrency)
            print(f"in-memory 3-action workflows/s at {concurrency} streams: {rate:.0f}")
        loop = program_from_source(LOOP)
        with_actions = statistics.median(latencies(client, loop, 100, 50))
        without = statistics.median(latencies(client, loop, 0, 50))
        print(f"median run: 100 sequential actions {with_actions * 1e3:.3f} ms, none "
              f"{without * 1e3:.3f} ms")
        print(f"latency per action round trip (bridge and the Python client's handling): "
              f"{(with_actions - without) / 100 * 1e6:.0f} us")
    finally:
        process.terminate()
        process.wait(timeout=10)


if __name__ == "__main__":
    main()
