"""The critical path of one workflow, stage by stage, from the server's statement log of a
latency run (see trace.sh): every statement the programs ran, classified, laid out on the
timeline of the instance it served.

In a latency run one instance is live at a time, so the statements between one registration
and the next belong to that instance, apart from the polls that run whether or not there is
work (the workload claim, the due-sleeps poll, the outcome waits of the bridge, the pools'
checks, the bridge's executable upsert of the next registration); those are counted, not
placed. The bridge's first outcome wait marks the registration's commit, and the first claim
after it is the one that took the instance.

For the most frequent sequence of stages, prints the median time of each stage's end after
the registration's end and the median step from the stage before, then the counts of the
polls per instance.

    trace_latency.py SERVER_LOG
"""
import collections
import re
import statistics
import sys
from datetime import datetime

# The log line prefix trace.sh sets: "%m|%p|".
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \w+\|(\d+)\|(\w+):\s+(.*)$")
DURATION = re.compile(r"duration: ([\d.]+) ms\s+(?:(?:execute|statement)[^:]*:\s?)(.*)$")

# Statement kinds by a fragment of their text, first match wins.
KINDS = [
    ("register", "INSERT INTO vm_runtime_snapshots"),
    ("claim", "COALESCE(expires_at, '-infinity') <= NOW()"),
    ("refresh pins", "SET expires_at = NOW() + ($3"),
    ("unpin", "WITH parked AS"),
    ("revive load", "SELECT snapshot, executable_id"),
    ("executable load", "SELECT bytecode FROM vm_executables"),
    ("request insert", "INSERT INTO action_call_requests"),
    ("request divergence", "JOIN action_call_requests existing"),
    ("request lock", "SET locked_by = $2"),
    ("requests elsewhere", "locked_by IS DISTINCT FROM $2"),
    ("request renewal", "renewed AS ("),
    ("request verify", "LEFT JOIN action_call_requests r"),
    ("completion insert", "INSERT INTO action_call_completions"),
    ("completion divergence", "JOIN action_call_completions existing"),
    ("completion ack", "DELETE FROM action_call_completions"),
    ("completion poll", "SELECT c.vm_id, c.promise_state_id, c.effect_number"),
    ("sleep ack", "DELETE FROM sleep_requests"),
    ("sleep poll", "FROM sleep_requests s"),
    ("snapshot", "UPDATE vm_runtime_snapshots AS s"),
    ("outcome", "INSERT INTO vm_execution_results"),
    ("outcome wait", "FROM vm_execution_results"),
    ("outcome wait", "FROM vm_runtime_snapshots\nWHERE vm_id = ANY"),
    ("executable upsert", "WITH existing AS ("),
    ("schedules poll", "FROM schedules"),
]
# Polls and checks that run whether or not there is work: counted per instance, not placed.
BACKGROUND = {"claim", "sleep poll", "outcome wait", "schedules poll", "pool check",
              "refresh pins", "executable upsert"}


def kind_of(text):
    t = text.strip()
    if t == "":
        return "pool check"
    for kind, fragment in KINDS:
        if fragment and fragment in t:
            return kind
    if t.upper() in ("BEGIN", "COMMIT", "ROLLBACK"):
        return t.lower()
    return "other: " + " ".join(t.split())[:60]


def entries(path):
    """(time in ms, pid, kind, duration ms) of every logged statement, in log order."""
    out = []
    current = None
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = LINE.match(line)
            if m:
                if current is not None:
                    out.append(current)
                    current = None
                stamp, pid, level, rest = m.groups()
                d = DURATION.match(rest) if level == "LOG" else None
                if d is None:
                    continue
                t = datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1000.0
                current = [t, int(pid), float(d.group(1)), d.group(2)]
            elif current is not None and line.startswith("\t"):
                current[3] += "\n" + line[1:]
    if current is not None:
        out.append(current)
    return [(t, pid, kind_of(text), dur) for t, pid, dur, text in out]


def windows(events):
    """Per instance: the events from its registration up to the next one."""
    starts = [i for i, e in enumerate(events) if e[2] == "register"]
    for a, b in zip(starts, starts[1:] + [len(events)]):
        yield events[a:b]


def placed(window):
    """The window's stages (kind, ms after the registration) and its background counts."""
    t0 = window[0][0]
    stages = []
    background = collections.Counter()
    for t, _pid, kind, _dur in window[1:]:
        if kind in BACKGROUND:
            background[kind] += 1
            # The bridge's first outcome wait follows the registration's commit; the first
            # claim after it is the one that sees the new row.
            if kind == "outcome wait" and not stages:
                stages.append(("register committed", t - t0))
            elif kind == "claim" and len(stages) == 1:
                stages.append(("claim (took it)", t - t0))
            continue
        stages.append((kind, t - t0))
    return stages, background


def main():
    events = entries(sys.argv[1])
    per_instance = [placed(w) for w in windows(events)]
    # The first instance is the warm-up (a cold cache, a new worker): leave it out.
    per_instance = per_instance[1:]
    if not per_instance:
        sys.exit("no registrations in the log")
    signatures = collections.Counter(tuple(k for k, _ in s) for s, _ in per_instance)
    signature, count = signatures.most_common(1)[0]
    print(f"instances: {len(per_instance)}; {count} share the most frequent sequence "
          f"({len(signatures)} sequences)")
    chosen = [s for s, _ in per_instance if tuple(k for k, _ in s) == signature]
    print(f"{'stage':<22}{'end ms':>10}{'step ms':>10}")
    print(f"{'register (bridge)':<22}{0.0:>10.2f}{'':>10}")
    previous = [0.0] * len(chosen)
    for i, kind in enumerate(signature):
        ends = [s[i][1] for s in chosen]
        steps = [e - p for e, p in zip(ends, previous)]
        print(f"{kind:<22}{statistics.median(ends):>10.2f}{statistics.median(steps):>10.2f}")
        previous = ends
    totals = collections.Counter()
    for _, b in per_instance:
        totals.update(b)
    print("background statements per instance: " + ", ".join(
        f"{k} {v / len(per_instance):.1f}" for k, v in sorted(totals.items())))


if __name__ == "__main__":
    main()
