"""Drives a real trelvon-bridge and prints registrations/s and instances/s (see run.sh)."""
import argparse
import os
import re
import statistics
import subprocess
import threading
import time

from trelvon.client import Client, program_from_source

ADD = """
def add(a, b):
    total = a + b
    return total
"""


def start_bridge(path, database_url):
    env = {"PATH": os.environ["PATH"], "NO_COLOR": "1",
           "TRELVON_DATABASE_URL": database_url, "TRELVON_BRIDGE_GRPC_ADDR": "127.0.0.1:0"}
    # The listening line is logged at INFO by the frame; keep that target at INFO.
    env["TRELVON_LOG"] = "warn,trelvon_grpc_frame=info"
    process = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        m = re.search(r"gRPC server listening .*port=(\d+)", line)
        if m:
            threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
            return process, int(m.group(1))
    raise SystemExit("the bridge did not start")


def single_calls(client, program, calls, concurrency):
    """Seconds for `calls` RegisterWorkflow calls with `concurrency` in flight."""
    request = client.stub.RegisterWorkflow
    from trelvon.proto import messages_pb2
    message = messages_pb2.RegisterWorkflowRequest(
        registration=Client.registration(program, "add", "v1", {"a": 1, "b": 2}))
    slots = threading.Semaphore(concurrency)
    done = threading.Event()
    remaining = [calls]
    errors = []
    lock = threading.Lock()

    def finished(future):
        if future.exception() is not None:
            errors.append(future.exception())
        slots.release()
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                done.set()

    start = time.perf_counter()
    for _ in range(calls):
        slots.acquire()
        request.future(message, timeout=120).add_done_callback(finished)
    done.wait()
    elapsed = time.perf_counter() - start
    if errors:
        raise SystemExit(f"calls failed: {errors[0]}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    process, port = start_bridge(args.bridge, args.database_url)
    try:
        client = Client(f"127.0.0.1:{port}")
        program = program_from_source(ADD)
        single_calls(client, program, 200, 8)  # warm-up: pool connections, executable row
        for concurrency, calls in ((1, 500), (64, 4000)):
            rates = [calls / single_calls(client, program, calls, concurrency)
                     for _ in range(args.repeat)]
            print(f"RegisterWorkflow, {concurrency} concurrent clients: "
                  f"{statistics.median(rates):.0f} registrations/s (median of {args.repeat}; "
                  f"min {min(rates):.0f}, max {max(rates):.0f})")
        for count in (10_000, 100_000):
            rates = []
            for _ in range(args.repeat):
                start = time.perf_counter()
                reply = client.register_workflow_batch(program, "add", "v1", count=count,
                                                       arguments={"a": 1, "b": 2}, timeout=600)
                rates.append(count / (time.perf_counter() - start))
                assert reply.registered_count == count
            print(f"RegisterWorkflowBatch, {count} per call: "
                  f"{statistics.median(rates):.0f} instances/s (median of {args.repeat}; "
                  f"min {min(rates):.0f}, max {max(rates):.0f})")
        client.close()
    finally:
        process.terminate()
        process.wait(timeout=30)


if __name__ == "__main__":
    main()
