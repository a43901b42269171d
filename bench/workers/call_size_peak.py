"""Peak resident memory of the node and of the in-memory bridge for one action call given K
arguments, each `v = [v, v]` doubled 21 times (2^21 texts of 8 bytes: 184 MB expanded, about
38.8 MB once encoded, over the 26,214,400-byte message), and the words the run ends with.

  PYTHONPATH=python:<build>/lib/proto/python:tests/e2e \\
    /usr/bin/python3 bench/workers/call_size_peak.py --build-dir <build> --database-url <url>

A fresh program per K (its VmHWM is the peak of that call alone); each run is given `--timeout`
seconds. Not part of CI: a build before the size check takes gigabytes and minutes here."""
import argparse
import os
import sys
import tempfile
import time

from bridge_process import Bridge
from node_process import ROOT, Node
from test_run_bounds import peak_rss
from trelvon.client import Client, WorkflowError, program_from_source

ACTIONS = """
def take(a=None, b=None, c=None, d=None, e=None, f=None, g=None, h=None):
    return "taken"
"""
NAMES = "abcdefgh"


def program(count):
    given = ", ".join(f"{n}=v" for n in NAMES[:count])
    return program_from_source(f"""
def main():
    v = 'abcdefgh'
    i = 0
    while i < 21:
        v = [v, v]
        i = i + 1
    return call_size_peak_actions.take({given})
""")


def peak(program_process):
    """VmHWM in MiB, or how the process ended when it is gone."""
    try:
        return f"{peak_rss(program_process.process) >> 20} MiB"
    except (AssertionError, FileNotFoundError):
        return f"gone (exit status {program_process.process.poll()})"


def ended(call):
    started = time.monotonic()
    try:
        words = f"value {call()!r}"
    except WorkflowError as e:
        words = f"{e.type_id}: {e.details}"
    except Exception as e:  # a gRPC status, a deadline
        words = f"{type(e).__name__}: {getattr(e, 'details', lambda: str(e))()}"
    return time.monotonic() - started, words


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--database-url", required=True)
    parser.add_argument("--counts", default="1,2,4,8")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--address-space", type=int, default=8 << 30)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    modules = tempfile.mkdtemp()
    with open(os.path.join(modules, "call_size_peak_actions.py"), "w") as f:
        f.write(ACTIONS)

    for count in counts:
        bridge = Bridge(args.build_dir, {"TRELVON_BRIDGE_IN_MEMORY": "true"},
                        address_space=args.address_space).serving()
        try:
            client = Client(bridge.address, channel=bridge.channel)
            took, words = ended(lambda: client.run_workflow(
                program(count), {}, actions={"take": lambda **kw: "taken"}, timeout=args.timeout))
            print(f"in memory K={count}: bridge peak RSS {peak(bridge)}, "
                  f"{took:.1f} s: {words}", flush=True)
        finally:
            bridge.stop()

    for count in counts:
        bridge = Bridge(args.build_dir, {"TRELVON_DATABASE_URL": args.database_url}).serving()
        node = Node(args.build_dir, {
            "TRELVON_DATABASE_URL": args.database_url,
            "TRELVON_WORKER_COUNT": "1",
            "TRELVON_USER_MODULE": "call_size_peak_actions",
            "PYTHONPATH": os.pathsep.join([modules, os.path.join(ROOT, "python"),
                                           os.path.join(args.build_dir, "lib", "proto", "python")])},
                    address_space=args.address_space).ready()
        try:
            client = Client(bridge.address, channel=bridge.channel)
            _, instance = client.register_workflow(program(count), f"call_size_k{count}")
            took, words = ended(lambda: client.wait_for_instance(instance, timeout=args.timeout))
            print(f"node K={count}: node peak RSS {peak(node)}, "
                  f"{took:.1f} s: {words}", flush=True)
        finally:
            node.stop()
            bridge.stop()


if __name__ == "__main__":
    sys.exit(main())
