"""The node's HTTP listeners out of places and descriptors, crowded by clients that reopen
whatever the node closes: its probes are answered in time whatever waits in the backlog, and
the clients it has heard from keep their places."""
import http.client
import os
import random
import re
import resource
import threading
import time

import pytest

from crowd import Crowd, percentile, timed_get, timed_h2_get
from node_process import Node
from polling import wait_until
from test_http import EVENTS_PAGE, insert_events

STARTED = r"INFO trelvon_http_bringup: http server started task_name={} addr=127\.0\.0\.1:(\d+)"
# What a probe may take, as the product promises it, and what a client waits at most.
PROMISED = 2.0
PATIENCE = 10


@pytest.fixture
def node(build_dir, database_url):
    """A ready node with both listeners; (node, main port, metrics port)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    try:
        started = Node(build_dir, {"TRELVON_DATABASE_URL": database_url,
                                   "TRELVON_WORKER_COUNT": "1", "TRELVON_HTTP_ENABLED": "true",
                                   "TRELVON_HTTP_ADDR": "127.0.0.1:0"})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        started.ready()
        ports = [int(re.search(r"addr=127\.0\.0\.1:(\d+)",
                               started.wait_for_line(STARTED.format(task))).group(1))
                 for task in ("main http server", "metrics http server")]
        yield started, ports[0], ports[1]
    finally:
        started.stop()


def get_text(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        return conn.getresponse().read().decode()
    finally:
        conn.close()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def limit_open_files(node, limit):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(node.process.pid, resource.RLIMIT_NOFILE, (limit, hard))


def probe_for(seconds, probes):
    """Runs the probes (callables answering (status, seconds)) in turn until `seconds` pass."""
    results = []
    ends = time.monotonic() + seconds
    while time.monotonic() < ends:
        for probe in probes:
            results.append(probe())
    return results


def check_in_time(results, bound=PROMISED):
    """Every probe answered 200, and nearly every one (p95) within `bound` (the promised 2 s)."""
    assert [r for r in results if r[0] != 200] == [], results
    took = [t for _, t in results]
    assert percentile(took, 95) < bound, (
        f"p50 {percentile(took, 50):.3f} s, p95 {percentile(took, 95):.3f} s, "
        f"max {max(took):.3f} s of {len(took)} probes")


FLOODS = {
    # 1,000 clients on each listener reopening whatever the node closes, at an open-file
    # limit of 256, and of 1,024.
    "both listeners, 256 files": (256, (("silent", "main", 1000), ("silent", "metrics", 1000))),
    "both listeners, 1024 files": (1024, (("silent", "main", 1000), ("silent", "metrics", 1000))),
    "the metrics listener only": (256, (("silent", "metrics", 1000),)),
    # More clients than places, each sending a byte of a head every 0.9 s; and ten times the
    # places, reopened at once when refused: more than a probe could wait behind if the backlog
    # were taken 64 at a time after each rest (3.5 s).
    "300 touching clients": (1024, (("touching", "main", 300),)),
    "2,500 touching clients": (4096, (("touching", "main", 2500),)),
}


@pytest.mark.parametrize("flood", FLOODS)
def test_out_of_places_probes_are_answered_whatever_waits_in_the_backlog(node, flood):
    node, main, metrics = node
    limit, groups = FLOODS[flood]
    ports = {"main": main, "metrics": metrics}
    limit_open_files(node, limit)
    crowd = Crowd([(kind, ports[port], count) for kind, port, count in groups])
    try:
        time.sleep(2)  # the clients fill the listeners and their backlogs
        results = probe_for(6, [lambda: timed_get(main, "/healthz", PATIENCE),
                                lambda: timed_get(metrics, "/metrics", PATIENCE)])
    finally:
        crowd.stop()
    check_in_time(results)
    assert node.alive()


def test_a_late_probe_beside_silent_clients_that_reopen_keeps_its_place(node):
    """Out of descriptors, 64 silent clients reopening whatever the node closes: a probe whose
    request follows its connection by 0.3 s is answered 45 times of 45, and so are prompt
    probes between them."""
    node, main, _ = node
    pid = node.process.pid
    limit_open_files(node, open_descriptors(pid) + 16)
    crowd = Crowd([("silent", main, 64)])
    late, prompt = [], []
    try:
        time.sleep(1.5)
        for _ in range(45):
            late.append(timed_get(main, "/healthz", PATIENCE, delay=0.3))
            prompt.append(timed_get(main, "/healthz", PATIENCE))
    finally:
        crowd.stop()
    assert [r for r in late if r[0] != 200] == [], late
    check_in_time(prompt)
    assert node.alive()


@pytest.mark.parametrize("full", ["every place busy", "out of descriptors"])
def test_an_http2_probe_at_a_full_reserve_is_answered_as_an_http1_probe(node, database_url, full):
    """64 silent clients reopening whatever the node closes, beside 300 clients reading event
    pages that keep every place busy, or at 16 free descriptors: HTTP/2 probes and HTTP/1.1
    probes in turn are answered alike, a 200 on their stream."""
    node, main, _ = node
    groups = [("silent", main, 64)]
    if full == "every place busy":
        insert_events(database_url, 1000)
        groups.append(("reading", main, 300))
    else:
        limit_open_files(node, open_descriptors(node.process.pid) + 16)
    crowd = Crowd(groups, page=EVENTS_PAGE)
    results = {"h1": [], "h2": []}
    try:
        time.sleep(1.5)
        for _ in range(30):
            results["h2"].append(timed_h2_get(main, "/healthz", PATIENCE))
            results["h1"].append(timed_get(main, "/healthz", PATIENCE))
    finally:
        crowd.stop()
    assert [r for r in results["h2"] + results["h1"] if r[0] != 200] == [], results
    assert node.alive()


def node_cpu_seconds(pid):
    """The CPU time the process has used (user and system), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answered_share(results):
    return sum(1 for status, _ in results if status == 200) / len(results)


@pytest.mark.parametrize("kind", ["h2 ping", "h2 stream"])
def test_http2_clients_that_only_ping_keep_no_place_from_a_probe(node, kind):
    """300 HTTP/2 connections sending a PING every 0.9 s, with no request or with one whose body
    never ends, reopened whenever the node ends them: /healthz on the main listener (HTTP/1.1
    and HTTP/2) is answered at least 95 times in 100. A PING asks nothing: it keeps no place."""
    node, main, metrics = node
    crowd = Crowd([(kind, main, 300)])
    try:
        time.sleep(2.5)  # past the second that a new connection keeps its place
        results = probe_for(5, [lambda: timed_get(main, "/healthz", PATIENCE),
                                lambda: timed_h2_get(main, "/healthz", PATIENCE)])
    finally:
        crowd.stop()
    assert answered_share(results) >= 0.95, results
    assert node.alive()


def test_requests_in_pieces_keep_their_places_beside_the_other_listeners_flood(node,
                                                                             database_url):
    """At 256 open files, 2,000 silent clients reopening on the metrics listener take every
    descriptor the main listener frees; there, clients sending GET /healthz in seven pieces half
    a second apart (beside slow readers and open console pages, which are idle between their
    requests) have at least 99 requests in 100 answered: a head still arriving keeps its place
    ahead of a client idle since its answer."""
    node, main, metrics = node
    insert_events(database_url, 1000)
    limit_open_files(node, 256)
    crowd = Crowd([("silent", metrics, 2000), ("pieces", main, 40, "/healthz"),
                   ("reading", main, 40, EVENTS_PAGE), ("page", main, 60, "/")])
    try:
        time.sleep(10)
    finally:
        crowd.stop()
    pieces = crowd.by_kind["pieces"]
    assert pieces["whole"] >= 40, crowd.by_kind
    assert pieces["cut"] <= pieces["whole"] // 100, crowd.by_kind
    assert node.alive()


INSTANCES = ("/api/observability-state/instances?from=2026-01-01T00:00:00Z"
             "&to=2026-01-02T00:00:00Z&limit=100")
# A listener's places and the reserve beyond them (the server's defaults): the most connection
# threads it runs.
PLACES_AND_RESERVE = 256 + 16
# Floods of clients of the API beside the node's users: each pipelining five requests, reading
# the answers and starting again on a new connection; each sending one, reading the answer and
# starting again. What the users (asking the console on a new connection every second) and
# the open tabs (asking again 1 to 5 s after each answer) have answered at least: beside the
# pipelining clients, whose places a newcomer takes, most (98-100% of the users and 88-100% of
# the tabs in runs of a few hundred answers; a listener that left freed places to the flood
# answered 31-68% and 46-69%); beside the reconnecting ones, which hold theirs while they are
# answered and otherwise wait in the backlog in the order they came, more than half (58-75% of
# the users and 55-81% of the tabs; 54-81% and 56-85% with every core busy), where a listener
# that took the whole backlog after each rest, so that the clients it had just refused stood
# ahead of the users, answered 24-38% and 20-38% (17-21% and 18-28% with every core busy).
API_FLOODS = {
    "1,000 pipelining": ("pipelining", 1000, 0.75),
    "2,560 reconnecting": ("asking", 2560, 0.4),
}


def http_conn_threads(pid):
    """The node's connection threads (every listener's pool names them alike)."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == "http conn"
        except OSError:
            pass  # the thread ended
    return count


def status_share(counts, status="200"):
    asked = sum(n for key, n in counts.items() if key not in ("whole", "cut"))
    return counts.get(status, 0) / max(1, asked)


@pytest.mark.parametrize("flood", API_FLOODS)
def test_beside_a_flood_of_api_clients_users_are_answered_probes_in_time_threads_bounded(
        node, database_url, flood):
    """A flood of API clients that reopen at once whatever the node answers or refuses, beside
    20 users asking the console on new connections and 20 open tabs: the users and tabs are
    mostly answered (the pipelining clients give their places up; a reconnecting client just
    refused waits in the backlog behind the users that came before it), probes on both
    listeners in HTTP/1.1 and HTTP/2 are answered within the promised 2 s (p99) and the main
    listener runs at most as many connection threads as it has places and reserve (a client
    given up for a newcomer keeps its thread counted until its handler returns)."""
    node, main, metrics = node
    pid = node.process.pid
    insert_events(database_url, 1000)
    kind, count, floor = API_FLOODS[flood]
    used, started = node_cpu_seconds(pid), time.monotonic()
    crowd = Crowd([(kind, main, count, INSTANCES), ("user", main, 20, "/instances"),
                   ("tab", main, 20, "/instances")])
    threads = []
    try:
        time.sleep(2)
        # The main listener's probes while its threads are counted (the metrics listener has
        # had no connection yet: every connection thread is the main listener's), then the
        # metrics listener's.
        counting = threading.Event()

        def count_threads():
            while not counting.wait(0.05):
                threads.append(http_conn_threads(pid))

        counter = threading.Thread(target=count_threads)
        counter.start()
        try:
            results = probe_for(4, [lambda: timed_get(main, "/healthz", PATIENCE),
                                    lambda: timed_h2_get(main, "/healthz", PATIENCE)])
        finally:
            counting.set()
            counter.join()
        results += probe_for(3, [lambda: timed_get(metrics, "/metrics", PATIENCE),
                                 lambda: timed_h2_get(metrics, "/metrics", PATIENCE)])
    finally:
        crowd.stop()
    took = [t for _, t in results]
    what = (f"{dict(crowd.by_kind)}; probes p50 {percentile(took, 50):.3f} s, "
            f"p99 {percentile(took, 99):.3f} s, max {max(took):.3f} s of {len(took)}; "
            f"http conn threads at most {max(threads)}; users' answers p50 "
            f"{percentile(crowd.took['user'] or [0], 50):.3f} s, max "
            f"{max(crowd.took['user'] or [0]):.3f} s; the node used "
            f"{node_cpu_seconds(pid) - used:.1f} CPU-s in {time.monotonic() - started:.1f} s")
    print(what)
    assert [r for r in results if r[0] != 200] == [], what
    assert percentile(took, 99) < PROMISED, what
    assert max(threads) <= PLACES_AND_RESERVE, what
    assert status_share(crowd.by_kind["user"]) >= floor, what
    assert status_share(crowd.by_kind["tab"]) >= floor, what
    assert node.alive()


def test_a_crowd_touching_heads_costs_the_node_little(node):
    """300 clients sending a byte of a head every 0.9 s on the main listener, more than its
    places and reserve, each reopened at once when the node closes it: the node spends well
    under a quarter of a core on them (a refused client waits for the listener's pace instead of
    pushing another out at once), and probes are answered in time."""
    node, main, metrics = node
    pid = node.process.pid
    crowd = Crowd([("touching", main, 300)])
    try:
        time.sleep(2)
        used, started = node_cpu_seconds(pid), time.monotonic()
        results = []
        while time.monotonic() < started + 6:
            results.append(timed_get(main, "/healthz", PATIENCE))
            time.sleep(0.5)
        share = (node_cpu_seconds(pid) - used) / (time.monotonic() - started)
    finally:
        crowd.stop()
    assert share < 0.25, f"the node used {share:.0%} of a core, the crowd reopened {crowd.reopened}"
    check_in_time(results)
    assert node.alive()


# The kinds of clients a mix draws from, with the counts one may bring: (kind, listener), and
# the path the clients ask for when not the mix's page.
KINDS = {
    ("silent", "main"): (0, 300, 1000),
    ("silent", "metrics"): (0, 300, 1000),
    ("touching", "main"): (0, 300),
    ("reading", "main"): (0, 40),
    ("h2 ping", "main"): (0, 300),
    ("h2 stream", "main"): (0, 300),
    ("pieces", "main", "/healthz"): (0, 20),
}
# Kinds that hold more than the main listener's places with clients that ask nothing: beside
# them, requests in pieces (which look alike until whole) may be refused.
CROWDING_MAIN = ("touching", "h2 ping", "h2 stream")
PROBES = ("h1 main", "h1 metrics", "h2 main", "late h1 main")


def mix(rng):
    """One generated mix: an open-file limit, the crowd, and the probes' order."""
    limit = rng.choice((256, 1024))
    groups = [(kind, port, rng.choice(counts), *path)
              for (kind, port, *path), counts in KINDS.items()]
    probes = rng.sample(PROBES, len(PROBES))
    return limit, [g for g in groups if g[2] > 0], probes


def test_generated_mixes_of_clients_leave_every_probe_answered_in_time(node):
    """Mixes of client kinds drawn from a fixed seed (silent, touching, slow reading, HTTP/2
    pinging with and without a request that never ends, requests in pieces; HTTP/1.1, late and
    HTTP/2 probes) at open-file limits of 256 and 1,024: every probe is answered within the
    promised 2 s, the slow readers' answers arrive whole, and so do the requests in pieces unless
    a crowd that asks nothing holds the main listener. TRELVON_CROWD_MIXES runs more of
    them (by hand); TRELVON_CROWD_SEED draws others."""
    node, main, metrics = node
    ports = {"main": main, "metrics": metrics}
    # The console's script: a large page (some 370 KB).
    script = re.search(r'src="(/assets/[^"]+\.js)"', get_text(main, "/")).group(1)
    rng = random.Random(int(os.environ.get("TRELVON_CROWD_SEED", "144")))
    probe_of = {
        "h1 main": lambda: timed_get(main, "/healthz", PATIENCE),
        "h1 metrics": lambda: timed_get(metrics, "/metrics", PATIENCE),
        "h2 main": lambda: timed_h2_get(main, "/healthz", PATIENCE),
        "late h1 main": lambda: timed_get(main, "/healthz", PATIENCE, delay=0.3),
    }
    for round_ in range(int(os.environ.get("TRELVON_CROWD_MIXES", "3"))):
        limit, groups, order = mix(rng)
        what = f"mix {round_}: {limit} files, {groups}, probes {order}"
        limit_open_files(node, limit)
        crowd = Crowd([(kind, ports[port], count, *path) for kind, port, count, *path in groups],
                      page=script, seed=round_)
        try:
            time.sleep(1.5)
            results = probe_for(4, [probe_of[name] for name in order])
        finally:
            crowd.stop()
        # The late probe's 0.3 s counts against it.
        results = [(status, took - (0.3 if i % len(order) == order.index("late h1 main") else 0))
                   for i, (status, took) in enumerate(results)]
        try:
            check_in_time(results)
        except AssertionError as e:
            raise AssertionError(f"{what}: {e}") from None
        # A reader starved of CPU for a second (the crowd runs on one thread, at load) is one
        # that does not read, whose place may go: a few in a thousand, not more.
        reading = crowd.by_kind["reading"]
        assert reading["cut"] <= reading["whole"] // 200, f"{what}: {dict(crowd.by_kind)}"
        pieces = crowd.by_kind["pieces"]
        if not any(kind in CROWDING_MAIN for kind, *_ in groups):
            assert pieces["cut"] <= pieces["whole"] // 100, f"{what}: {dict(crowd.by_kind)}"
        limit_open_files(node, 4096)
        wait_until(lambda: open_descriptors(node.process.pid) < 200, timeout=30,
                   what="the crowd's connections closed")
    assert node.alive()
