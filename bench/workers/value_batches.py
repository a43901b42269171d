"""Large values carried through the node's batches: the time of each case, the node's peak
resident memory and the statements that reached their time limit (the node's log lines "not
answered in time"), on one node of `--workers` workers on its defaults.

  PYTHONPATH=python:<build>/lib/proto/python:tests/e2e \\
    /usr/bin/python3 bench/workers/value_batches.py --build-dir <build> --database-url <url> \\
    --case fan-out --calls 32 --workers 2

Cases: `fan-out` (one workflow makes one 26,214,000-byte string and gives it to `--calls` calls
at once), `workflows` (`--calls` workflows each make that string and give it to one call, all
registered at once), `results` (`--calls` workflows each call one action that returns a
25,000,000-byte string, and return its length). A fresh node per case (its VmHWM is that case's
alone), given `--timeout` seconds; one JSON line. Not part of CI: a build without byte-bounded
batches takes gigabytes and minutes here."""
import argparse
import json
import os
import sys
import tempfile
import time

from bridge_process import Bridge
from node_process import ROOT, Node
from test_run_bounds import peak_rss
from trelvon.client import Client, program_from_source

SIZE = 26214000
RESULT = 25000000

ACTIONS = f"""
def size(x):
    return len(x)

def big():
    return "r" * {RESULT}
"""

MAKE = """
def make(n):
    piece = 'abcdefgh'
    units = n // 8
    s = ''
    while units > 0:
        if units % 2 == 1:
            s = s + piece
        units = units // 2
        if units > 0:
            piece = piece + piece
    return s
"""
FAN_OUT = """
def main(n, k):
    s = make(n=n)
    sizes = [value_batches_actions.size(x=s) for i in range(k)]
    return sizes
""" + MAKE
ONE_CALL = """
def main(n):
    s = make(n=n)
    return value_batches_actions.size(x=s)
""" + MAKE
RESULTS = """
def main():
    r = value_batches_actions.big()
    return len(r)
"""

CANCELS = ("not answered in time", "canceling statement")


def run_case(client, case, calls, timeout):
    if case == "fan-out":
        _, instance = client.register_workflow(program_from_source(FAN_OUT), "main",
                                               arguments={"n": SIZE, "k": calls})
        instances, expected = [instance], [[SIZE] * calls]
    else:
        source, arguments, want = ((ONE_CALL, {"n": SIZE}, SIZE) if case == "workflows"
                                   else (RESULTS, {}, RESULT))
        program = program_from_source(source)
        instances = [client.register_workflow(program, "main", arguments=arguments)[1]
                     for _ in range(calls)]
        expected = [want] * calls
    deadline = time.monotonic() + timeout
    right = True
    for instance, want in zip(instances, expected):
        left = deadline - time.monotonic()
        if left <= 0:
            return "did not end"
        if client.wait_for_instance(instance, timeout=left) != want:
            right = False
    return "right" if right else "wrong"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--case", choices=["fan-out", "workflows", "results"], required=True)
    parser.add_argument("--calls", type=int, default=32)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--log", help="a file for the node's log")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as modules:
        with open(os.path.join(modules, "value_batches_actions.py"), "w") as f:
            f.write(ACTIONS)
        bridge = Bridge(args.build_dir, {"TRELVON_DATABASE_URL": args.database_url}).serving()
        node = Node(args.build_dir, {
            "TRELVON_DATABASE_URL": args.database_url,
            "TRELVON_WORKER_COUNT": str(args.workers),
            "TRELVON_USER_MODULE": "value_batches_actions",
            "PYTHONPATH": os.pathsep.join([modules, os.path.join(ROOT, "python"),
                                           os.path.join(args.build_dir, "lib", "proto",
                                                        "python")])})
        try:
            node.ready()
            client = Client(bridge.address, channel=bridge.channel)
            started = time.monotonic()
            try:
                ended = run_case(client, args.case, args.calls, args.timeout)
            except Exception as e:  # a deadline, a failed run
                ended = f"{type(e).__name__}: {e}"
            seconds = time.monotonic() - started
            up = node.process.poll() is None
            try:
                peak = peak_rss(node.process) >> 20
            except (AssertionError, FileNotFoundError):
                peak = None
            log = node.log()
            if args.log:
                with open(args.log, "w") as f:
                    f.write(log)
            print(json.dumps({
                "case": args.case, "calls": args.calls, "workers": args.workers,
                "ended": ended, "seconds": round(seconds, 1), "node_up": up,
                "node_peak_rss_mib": peak,
                "statements_cancelled": sum(log.count(c) for c in CANCELS),
                "request_batch_retries": log.count("recording a request batch failed"),
            }), flush=True)
        finally:
            node.stop()
            bridge.stop()


if __name__ == "__main__":
    sys.exit(main())
