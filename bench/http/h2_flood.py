"""HTTP/2 clients that grant almost no window, against a real trelvon-node: the node's memory
and threads before, at the peak and after, over several rounds.

Each round opens C connections with prior knowledge that set their initial stream window to 0
and ask the same events page (about 34 KB) R times each; every 2 s each connection opens its
connection window and its oldest unfinished stream by 20 KB. Meanwhile a fresh connection
asks /healthz over HTTP/2 every half second. After S seconds the clients close, and the node's
resident memory and threads are read 20 s and 60 s later.

Prints one line per figure. The database must hold the engine schema (the node migrates the
observability schema; the events are inserted once it has):

  /usr/bin/python3 bench/http/h2_flood.py --node build/default/bin/trelvon-node \
      --database-url postgresql://USER@127.0.0.1:PORT/DB [--rounds 2] [--clients 70]
"""
import argparse
import selectors
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import psycopg2

from http_bench import rss_mib, start_node, threads_of

NODE_A = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"
PAGE = ("/api/observability-events?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z"
        "&limit=100")
WINDOW_STEP = 20 * 1024
WINDOW_EVERY = 2.0


def insert_events(database_url, count):
    """`count` events of distinct VMs, about 340 bytes each on the wire."""
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SET search_path TO observability")
        cur.execute(
            "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) "
            "SELECT %s, n, '2026-01-01T00:00:00Z'::timestamptz + n * interval '1 second', "
            "'vm_driver.vm_started', jsonb_build_object('source', 'vm_driver', 'vm_id', "
            "gen_random_uuid(), 'run_sequence', 0, 'observation', "
            "jsonb_build_object('kind', 'vm_started'), 'note', repeat('x', 160))"
            " FROM generate_series(0, %s - 1) AS n", (NODE_A, count))


def request_headers(path):
    return [(":method", "GET"), (":path", path), (":scheme", "http"),
            (":authority", "localhost")]


class Slow:
    """One connection with a zero initial stream window and `requests` requests for the page."""

    def __init__(self, port, requests):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        self.open = []
        for _ in range(requests):
            stream = self.conn.get_next_available_stream_id()
            self.conn.send_headers(stream, request_headers(PAGE), end_stream=True)
            self.open.append(stream)
        self.ended = 0
        self.refused = 0
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.closed = True
            return
        for event in events:
            if isinstance(event, h2.events.ResponseReceived):
                if dict(event.headers).get(b":status") != b"200":
                    self.refused += 1
            elif isinstance(event, h2.events.StreamEnded):
                self.ended += 1
                if event.stream_id in self.open:
                    self.open.remove(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                if event.stream_id in self.open:
                    self.open.remove(event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.closed = True
        self.flush()

    def grant(self):
        if self.closed:
            return
        try:
            self.conn.increment_flow_control_window(WINDOW_STEP)
            if self.open:
                self.conn.increment_flow_control_window(WINDOW_STEP, stream_id=self.open[0])
        except h2.exceptions.ProtocolError:
            pass
        self.flush()

    def close(self):
        self.sock.close()


def probe(port):
    """/healthz over HTTP/2 on a fresh connection: its status, or None."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return None
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, request_headers("/healthz"), end_stream=True)
        sock.sendall(conn.data_to_send())
        while True:
            data = sock.recv(65536)
            if not data:
                return None
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    return int(dict(event.headers)[b":status"])
            sock.sendall(conn.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        return None
    finally:
        sock.close()


def flood_round(port, pid, clients, requests, seconds):
    threads_before, rss_before = threads_of(pid), rss_mib(pid)
    slow = [Slow(port, requests) for _ in range(clients)]
    sel = selectors.DefaultSelector()
    for s in slow:
        sel.register(s.sock, selectors.EVENT_READ, s)
    stop = threading.Event()
    probes = []

    def prober():
        while not stop.is_set():
            probes.append(probe(port))
            stop.wait(0.5)

    prober_thread = threading.Thread(target=prober)
    prober_thread.start()
    peak, threads_peak = rss_before, threads_before
    started = time.monotonic()
    next_grant = started + WINDOW_EVERY
    while time.monotonic() - started < seconds:
        for key, _ in sel.select(timeout=0.2):
            key.data.on_readable()
        if time.monotonic() >= next_grant:
            next_grant += WINDOW_EVERY
            for s in slow:
                s.grant()
        peak = max(peak, rss_mib(pid))
        threads_peak = max(threads_peak, threads_of(pid))
    stop.set()
    prober_thread.join()
    ended = sum(s.ended for s in slow)
    refused = sum(s.refused for s in slow)
    cut = sum(1 for s in slow if s.closed)
    for s in slow:
        sel.unregister(s.sock)
        s.close()
    closed_at = time.monotonic()
    after = {}
    for mark in (20, 60):
        time.sleep(max(0.0, closed_at + mark - time.monotonic()))
        after[mark] = (rss_mib(pid), threads_of(pid))
    return {
        "rss": (rss_before, peak, after[20][0], after[60][0]),
        "threads": (threads_before, threads_peak, after[20][1], after[60][1]),
        "answers": ended, "refused": refused, "cut": cut,
        "probes": (probes.count(200), len(probes)),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--node", required=True)
    p.add_argument("--database-url", required=True)
    p.add_argument("--clients", type=int, default=70)
    p.add_argument("--requests", type=int, default=40)
    p.add_argument("--seconds", type=float, default=40)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--settle", type=float, default=10)
    p.add_argument("--log", help="a file for the node's output")
    p.add_argument("--hold", type=float, default=0,
                   help="seconds the node is left running after the rounds (to inspect it)")
    a = p.parse_args()
    proc, port, _ = start_node(a.node, a.database_url, log=a.log)
    print(f"node pid {proc.pid}", flush=True)
    try:
        with psycopg2.connect(a.database_url) as conn, conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM observability.observability_events")
            have = cur.fetchone()[0]
        if have < 1000:
            insert_events(a.database_url, 1000 - have)
        time.sleep(a.settle)
        for n in range(1, a.rounds + 1):
            r = flood_round(port, proc.pid, a.clients, a.requests, a.seconds)
            rss, threads = r["rss"], r["threads"]
            print(f"h2 round {n}: rss MiB before {rss[0]:.1f}, peak {rss[1]:.1f}, "
                  f"20 s after {rss[2]:.1f}, 60 s after {rss[3]:.1f} "
                  f"(60 s after / before {rss[3] / rss[0]:.2f})")
            print(f"h2 round {n}: threads before {threads[0]}, peak {threads[1]}, "
                  f"20 s after {threads[2]}, 60 s after {threads[3]}")
            print(f"h2 round {n}: {a.clients} connections x {a.requests} requests: "
                  f"{r['answers']} answers ended, {r['refused']} not 200, {r['cut']} connections "
                  f"closed by the node; /healthz {r['probes'][0]} of {r['probes'][1]} answered 200",
                  flush=True)
        time.sleep(a.hold)
    finally:
        proc.terminate()
        proc.wait(timeout=60)


if __name__ == "__main__":
    main()
