"""Long workflow functions on the real programs: F functions of N lines `vN = h(v=N)` each
(the entry calls them all), run in memory on trelvon-bridge and, given a database, registered
through a bridge on it and run on trelvon-node. Prints the outcome, the time, and each
program's peak resident memory (VmHWM) and CPU time. What a run of such a function costs beyond
its lines is the analysis of its registers: it is linear in the function's length.

    PYTHONPATH=python:build/default/lib/proto/python /usr/bin/python3 bench/vm/wide_programs.py \\
        --build build/default --lines 16000 --functions 4 [--database-url URL]

`--build` may name the build before a change, for its figures beside this one's.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))

from bridge_process import Bridge  # noqa: E402
from node_process import Node  # noqa: E402
from test_execute_workflow import Session  # noqa: E402
from trelvon.client import Client, program_from_source  # noqa: E402
from trelvon.proto import messages_pb2  # noqa: E402


def source(lines, functions):
    def wide(name):
        body = "".join(f"    v{i} = h(v={i})\n" for i in range(1, lines + 1))
        return f"def {name}():\n{body}    return v{lines}\n"
    if functions == 1:
        text = wide("wf")
    else:
        calls = " + ".join(f"f{k}()" for k in range(functions))
        text = f"def wf():\n    return {calls}\n" + "".join(wide(f"f{k}")
                                                          for k in range(functions))
    return text + "def h(v):\n    return v\n"


def usage(process):
    with open(f"/proc/{process.pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    with open(f"/proc/{process.pid}/stat") as f:
        ticks = f.read().rsplit(")", 1)[1].split()
    cpu = (int(ticks[11]) + int(ticks[12])) / os.sysconf("SC_CLK_TCK")
    return f"peak RSS {hwm >> 20} MiB, CPU {cpu:.2f} s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--lines", type=int, default=16000)
    parser.add_argument("--functions", type=int, default=4)
    parser.add_argument("--database-url")
    args = parser.parse_args()
    program = program_from_source(source(args.lines, args.functions))
    expected = args.lines * args.functions
    label = f"{args.functions} x {args.lines} lines"

    bridge = Bridge(args.build, {"TRELVON_BRIDGE_IN_MEMORY": "true"}).serving()
    try:
        started = time.monotonic()
        first = messages_pb2.WorkflowStreamRequest(
            registration=Client.registration(program, "wf"))
        try:
            outcome = Session(bridge, first, timeout=600).outcome()
        except Exception as e:  # the figure to report, whatever it is
            outcome = repr(e)[:200]
        print(f"{label} in memory: outcome {outcome} (expected {expected}) after "
              f"{time.monotonic() - started:.1f} s; bridge {usage(bridge.process)}")
    finally:
        bridge.stop()

    if not args.database_url:
        return
    bridge = Bridge(args.build, {"TRELVON_DATABASE_URL": args.database_url}).serving()
    node = Node(args.build, {"TRELVON_DATABASE_URL": args.database_url,
                             "TRELVON_WORKER_COUNT": "1"}).ready()
    try:
        client = Client(bridge.address, channel=bridge.channel)
        started = time.monotonic()
        try:
            _, instance = client.register_workflow(program, "wf", "wide")
            outcome = client.wait_for_instance(instance, timeout=600)
        except Exception as e:  # the figure to report, whatever it is
            outcome = repr(e)[:200]
        print(f"{label} on a node: outcome {outcome} (expected {expected}) after "
              f"{time.monotonic() - started:.1f} s; bridge {usage(bridge.process)}; "
              f"node {usage(node.process)}")
    finally:
        node.stop()
        bridge.stop()


if __name__ == "__main__":
    main()
