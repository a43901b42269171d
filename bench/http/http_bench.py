"""The node's HTTP listeners under idle and heavy clients, against a real trelvon-node.

  idle:  N connections opened and left silent on the main listener; then /healthz and /metrics
         are asked every half second: the status each answers over time (503s and for how
         long), the node's threads before and while the connections are held.
  deep:  C clients walk 1,000-event pages of the events list while one client reads the
         instances page: its answer times (p50, p99), and the node's resident memory before,
         at its peak and some seconds after the readers ended.
  flood: a node under an open-file limit of 256, idle, then N clients per listener (main and
         metrics) that keep reopening connections (the node stays out of descriptors): the
         node's CPU (share of a core, threads that ended included; its busiest threads with
         their wake-ups per second) idle and over the flood, its CPU per second over the flood
         (p50, max), and probe rounds meanwhile (/healthz, then /metrics, each on a new
         connection; a round starts every `--flood-round-seconds`, or once the last ended):
         how many in the flood's time, and their answer times.
  reserve: C ordinary clients walk 1,000-event pages (a new connection per page, every answer
         read), more than the listener's 256 connections; beside them /healthz is asked every
         half second on a new connection: the probes answered 200 and the others' statuses,
         their answer times, the pages read and refused, and the node's CPU.
  halfclose: each page asked N times on a new connection whose client ends its side right
         after the request (shutdown(SHUT_WR), a legal HTTP/1.1 half-close): per page, the
         answers by status, or how the connection ended without one.
  pipeline: P connections that each pipeline R requests for the 1,000-event page and read
         nothing, all closed and reopened every `--renew-seconds`; beside them, every
         `--round-seconds`, a round of fresh requests (one connection each) for /healthz, the
         instances page, a short events page, a VM's timeline as the console's instance page
         asks it (500 events) and the console page: per page, the rounds it answered 200 (within
         `--answer-seconds`) and the statuses of the others.

Prints one line per figure. The database must hold the engine schema (the node migrates the
observability schema; the events are inserted once it has).
"""
import argparse
import http.client
import os
import re
import resource
import socket
import statistics
import subprocess
import threading
import time

import psycopg2

STARTED = re.compile(r"http server started task_name=(.+?) addr=127\.0\.0\.1:(\d+)")
READY = "workload manager starting"


def start_node(node, database_url, open_files=None, log=None):
    """The node, its main and metrics HTTP ports; its output goes to `log` (appended) or away."""
    # The workers' runner is the node's sibling trelvon-worker.
    env = {"PATH": os.path.dirname(os.path.abspath(node)) + os.pathsep + os.environ["PATH"],
           "NO_COLOR": "1",
           "TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
           "TRELVON_HTTP_ENABLED": "true", "TRELVON_HTTP_ADDR": "127.0.0.1:0",
           "METRICS_ADDR": "127.0.0.1:0", "TRELVON_WORKER_GRPC_ADDR": "127.0.0.1:0"}
    for name in ("PGPASSFILE", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"):
        if name in os.environ:
            env[name] = os.environ[name]
    def limit():
        if open_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
    proc = subprocess.Popen([node], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, preexec_fn=limit)
    ports = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("the node ended during its start")
        m = STARTED.search(line)
        if m:
            ports[m.group(1)] = int(m.group(2))
        if READY in line:
            break
    def drain():
        out = open(log, "a") if log else None
        for line in proc.stdout:
            if out:
                out.write(line)
                out.flush()

    threading.Thread(target=drain, daemon=True).start()
    return proc, ports["main http server"], ports["metrics http server"]


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def get(port, path, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return None, b""
    finally:
        conn.close()


def populate(database_url, events):
    """`events` events of 20 nodes and events/10 VMs over the last hour."""
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        # The instance trigger of a node before schema version 6 finds its tables only on
        # this search path.
        cur.execute("SET search_path TO observability, public")
        cur.execute(
            """
            INSERT INTO observability.observability_events (node_id, node_sequence, at, kind, payload)
            SELECT ('00000000-0000-4000-8000-0000000000' || lpad(mod(i, 20)::text, 2, '0'))::uuid,
                   i / 20,
                   now() - interval '1 hour' + (i * interval '3600 seconds') / %s,
                   CASE WHEN mod(i, 2) = 0 THEN 'vm_driver.vm_started'
                        ELSE 'vm_driver.effect_emitted.action_call' END,
                   jsonb_build_object(
                       'source', 'vm_driver',
                       'vm_id', ('10000000-0000-4000-8000-' || lpad((i / 10)::text, 12, '0')),
                       'run_sequence', mod(i, 10),
                       'observation', CASE WHEN mod(i, 2) = 0
                           THEN '{"kind":"vm_started"}'::jsonb
                           ELSE jsonb_build_object('kind', 'effect_emitted', 'effect_number', 0,
                                'effect', jsonb_build_object('kind', 'action_call',
                                'promise_state_id', 0, 'action_name', 'fetch_' || i,
                                'module_name', 'shop.actions'))
                       END)
            FROM generate_series(0, %s - 1) AS i
            """, (events, events))


def idle(port, metrics_port, pid, connections, watch_seconds):
    threads_before = threads_of(pid)
    held = []
    for _ in range(connections):
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
    for _ in range(connections):
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", metrics_port))
            held.append(s)
        except OSError:
            s.close()
    opened = time.monotonic()
    time.sleep(0.5)
    threads_held = threads_of(pid)
    statuses = []
    while time.monotonic() - opened < watch_seconds:
        t = time.monotonic()
        health, _ = get(port, "/healthz", timeout=10)
        took_ms = (time.monotonic() - t) * 1000
        metrics, _ = get(metrics_port, "/metrics", timeout=10)
        statuses.append((time.monotonic() - opened, health, metrics, took_ms))
        if health == 200 and metrics == 200 and len(statuses) >= 4:
            break
        time.sleep(0.5)
    refused = [s for s in statuses if s[1] != 200 or s[2] != 200]
    print(f"idle: {connections} silent connections on each listener held open")
    print(f"idle: threads {threads_before} -> {threads_held}")
    print(f"idle: first /healthz {statuses[0][1]} in {statuses[0][3]:.1f} ms, /metrics "
          f"{statuses[0][2]}")
    if refused:
        print(f"idle: refused (healthz or metrics not 200) until {refused[-1][0]:.1f} s after "
              f"opening ({len(refused)} of {len(statuses)} probes)")
    else:
        print(f"idle: every probe answered 200 ({len(statuses)} probes)")
    open_now = 0
    for s in held:
        try:
            s.setblocking(False)
            if s.recv(1) == b"":
                continue
        except BlockingIOError:
            open_now += 1
        except OSError:
            continue
    print(f"idle: still open on the client side: {open_now} of {len(held)}")
    for s in held:
        s.close()


def deep(port, pid, clients, seconds):
    now = time.time()
    frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3700))
    to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 60))
    stop = threading.Event()
    pages = [0]
    failures = [0]
    lock = threading.Lock()

    def reader(i):
        after = None
        while not stop.is_set():
            path = f"/api/observability-events?from={frm}&to={to}&limit=1000"
            if after:
                path += f"&after={after}"
            status, body = get(port, path, timeout=60)
            with lock:
                if status == 200:
                    pages[0] += 1
                else:
                    failures[0] += 1
            if status == 200:
                m = re.search(rb'"next":"([^"]*)"', body)
                after = m.group(1).decode() if m else None

    def instances():
        out = []
        while not stop.is_set():
            t = time.monotonic()
            status, _ = get(port, f"/api/observability-state/instances?from={frm}&to={to}&limit=50")
            out.append(((time.monotonic() - t) * 1000, status))
            time.sleep(0.05)
        return out

    quiet = []
    for _ in range(40):
        t = time.monotonic()
        get(port, f"/api/observability-state/instances?from={frm}&to={to}&limit=50")
        quiet.append((time.monotonic() - t) * 1000)
    rss_before = rss_mib(pid)
    threads = [threading.Thread(target=reader, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    samples = []
    sampler = threading.Thread(target=lambda: samples.extend(instances()))
    sampler.start()
    peak = rss_before
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, rss_mib(pid))
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    sampler.join()
    ended = time.monotonic()
    time.sleep(5)
    rss_after = rss_mib(pid)
    times = sorted(s[0] for s in samples)
    bad = sum(1 for s in samples if s[1] != 200)

    def pct(p):
        return times[min(len(times) - 1, int(len(times) * p))]
    print(f"deep: instances page alone p50 {statistics.median(quiet):.1f} ms")
    print(f"deep: {clients} clients reading 1000-event pages for {seconds} s: {pages[0]} pages, "
          f"{failures[0]} failed")
    print(f"deep: instances page under load: {len(times)} reads, p50 {pct(0.5):.1f} ms, "
          f"p99 {pct(0.99):.1f} ms, max {times[-1]:.1f} ms, not 200: {bad}")
    print(f"deep: memory {rss_before:.0f} MiB before, {peak:.0f} MiB peak, {rss_after:.0f} MiB "
          f"{time.monotonic() - ended:.0f} s after the readers ended")


def cpu_by_thread(pid):
    """(CPU ticks, context switches) per live thread."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                st = f.read()
            with open(f"/proc/{pid}/task/{t}/status") as f:
                switches = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        fields = st[st.rindex(")") + 2:].split()
        out[(t, name)] = (int(fields[11]) + int(fields[12]), switches)
    return out


def process_ticks(pid):
    """CPU ticks of the whole process, threads that have ended included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_share(pid, seconds):
    """The node's CPU over `seconds` as a share of one core (the whole process, ended threads
    included) and its busiest live threads with their wake-ups per second."""
    before, total_before, started = cpu_by_thread(pid), process_ticks(pid), time.monotonic()
    time.sleep(seconds)
    after, total_after = cpu_by_thread(pid), process_ticks(pid)
    elapsed = time.monotonic() - started
    tick = os.sysconf("SC_CLK_TCK")
    by_name = {}
    for key, (ticks, switches) in after.items():
        was_ticks, was_switches = before.get(key, (0, 0))
        share, wakes = by_name.get(key[1], (0, 0))
        by_name[key[1]] = (share + (ticks - was_ticks) / tick / elapsed,
                           wakes + (switches - was_switches) / elapsed)
    busiest = sorted(by_name.items(), key=lambda kv: (-kv[1][0], -kv[1][1]))[:4]
    return (f"{(total_after - total_before) / tick / elapsed * 100:.1f}% of a core ("
            + ", ".join(f"{n}: {v * 100:.1f}%, {w:.0f} wake-ups/s" for n, (v, w) in busiest)
            + ")")


def flood(port, metrics_port, pid, clients, seconds, round_seconds):
    print(f"flood: idle before: {cpu_share(pid, 4)}")
    stop = threading.Event()
    opened = [0]

    def reopen(target):
        socks = []
        while not stop.is_set():
            while len(socks) < clients:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", target))
                socks.append(s)
                opened[0] += 1
            for s in socks[:clients // 10]:
                s.close()
            socks = socks[clients // 10:]
            time.sleep(0.02)
        for s in socks:
            s.close()

    flooders = [threading.Thread(target=reopen, args=(p,)) for p in (port, metrics_port)]
    started = time.monotonic()
    for t in flooders:
        t.start()
    time.sleep(2)
    probe_stop = threading.Event()
    rounds = []

    def prober():
        while not probe_stop.is_set():
            t = time.monotonic()
            health, _ = get(port, "/healthz", timeout=10)
            took = time.monotonic() - t
            metrics, _ = get(metrics_port, "/metrics", timeout=10)
            if not probe_stop.is_set():
                rounds.append((health, metrics, took))
            probe_stop.wait(max(0.0, round_seconds - (time.monotonic() - t)))

    probing = threading.Thread(target=prober)
    probing.start()
    per_second = []
    tick = os.sysconf("SC_CLK_TCK")
    first, last, at = process_ticks(pid), process_ticks(pid), time.monotonic()
    busiest = cpu_by_thread(pid)
    while time.monotonic() - at < seconds - 0.01:
        time.sleep(1)
        now = process_ticks(pid)
        per_second.append((now - last) / tick * 100)
        last = now
    share = (last - first) / tick / (time.monotonic() - at) * 100
    after = cpu_by_thread(pid)
    probe_stop.set()
    probing.join()
    stop.set()
    for t in flooders:
        t.join()
    rate = opened[0] / (time.monotonic() - started)
    top = sorted(((name, (ticks - busiest.get((tid, name), (0, 0))[0]) / tick / seconds)
                  for (tid, name), (ticks, _) in after.items()), key=lambda kv: -kv[1])[:3]
    per_second.sort()
    print(f"flood: {clients} clients per listener reopening at {rate:.0f}/s: {share:.1f}% of a "
          f"core, per second p50 {per_second[len(per_second) // 2]:.0f}%, max "
          f"{per_second[-1]:.0f}% (" + ", ".join(f"{n}: {v * 100:.1f}%" for n, v in top) + ")")
    took = sorted(r[2] * 1000 for r in rounds)
    print(f"flood: {len(rounds)} probe rounds in {seconds:.0f} s: /healthz "
          f"{sum(1 for r in rounds if r[0] == 200)} 200, /metrics "
          f"{sum(1 for r in rounds if r[1] == 200)} 200; /healthz p50 "
          f"{took[len(took) // 2] if took else 0:.0f} ms, max {took[-1] if took else 0:.0f} ms")
    time.sleep(2)
    print(f"flood: idle after: {cpu_share(pid, 4)}")


def reserve(port, pid, clients, seconds, interval):
    now = time.time()
    frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3700))
    to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 60))
    stop = threading.Event()
    counts = {"pages": 0, "refused": 0, "failed": 0}
    lock = threading.Lock()

    def reader():
        after = None
        while not stop.is_set():
            path = f"/api/observability-events?from={frm}&to={to}&limit=1000"
            if after:
                path += f"&after={after}"
            status, body = get(port, path, timeout=60)
            with lock:
                key = "pages" if status == 200 else "refused" if status == 503 else "failed"
                counts[key] += 1
            if status == 200:
                m = re.search(rb'"next":"([^"]*)"', body)
                after = m.group(1).decode() if m else None

    readers = [threading.Thread(target=reader) for _ in range(clients)]
    for t in readers:
        t.start()
    time.sleep(3)
    before, at = process_ticks(pid), time.monotonic()
    probes = []
    while time.monotonic() - at < seconds:
        t = time.monotonic()
        status = status_or_failure(port, "/healthz", 10)
        probes.append((status, time.monotonic() - t))
        time.sleep(max(0.0, interval - (time.monotonic() - t)))
    share = (process_ticks(pid) - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - at)
    stop.set()
    for t in readers:
        t.join()
    others = {}
    for status, _ in probes:
        if status != 200:
            others[status] = others.get(status, 0) + 1
    took = sorted(p[1] * 1000 for p in probes)
    shown = ", ".join(f"{k}: {v}" for k, v in others.items())
    print(f"reserve: {clients} clients reading 1000-event pages; /healthz every {interval} s for "
          f"{seconds:.0f} s: {len(probes) - sum(others.values())} of {len(probes)} answered 200"
          + (f" ({shown})" if shown else "")
          + f", p50 {took[len(took) // 2]:.1f} ms, max {took[-1]:.1f} ms")
    print(f"reserve: pages read {counts['pages']}, refused 503 {counts['refused']}, failed "
          f"{counts['failed']}; node CPU {share * 100:.1f}% of a core")


def status_or_failure(port, path, timeout):
    """The status, or how the request failed: "timeout", "reset" or "closed" (no answer)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        return r.status
    except socket.timeout:
        return "timeout"
    except ConnectionResetError:
        return "reset"
    except (OSError, http.client.HTTPException):
        return "closed"
    finally:
        conn.close()


def pipeline(port, pid, connections, requests, renew_seconds, rounds, round_seconds,
             answer_seconds):
    now = time.time()
    frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3700))
    to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 60))
    deep_page = f"/api/observability-events?from={frm}&to={to}&limit=1000"
    ask = f"GET {deep_page} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * requests
    vm = "10000000-0000-4000-8000-000000000007"
    pages = {
        "healthz": "/healthz",
        "instances": f"/api/observability-state/instances?from={frm}&to={to}&limit=100",
        "events": f"/api/observability-events?from={frm}&to={to}&limit=100",
        "timeline": f"/api/observability-events/vms/{vm}/timeline?limit=500",
        "console": "/instances",
    }
    stop = threading.Event()
    opened = [0]

    def open_all():
        socks = []
        for _ in range(connections):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(ask)
                opened[0] += 1
            except OSError:
                pass
            socks.append(s)
        return socks

    def flooder():
        socks = open_all()
        while not stop.wait(renew_seconds):
            for s in socks:
                s.close()
            socks = open_all()
        for s in socks:
            s.close()

    threads_before = threads_of(pid)
    flood_thread = threading.Thread(target=flooder)
    flood_thread.start()
    time.sleep(2)
    answered = {name: 0 for name in pages}
    others = {name: {} for name in pages}
    times = {name: [] for name in pages}
    all_answered = 0
    peak_threads = threads_before
    for _ in range(rounds):
        started = time.monotonic()
        results = {}

        def one(name, path):
            t = time.monotonic()
            status = status_or_failure(port, path, answer_seconds)
            results[name] = (status, time.monotonic() - t)

        askers = [threading.Thread(target=one, args=item) for item in pages.items()]
        for t in askers:
            t.start()
        for t in askers:
            t.join()
        peak_threads = max(peak_threads, threads_of(pid))
        ok = True
        for name, (status, took) in results.items():
            times[name].append(took)
            if status == 200:
                answered[name] += 1
            else:
                ok = False
                others[name][status] = others[name].get(status, 0) + 1
        all_answered += ok
        time.sleep(max(0.0, round_seconds - (time.monotonic() - started)))
    stop.set()
    flood_thread.join()
    print(f"pipeline: {connections} connections x {requests} pipelined 1000-event pages, "
          f"renewed every {renew_seconds} s ({opened[0]} opened); {rounds} rounds every "
          f"{round_seconds} s, answer within {answer_seconds} s")
    for name in pages:
        shown = ", ".join(f"{k}: {v}" for k, v in others[name].items())
        ts = sorted(times[name])
        print(f"pipeline: {name}: {answered[name]} of {rounds} rounds 200"
              + (f" ({shown})" if shown else "")
              + f", p50 {ts[len(ts) // 2] * 1000:.0f} ms, max {ts[-1] * 1000:.0f} ms")
    print(f"pipeline: every page 200 in {all_answered} of {rounds} rounds; node threads "
          f"{threads_before} before, {peak_threads} at most")


def half_closed(port, path, timeout=30):
    """The status of a request whose client ends its side at once, or "closed" (no byte),
    "reset" or "timeout"."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        return "timeout"
    except ConnectionResetError:
        return "reset" if not got else int(got.split(b" ", 2)[1])
    finally:
        s.close()
    if not got:
        return "closed"
    return int(got.split(b" ", 2)[1])


def halfclose(port, times):
    now = time.time()
    frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3700))
    to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 60))
    pages = {
        "healthz": "/healthz",
        "console": "/instances",
        "instances": f"/api/observability-state/instances?from={frm}&to={to}&limit=100",
        "deep": f"/api/observability-events?from={frm}&to={to}&limit=1000",
    }
    for name, path in pages.items():
        outcomes = {}
        for _ in range(times):
            status = half_closed(port, path)
            outcomes[status] = outcomes.get(status, 0) + 1
        shown = ", ".join(f"{k}: {v}" for k, v in outcomes.items())
        print(f"halfclose: {name}: {outcomes.get(200, 0)} of {times} answered 200 ({shown})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--node", required=True)
    p.add_argument("--database-url", required=True)
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--idle-watch-seconds", type=float, default=75)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--flood-clients", type=int, default=1000)
    p.add_argument("--flood-seconds", type=float, default=25)
    p.add_argument("--flood-round-seconds", type=float, default=1.0)
    p.add_argument("--reserve-clients", type=int, default=300)
    p.add_argument("--reserve-seconds", type=float, default=60)
    p.add_argument("--probe-interval", type=float, default=0.5)
    p.add_argument("--pipeline-connections", type=int, default=300)
    p.add_argument("--pipeline-requests", type=int, default=20)
    p.add_argument("--renew-seconds", type=float, default=10.5)
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--round-seconds", type=float, default=3.5)
    p.add_argument("--answer-seconds", type=float, default=10)
    p.add_argument("--halfclose-times", type=int, default=10)
    p.add_argument("--only", choices=["idle", "deep", "flood", "pipeline", "reserve", "halfclose"])
    a = p.parse_args()
    if a.only == "flood":
        proc, port, metrics_port = start_node(a.node, a.database_url, open_files=256)
        try:
            flood(port, metrics_port, proc.pid, a.flood_clients, a.flood_seconds,
                  a.flood_round_seconds)
        finally:
            proc.terminate()
            proc.wait(timeout=60)
        return
    proc, port, metrics_port = start_node(a.node, a.database_url)
    try:
        if a.only != "idle":
            with psycopg2.connect(a.database_url) as conn, conn.cursor() as cur:
                cur.execute("SELECT count(*) FROM observability.observability_events")
                have = cur.fetchone()[0]
            if have < a.events:
                populate(a.database_url, a.events - have)
        if a.only == "pipeline":
            pipeline(port, proc.pid, a.pipeline_connections, a.pipeline_requests,
                     a.renew_seconds, a.rounds, a.round_seconds, a.answer_seconds)
            return
        if a.only == "halfclose":
            halfclose(port, a.halfclose_times)
            return
        if a.only == "reserve":
            reserve(port, proc.pid, a.reserve_clients, a.reserve_seconds, a.probe_interval)
            return
        if a.only != "deep":
            idle(port, metrics_port, proc.pid, a.idle_connections, a.idle_watch_seconds)
        if a.only != "idle":
            deep(port, proc.pid, a.clients, a.seconds)
    finally:
        proc.terminate()
        proc.wait(timeout=60)


if __name__ == "__main__":
    main()
