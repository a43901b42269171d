#!/usr/bin/python3
"""Stop times of the run script's programs at the example's load.

    bench/e2e/stop_times.py [--tries 20] [--signal INT|TERM] BUILD_DIR

Runs scripts/lib/serve.sh BUILD_DIR (what scripts/run starts after its build) in a session of
its own against TRELVON_DATABASE_URL, waits until the example workflow has registered its
instance, waits a random 0-4 s (during the run or after its result), then sends SIGINT to the
whole process group (a Ctrl+C at the terminal) or SIGTERM to the script, and measures the time
until every process of the session has ended. Prints one line per try and a summary: the stop
times (median, max), how many tries took more than 5 s, and how many printed ERROR lines or
"worker ended unexpectedly".
"""
import argparse
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_alive(sid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            return True
    return False


def one_try(command, env, sig, limit):
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = []
    registered = threading.Event()

    def read():
        for line in process.stdout:
            lines.append(line)
            if line.startswith("shop: instance "):
                registered.set()
        registered.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    registered.wait(timeout=180)
    time.sleep(random.uniform(0, 4))
    start = time.monotonic()
    if sig == "INT":
        os.killpg(process.pid, signal.SIGINT)
    else:
        process.send_signal(signal.SIGTERM)
    while session_alive(process.pid) and time.monotonic() - start < limit:
        time.sleep(0.05)
    elapsed = time.monotonic() - start
    if session_alive(process.pid):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait(timeout=30)
    reader.join(timeout=10)
    text = "".join(lines)
    return (elapsed, len(re.findall(r" ERROR ", text)),
            len(re.findall(r"worker ended unexpectedly", text)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--signal", choices=["INT", "TERM"], default="INT")
    parser.add_argument("--serve", default=os.path.join(ROOT, "scripts", "lib", "serve.sh"))
    parser.add_argument("--limit", type=float, default=60)
    args = parser.parse_args()
    if not os.environ.get("TRELVON_DATABASE_URL"):
        sys.exit("stop_times: set TRELVON_DATABASE_URL")
    env = dict(os.environ, NO_COLOR="1", TRELVON_BRIDGE_GRPC_ADDR=f"127.0.0.1:{free_port()}",
               TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0", METRICS_ADDR="127.0.0.1:0")
    times, noisy = [], 0
    for i in range(args.tries):
        elapsed, errors, ended = one_try([args.serve, args.build_dir], env, args.signal,
                                         args.limit)
        times.append(elapsed)
        noisy += 1 if errors or ended else 0
        print(f"try {i + 1}: {elapsed:.2f} s, {errors} ERROR lines, "
              f"{ended} 'worker ended unexpectedly'", flush=True)
    print(f"SIG{args.signal}, {args.tries} tries: median {statistics.median(times):.2f} s, "
          f"max {max(times):.2f} s, {sum(t > 5 for t in times)} over 5 s, "
          f"{noisy} with ERROR or 'worker ended unexpectedly'")


if __name__ == "__main__":
    main()
