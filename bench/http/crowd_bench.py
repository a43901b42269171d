"""Probes beside crowds of clients that reopen whatever the node closes (tests/e2e/crowd.py),
against a real trelvon-node: per case the probes' answer times (p50, p99, max) and failures,
the node's CPU (share of a core over the case), and the crowd's own clients served (whole
answers, requests ended unanswered, open pages dropped).

  both-256 / both-1024: 1,000 silent clients on each listener, open-file limit 256 / 1,024
  metrics-256 / metrics2000-256: 1,000 / 2,000 silent clients on the metrics listener only
  touching: 300 clients sending a byte of a head every 0.9 s
  late: 64 silent clients at 16 free descriptors; a probe whose request follows its connection
        by 0.3 s, and a prompt one, in turn
  h2: 300 clients reading event pages and 64 silent ones; HTTP/2 and HTTP/1.1 probes in turn
  protected: 1,000 silent clients on each listener at 256 files, beside 40 slow readers of a
        page of 1,000 events, 20 open console pages and 20 clients sending requests in pieces
  pieces-256: the same clients of the main listener beside 2,000 silent ones on the metrics
        listener only, at 256 files
  h2-ping / h2-stream: 300 HTTP/2 clients sending a PING every 0.9 s, with no request or with
        one whose body never ends; HTTP/1.1 and HTTP/2 probes and a page on a new connection

  bench/http/crowd_bench.sh [build dir] [case...]
"""
import argparse
import os
import sys
import time

import psycopg2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from crowd import Crowd, percentile, raise_open_file_limit, timed_get, timed_h2_get  # noqa: E402
from http_bench import get, populate, process_ticks, start_node  # noqa: E402

# The events `populate` wrote: the last hour's.
EVENTS_PAGE = ("/api/observability-events?from={}&to={}&limit=1000".format(
    *(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + d)) for d in (-3700, 60))))
PATIENCE = 15


def summary(results):
    took = sorted(t for s, t in results if s == 200)
    failed = [s for s, _ in results if s != 200]
    if not took:
        return f"0 of {len(results)} answered ({failed})"
    return (f"{len(took)} of {len(results)} answered 200, p50 {percentile(took, 50) * 1000:.1f} ms, "
            f"p99 {percentile(took, 99) * 1000:.1f} ms, max {took[-1] * 1000:.1f} ms"
            + (f", others {sorted(set(map(str, failed)))}" if failed else ""))


def run_case(name, pid, groups, probes, seconds, page=None, count=None, round_seconds=0.0):
    crowd = Crowd(groups, page=page)
    try:
        time.sleep(2)
        ticks, started = process_ticks(pid), time.monotonic()
        results = {label: [] for label, _ in probes}
        ends = started + seconds
        rounds = 0
        while (count is None and time.monotonic() < ends) or (count is not None and rounds < count):
            began = time.monotonic()
            for label, probe in probes:
                results[label].append(probe())
            rounds += 1
            time.sleep(max(0.0, began + round_seconds - time.monotonic()))
        cpu = (process_ticks(pid) - ticks) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - started)
    finally:
        crowd.stop()
    kinds = "; ".join(f"{kind} {dict(counts)}" for kind, counts in sorted(crowd.by_kind.items()))
    print(f"{name}: node CPU {cpu * 100:.1f}% of a core; crowd reopened {crowd.reopened}"
          + (f"; {kinds}" if kinds else ""), flush=True)
    for label, got in results.items():
        print(f"  {label}: {summary(got)}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--node", required=True)
    p.add_argument("--database-url", required=True)
    p.add_argument("--seconds", type=float, default=25)
    # A round of probes starts every this many seconds (0: each as soon as the last ended).
    p.add_argument("--round-seconds", type=float, default=0.0)
    p.add_argument("cases", nargs="*")
    a = p.parse_args()
    raise_open_file_limit()
    cases = a.cases or ["both-256", "both-1024", "metrics-256", "metrics2000-256", "touching",
                        "late", "h2", "protected", "pieces-256", "h2-ping", "h2-stream"]
    for case in cases:
        limit = {"both-256": 256, "metrics-256": 256, "metrics2000-256": 256, "protected": 256,
                 "pieces-256": 256,
                 "both-1024": 1024}.get(case)
        proc, main_port, metrics_port = start_node(a.node, a.database_url, open_files=limit)
        try:
            # The node has migrated the database.
            with psycopg2.connect(a.database_url) as conn, conn.cursor() as cur:
                cur.execute("SELECT count(*) FROM observability.observability_events")
                have = cur.fetchone()[0]
            if have < 1000:
                populate(a.database_url, 1000 - have)
            pid = proc.pid
            h1_main = ("/healthz", lambda: timed_get(main_port, "/healthz", PATIENCE))
            h1_metrics = ("/metrics", lambda: timed_get(metrics_port, "/metrics", PATIENCE))
            silent_both = [("silent", main_port, 1000), ("silent", metrics_port, 1000)]
            if case in ("both-256", "both-1024"):
                run_case(case, pid, silent_both, [h1_main, h1_metrics], a.seconds,
                         round_seconds=a.round_seconds)
            elif case in ("metrics-256", "metrics2000-256"):
                n = 2000 if case.startswith("metrics2000") else 1000
                run_case(case, pid, [("silent", metrics_port, n)], [h1_metrics, h1_main],
                         a.seconds,
                         round_seconds=a.round_seconds)
            elif case == "touching":
                run_case(case, pid, [("touching", main_port, 300)], [h1_main, h1_metrics],
                         a.seconds,
                         round_seconds=a.round_seconds)
            elif case == "late":
                import resource
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.prlimit(pid, resource.RLIMIT_NOFILE,
                                 (len(os.listdir(f"/proc/{pid}/fd")) + 16, hard))
                late = ("late /healthz (0.3 s)",
                        lambda: timed_get(main_port, "/healthz", PATIENCE, delay=0.3))
                run_case(case, pid, [("silent", main_port, 64)], [late, h1_main], 0, count=45)
            elif case == "h2":
                h2 = ("h2 /healthz", lambda: timed_h2_get(main_port, "/healthz", PATIENCE))
                run_case(case, pid, [("reading", main_port, 300), ("silent", main_port, 64)],
                         [h2, h1_main], 0, page=EVENTS_PAGE, count=60)
            elif case in ("h2-ping", "h2-stream"):
                h2 = ("h2 /healthz", lambda: timed_h2_get(main_port, "/healthz", PATIENCE))
                page = ("page /", lambda: timed_get(main_port, "/", PATIENCE))
                run_case(case, pid, [(case.replace("-", " "), main_port, 300)],
                         [h1_main, h2, page, h1_metrics], a.seconds,
                         round_seconds=a.round_seconds)
            elif case in ("protected", "pieces-256"):
                size = len(get(main_port, EVENTS_PAGE)[1])
                print(f"{case}: the slow readers' page is {size} bytes")
                flood = (silent_both if case == "protected"
                         else [("silent", metrics_port, 2000)])
                run_case(case, pid, flood + [("reading", main_port, 40, EVENTS_PAGE),
                                                   ("page", main_port, 20, "/"),
                                                   ("pieces", main_port, 20, "/healthz")],
                         [h1_main, h1_metrics], a.seconds,
                         round_seconds=a.round_seconds)
            else:
                raise SystemExit(f"unknown case {case}")
        finally:
            proc.terminate()
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
