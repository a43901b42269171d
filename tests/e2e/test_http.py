"""The node's two HTTP listeners from outside: the main server (health, API, OpenAPI document)
and the Prometheus listener, over HTTP/1.1 (http.client) and HTTP/2 with prior knowledge (h2),
their refusals, their stop with idle connections open, and their bind failures."""
import fcntl
import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import termios
import threading
import time

import psycopg2
import pytest

import h2.config
import h2.connection
import h2.events
import h2.settings

from node_process import Node
from polling import wait_until

NODE_A = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"
STARTED = r"INFO trelvon_http_bringup: http server started task_name={} addr=127\.0\.0\.1:(\d+)"


@pytest.fixture
def start_node(build_dir):
    started = []

    def start(env):
        node = Node(build_dir, env)
        started.append(node)
        return node

    yield start
    for node in started:
        node.stop()


def node_env(database_url, **extra):
    env = {"TRELVON_DATABASE_URL": database_url, "TRELVON_WORKER_COUNT": "1",
           "TRELVON_HTTP_ENABLED": "true", "TRELVON_HTTP_ADDR": "127.0.0.1:0"}
    env.update(extra)
    return env


def port_of(node, task):
    line = node.wait_for_line(STARTED.format(re.escape(task)))
    return int(re.search(r"addr=127\.0\.0\.1:(\d+)", line).group(1))


@pytest.fixture
def served(start_node, database_url):
    """A ready node with both listeners; (node, main port, metrics port)."""
    node = start_node(node_env(database_url)).ready()
    return node, port_of(node, "main http server"), port_of(node, "metrics http server")


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read().decode()
    finally:
        conn.close()


class H2Client:
    """One HTTP/2 connection with prior knowledge; requests one after the other."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def get(self, path, method="GET"):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", method), (":path", path),
                                        (":scheme", "http"), (":authority", "localhost")],
                               end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        status, headers, body = None, {}, b""
        while True:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                    headers = {k.decode(): v.decode() for k, v in event.headers}
                    status = int(headers[":status"])
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    body += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    self.sock.sendall(self.conn.data_to_send())
                    return status, headers, body.decode()
            self.sock.sendall(self.conn.data_to_send())

    def closed_by_server(self):
        """True once the server ended the connection (GOAWAY or close)."""
        while True:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not data:
                return True
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ConnectionTerminated):
                    return True

    def close(self):
        self.sock.close()


class StalledH2:
    """An HTTP/2 connection that asks for much and reads nothing: it grants no window for any
    response body, and PINGs keep it from looking idle."""

    def __init__(self, port, path, streams=100):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        for _ in range(streams):
            self.conn.send_headers(self.conn.get_next_available_stream_id(),
                                   [(":method", "GET"), (":path", path), (":scheme", "http"),
                                    (":authority", "localhost")], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())

    def closed_while_pinging(self, ping_every, limit):
        """True once the server closed the connection (within `limit` seconds)."""
        end = time.monotonic() + limit
        self.sock.settimeout(ping_every)
        while time.monotonic() < end:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                self.conn.ping(b"stalling")
                try:
                    self.sock.sendall(self.conn.data_to_send())
                except OSError:
                    return True
                continue
            except OSError:
                return True
            if not data:
                return True
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.ConnectionTerminated):
                    return True
            self.sock.sendall(self.conn.data_to_send())
        return False

    def close(self):
        self.sock.close()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


# Per stalled connection a node holds at most the pending-response bound (1 MiB) plus one
# response, the connection's thread and what handling its requests left in the heap: about
# 3.5 MiB measured for the events page below. The 2000 pages 20 connections ask for are
# 520 MB, all of which a node without the bound ends up holding.
STALL_RSS_BOUND = 128 * 1024 * 1024
EVENTS_PAGE = ("/api/observability-events?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z"
               "&limit=1000")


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


@pytest.mark.parametrize("listener,path", [("main", EVENTS_PAGE), ("metrics", "/metrics")])
def test_peers_that_never_read_are_bounded_and_cut_off(served, database_url, listener, path):
    node, main, metrics = served
    port = main if listener == "main" else metrics
    insert_events(database_url, 1000)
    status, _, body = get(port, path)
    assert status == 200 and len(body) > 10_000
    before = rss_bytes(node.process.pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.wait(0.25):
            peak[0] = max(peak[0], rss_bytes(node.process.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    stalled = [StalledH2(port, path) for _ in range(20)]
    try:
        # A client that reads is served meanwhile, on both listeners.
        client = H2Client(port)
        try:
            assert client.get(path)[0] == 200
        finally:
            client.close()
        # No body makes progress: each connection ends after the write timeout (10 s).
        for connection in stalled:
            assert connection.closed_while_pinging(ping_every=1.0, limit=60)
    finally:
        done.set()
        sampler.join()
        for connection in stalled:
            connection.close()
    # Each connection asked for 100 responses it never reads.
    grown = peak[0] - before
    assert grown < STALL_RSS_BOUND, f"{grown} bytes for {len(body) * 2000} asked"
    assert node.alive()


def test_refusals_show_what_the_client_sent_in_printable_form(served):
    node, main, _ = served
    conn = http.client.HTTPConnection("127.0.0.1", main, timeout=30)
    try:
        conn.request("GET", "/api/observability-state/instances/%FF%00%1B%5B31m")
        r = conn.getresponse()
        body = r.read()
    finally:
        conn.close()
    assert r.status == 400
    assert body.startswith(b"Invalid URL: Cannot parse `vm_id` with value "
                           b"`\\xFF\\x00\\x1B[31m`: "), body
    assert body.decode("utf-8").isprintable(), body


def test_main_and_metrics_routes_over_http1(served):
    node, main, metrics = served
    status, headers, body = get(main, "/healthz")
    assert (status, headers["content-type"], body) == (200, "application/json", '{"status":"ok"}')
    status, headers, body = get(main, "/api/openapi.json")
    assert status == 200 and headers["content-type"] == "application/json"
    doc = json.loads(body)
    assert doc["openapi"] == "3.1.0"
    assert doc["info"] == {"title": "Trelvon API", "version": "v1"}
    assert doc["servers"] == [{"url": "/api"}]
    assert "/essential-metrics/nodes/{node_id}/series" in doc["paths"]
    assert get(main, "/api/nonexistent")[0::2] == (404, "")
    assert get(main, "/healthz", "POST")[0] == 405
    assert get(main, "/api/openapi.json", "DELETE")[0] == 405
    status, headers, body = get(main, "/healthz", "HEAD")
    assert (status, headers["content-length"], body) == (200, "15", "")
    assert get(metrics, "/health")[0::2] == (200, "OK")
    status, headers, _ = get(metrics, "/metrics")
    assert status == 200 and headers["content-type"].startswith("text/plain")
    assert get(metrics, "/healthz")[0] == 404
    assert get(metrics, "/metrics", "POST")[0] == 405


def test_main_and_metrics_routes_over_http2(served):
    node, main, metrics = served
    client = H2Client(main)
    try:
        status, headers, body = client.get("/healthz")
        assert (status, headers["content-type"], body) == (200, "application/json",
                                                           '{"status":"ok"}')
        assert client.get("/api/nonexistent")[0::2] == (404, "")
        assert client.get("/healthz", "POST")[0] == 405
        status, headers, body = client.get("/api/openapi.json")
        assert status == 200 and json.loads(body)["info"]["title"] == "Trelvon API"
        assert client.get("/healthz", "HEAD")[0::2] == (200, "")
    finally:
        client.close()
    client = H2Client(metrics)
    try:
        assert client.get("/health")[0::2] == (200, "OK")
        assert client.get("/metrics")[0] == 200
    finally:
        client.close()


def insert_sample(db, node_id, at, workers, dequeue="ARRAY[2,4,4,4,4,4,4,4,4,4,4]"):
    with db.cursor() as cur:
        cur.execute(
            "INSERT INTO observability.essential_metrics_node_samples VALUES (%s, %s, %s, 40, 1, "
            "2, 3, 10, NULL, " + dequeue + ", 0.25, ARRAY[0,0,0,0,0,0,0,0,0,0,0,0,0], 0, 7, 8)",
            (node_id, at, workers))


def test_essential_metrics_api_reads_stored_samples(served, db):
    node, main, _ = served
    insert_sample(db, NODE_A, "2026-01-01T00:00:00Z", 4)
    insert_sample(db, NODE_A, "2026-01-01T00:00:30Z", 5)
    insert_sample(db, NODE_A, "2026-01-01T00:02:00Z", 6)
    status, _, body = get(main, "/api/essential-metrics/nodes/latest")
    assert status == 200
    mine = [s for s in json.loads(body) if s["node_id"] == NODE_A]
    assert len(mine) == 1
    assert mine[0]["sampled_at"] == "2026-01-01T00:02:00Z"
    assert mine[0]["worker_pool_size"] == 6
    assert mine[0]["last_action_completed_at"] is None
    assert mine[0]["action_dequeue_seconds"]["p50"] == 0.00001
    assert mine[0]["action_handling_seconds"]["p50"] is None
    status, _, body = get(main, f"/api/essential-metrics/nodes/{NODE_A}/series?"
                                "from=2026-01-01T00:00:00Z&to=2026-01-01T00:02:00Z"
                                "&bucket_seconds=60")
    assert status == 200
    assert [(s["sampled_at"], s["worker_pool_size"]) for s in json.loads(body)] == [
        ("2026-01-01T00:00:00Z", 5)]


def test_samples_of_the_real_sampler_are_served_and_metrics_exposed(start_node, database_url):
    node = start_node(node_env(database_url,
                               TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS="50",
                               TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS="50")).ready()
    main, metrics = port_of(node, "main http server"), port_of(node, "metrics http server")
    node_id = re.search(r"node_id=(\S+)",
                        node.wait_for_line(r"starting worker infrastructure node_id=")).group(1)
    # The first samples are taken before the worker pool starts; a later one sees its worker.

    def own_sample_with_the_pool_up():
        status, _, body = get(main, "/api/essential-metrics/nodes/latest")
        assert status == 200
        mine = [s for s in json.loads(body) if s["node_id"] == node_id]
        return mine if mine and mine[0]["worker_pool_size"] == 1 else None

    mine = wait_until(own_sample_with_the_pool_up, 30, "a sample with the worker pool up")
    assert (mine[0]["max_in_flight_actions"], mine[0]["in_flight_actions"]) == (10, 0)
    status, _, body = get(main, f"/api/essential-metrics/nodes/{node_id}/series?"
                                f"from={mine[0]['sampled_at']}&to=2100-01-01T00:00:00Z"
                                "&bucket_seconds=3600")
    assert status == 200 and [s["worker_pool_size"] for s in json.loads(body)] == [1]
    status, _, text = get(metrics, "/metrics")
    assert status == 200
    for family, kind in [("trelvon_node_up", "gauge"),
                         ("trelvon_worker_process_pool_workers", "gauge"),
                         ("trelvon_postgres_queries_total", "counter"),
                         ("trelvon_postgres_query_seconds", "histogram")]:
        assert f"# TYPE {family} {kind}\n" in text, family
    assert re.search(r"^trelvon_worker_process_pool_workers 1(\.0)?$", text, re.M), text[:2000]


Q = "Failed to deserialize query string: "


@pytest.mark.parametrize("query,reason", [
    ("from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z", "missing field `bucket_seconds`"),
    ("from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&bucket_seconds=0",
     "bucket_seconds: seconds must be at least 1"),
    ("from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&bucket_seconds=9223372036855",
     "bucket_seconds must be at most 9223372036854, got 9223372036855"),
    ("from=9999-12-31T23:00:00-02:00&to=2026-01-02T00:00:00Z&bucket_seconds=1",
     "from: the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, "
     "got +10000-01-01T01:00:00Z"),
    ("from=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z&bucket_seconds=1",
     "duplicate field `to`"),
])
def test_essential_metrics_api_refuses_bad_queries(served, query, reason):
    node, main, _ = served
    status, headers, body = get(main, f"/api/essential-metrics/nodes/{NODE_A}/series?{query}")
    assert (status, body) == (400, Q + reason)
    assert headers["content-type"].startswith("text/plain")
    assert "failed to read" not in node.log()


def test_undecodable_samples_answer_500_and_log_the_reason(served, db):
    node, main, _ = served
    insert_sample(db, NODE_A, "2026-01-01T00:00:00Z", 4, dequeue="ARRAY[0,0,0,0,0,0,0,0,0,0]")
    assert get(main, "/api/essential-metrics/nodes/latest")[0::2] == (500, "")
    line = node.wait_for_line(r"ERROR trelvon_api_essential_metrics_http::nodes::latest: "
                              r"failed to read the latest node samples")
    assert "action_dequeue_seconds_counts: expected 11 buckets, got 10" in line


def test_idle_connections_do_not_shut_either_listener(served):
    """Clients that connect and never send a byte, far more than a listener holds: each new
    client closes the one idle the longest, so health, the API and a scrape are served."""
    node, main, metrics = served
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    silent = []
    try:
        for port in (main, metrics):
            for _ in range(1000):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        assert get(main, "/healthz")[0::2] == (200, '{"status":"ok"}')
        status, _, body = get(main, "/api/observability-state/instances?"
                                    "from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&limit=5")
        assert (status, json.loads(body)) == (200, {"items": [], "next": None})
        status, _, text = get(metrics, "/metrics")
        assert status == 200 and "# TYPE trelvon_node_up gauge\n" in text
    finally:
        for s in silent:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_an_oversized_head_is_answered_before_the_connection_closes(served):
    """A query string of a megabyte from a client on a slower network: the node answers once
    it has read too much, while the client still sends; the client sends the rest and reads
    the refusal, instead of meeting a reset connection mid-send."""
    _, main, _ = served
    request = ("GET /api/observability-events?from=" + "a" * 1_000_000 +
               " HTTP/1.1\r\nHost: x\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", main), timeout=30) as sock:
        sock.sendall(request[:64 * 1024])
        select.select([sock], [], [], 30)  # the answer has arrived
        sock.sendall(request[64 * 1024:])
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), received
    assert received.endswith(b"\r\n\r\nrequest head too large")


def test_a_client_that_ends_its_side_after_its_request_is_answered(served):
    """HTTP/1.1 lets a client half-close: it writes its request and shuts its sending side at
    once. Every page is answered whole before the node closes, on both listeners."""
    _, main, metrics = served
    now = time.time()
    frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3600))
    to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 60))
    pages = [
        (main, "/healthz"),
        (main, "/instances"),
        (main, f"/api/observability-state/instances?from={frm}&to={to}&limit=100"),
        (main, f"/api/observability-events?from={frm}&to={to}&limit=1000"),
        (metrics, "/metrics"),
    ]
    for port, path in pages:
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                sock.shutdown(socket.SHUT_WR)
                received = b""
                while chunk := sock.recv(65536):
                    received += chunk
            assert received.startswith(b"HTTP/1.1 200 OK\r\n"), (path, received[:200])
            head, _, body = received.partition(b"\r\n\r\n")
            length = int(re.search(rb"content-length: (\d+)", head).group(1))
            assert len(body) == length, path


def test_stop_is_not_held_by_idle_connections(served):
    node, main, metrics = served
    keep_alive = http.client.HTTPConnection("127.0.0.1", main, timeout=30)
    keep_alive.request("GET", "/healthz")
    assert keep_alive.getresponse().read() == b'{"status":"ok"}'
    scraper = http.client.HTTPConnection("127.0.0.1", metrics, timeout=30)
    scraper.request("GET", "/health")
    assert scraper.getresponse().read() == b"OK"
    silent = socket.create_connection(("127.0.0.1", main), timeout=30)
    h2_idle = H2Client(main)
    assert h2_idle.get("/healthz")[0] == 200
    node.signal(signal.SIGTERM)
    assert node.wait(timeout=30) == 0, node.stderr
    log = node.log()
    # Every task, both servers among them, returned after shutdown.
    assert "0 of them before shutdown was requested; each returned after shutdown" in log, log
    # A client that sent nothing may not have been taken in (the kernel holds it until it
    # sends): what it sends now meets a closed connection, never an answer.
    try:
        silent.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        assert silent.recv(1) == b""
    except ConnectionResetError:
        pass
    assert h2_idle.closed_by_server()
    for c in (keep_alive, scraper):
        c.close()
    silent.close()
    h2_idle.close()


def test_disabled_main_server_leaves_the_metrics_listener(start_node, database_url):
    node = start_node(node_env(database_url, TRELVON_HTTP_ENABLED="false")).ready()
    assert "INFO trelvon_node: http server disabled (set TRELVON_HTTP_ENABLED=true to enable)" \
        in node.log()
    metrics = port_of(node, "metrics http server")
    assert get(metrics, "/health")[0::2] == (200, "OK")
    assert "task_name=main http server" not in node.log()


@pytest.mark.parametrize("task,variable", [
    ("main http server", "TRELVON_HTTP_ADDR"),
    ("metrics http server", "METRICS_ADDR"),
])
def test_an_address_in_use_fails_the_startup(start_node, database_url, task, variable):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    addr = "127.0.0.1:%d" % taken.getsockname()[1]
    try:
        node = start_node(node_env(database_url, **{variable: addr}))
        assert node.wait() == 1
        assert (f"{task}: bind http listener on {addr}: Address already in use (os error 98)"
                in node.stderr.splitlines()[0]), node.stderr
    finally:
        taken.close()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid, thread_prefix):
    """User and system time the process's threads whose name starts with `thread_prefix` used
    so far."""
    ticks = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat.rsplit(")", 1)[1].split()
        if name.startswith(thread_prefix):
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


SHORTAGE = r"WARN trelvon_http_server: accepting http connections paused addr=127\.0\.0\.1:{} "


def test_out_of_descriptors_a_listener_waits_without_spinning(start_node, database_url):
    """Under an open-file limit below its needs the node warns at start. Once every descriptor
    is taken (silent clients of the metrics listener) a client of the main listener is not
    accepted, and the listener waits for a descriptor instead of polling a socket it cannot
    accept from: little CPU, one log line per interval. Once clients leave, health answers."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
    try:
        node = start_node(node_env(database_url))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    silent = []
    try:
        warning = node.wait_for_line(r"WARN trelvon_node: the open-file limit is below what "
                                     r"this node may need")
        assert re.search(r" limit=256 needed=\d+", warning), warning
        node.ready()
        main, metrics = port_of(node, "main http server"), port_of(node, "metrics http server")
        pid = node.process.pid
        limit = open_descriptors(pid) + 8
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        for _ in range(16):
            silent.append(socket.create_connection(("127.0.0.1", metrics), timeout=30))
        wait_until(lambda: open_descriptors(pid) >= limit, timeout=30, what="descriptors taken")
        def shortage_lines():
            return len([line for line in node.lines if "accepting http connections" in line])

        logged = shortage_lines()
        for _ in range(32):
            silent.append(socket.create_connection(("127.0.0.1", main), timeout=30))
        wait_until(lambda: shortage_lines() > logged, timeout=30,
                   what="the main listener short of descriptors")
        logged = shortage_lines()
        # The listener's own thread (other parts of the node short of descriptors have loops
        # of their own).
        used, started = cpu_seconds(pid, "main http"), time.monotonic()
        time.sleep(3)  # a window to measure, not a wait for a condition
        used, elapsed = cpu_seconds(pid, "main http") - used, time.monotonic() - started
        lines = shortage_lines()
        # At most one line per listener and 10-s interval; a spinning listener wrote thousands.
        assert lines - logged <= 2, f"{lines - logged} lines in {elapsed:.1f} s"
        assert used < 0.1 * elapsed, f"{used:.2f} s of CPU in {elapsed:.1f} s"
        line = node.wait_for_line(SHORTAGE.format(main))
        assert "error=Too many open files (os error 24) failed_accepts=1 " in line, line
    finally:
        for s in silent:
            s.close()
    assert get(main, "/healthz")[0::2] == (200, '{"status":"ok"}')
    assert node.alive()


def slow_reader(port, path, requests):
    """A client that pipelines `requests` GETs of `path` and reads nothing: a receive buffer of
    4 KiB and small segments, so that the node can hold little of what it writes."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * requests)
    return sock


def readable_bytes(sock):
    return int.from_bytes(fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_clients_that_do_not_read_hold_no_slot_others_need(served):
    """As many slow readers as the listener keeps connections (256), each pipelining requests
    for the console's script and reading nothing, so that every connection has a response in
    progress that cannot leave: health probes are answered at once (a reserve beyond the
    limit), and so is the API once those responses have sent nothing for a second (the reader
    that stalled longest is closed for the newcomer)."""
    node, main, _ = served
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    script = re.search(r'src="(/assets/[^"]+\.js)"', get(main, "/")[2]).group(1)
    status, _, body = get(main, script)
    assert status == 200 and len(body) > 16 * 1024
    readers = []
    try:
        readers = [slow_reader(main, script, 40) for _ in range(256)]
        # Every connection has its answer under way.
        wait_until(lambda: all(readable_bytes(r) > 0 for r in readers), timeout=60,
                   what="an answer on every slow reader")
        probes = [get(main, "/healthz")[0] for _ in range(5)]
        time.sleep(1.5)  # the readers' answers have now sent nothing for over a second
        for _ in range(5):
            probes.append(get(main, "/healthz")[0])
            status, _, body = get(main, "/api/observability-state/instances?"
                                        "from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z"
                                        "&limit=5")
            probes.append(status)
        assert probes == [200] * 15, probes
    finally:
        for r in readers:
            r.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert node.alive()


def test_http2_clients_that_never_read_leave_no_memory_behind(served, database_url):
    """HTTP/2 clients that ask for many event pages and grant no window: what they made the
    node hold is handed back to the system once they leave. The level before is the node's
    after as many clients that read were served at once (a connection's thread, its stack and
    its heap are a fixed cost that a later round reuses)."""
    node, main, _ = served
    insert_events(database_url, 1000)
    readers = []
    try:
        readers = [H2Client(main) for _ in range(60)]
        for reader in readers:
            assert reader.get(EVENTS_PAGE)[0] == 200
    finally:
        for reader in readers:
            reader.close()
    pid = node.process.pid
    wait_until(lambda: len(os.listdir(f"/proc/{pid}/task")) < 100, timeout=30,
               what="the readers' connections ended")
    before = rss_bytes(pid)
    stalled = []
    try:
        stalled = [StalledH2(main, EVENTS_PAGE) for _ in range(60)]
        wait_until(lambda: rss_bytes(pid) > before + 32 * 1024 * 1024, timeout=60,
                   what="the stalled clients' answers held")
    finally:
        for connection in stalled:
            connection.close()
    # Within 10% of the level before they came.
    wait_until(lambda: rss_bytes(pid) <= before * 1.1, timeout=30,
               what=f"memory back within 10% of {before} bytes")
    assert node.alive()


def read_responses(sock, timeout):
    """The HTTP/1.1 responses (status, body) that arrive until the node closes, within
    `timeout` seconds."""
    sock.settimeout(timeout)
    received = b""
    try:
        while chunk := sock.recv(65536):
            received += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    answers = []
    while received:
        head, sep, rest = received.partition(b"\r\n\r\n")
        if not sep:
            break
        length = int(re.search(rb"content-length: (\d+)", head).group(1))
        answers.append((int(head.split(b" ", 2)[1]), rest[:length]))
        received = rest[length:]
    return answers


def test_a_request_sent_behind_one_being_answered_and_then_the_end_is_answered(served,
                                                                            database_url):
    """A page, then, while it is handled (it takes some 20 ms), a probe with the end of what
    the client sends: both are answered before the node closes."""
    _, main, _ = served
    insert_events(database_url, 1000)
    for _ in range(5):
        with socket.create_connection(("127.0.0.1", main), timeout=30) as sock:
            sock.sendall(f"GET {EVENTS_PAGE} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            time.sleep(0.005)  # the page is being handled
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.shutdown(socket.SHUT_WR)
            answers = read_responses(sock, 30)
        assert [status for status, _ in answers] == [200, 200], answers
        assert answers[1][1] == b'{"status":"ok"}'


def limited_node(start_node, database_url, open_files):
    """A ready node started under an open-file limit; (node, main port, metrics port)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(open_files, hard), hard))
    try:
        node = start_node(node_env(database_url))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    node.ready()
    return node, port_of(node, "main http server"), port_of(node, "metrics http server")


def timed_get(port, path, timeout):
    """(status or the failure's name, seconds taken) of a GET on a new connection."""
    started = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            response.read()
            status = response.status
        finally:
            conn.close()
    except (OSError, http.client.HTTPException) as e:
        status = type(e).__name__
    return status, time.monotonic() - started


class Reopening:
    """`count` clients of a port that connect and send nothing, a tenth of them closed and
    opened again every 20 ms, on a thread of their own until `stop`."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        socks = []
        while not self.stopping.is_set():
            while len(socks) < self.count:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                socks.append(s)
            for s in socks[:self.count // 10]:
                s.close()
            socks = socks[self.count // 10:]
            time.sleep(0.02)
        for s in socks:
            s.close()

    def stop(self):
        self.stopping.set()
        self.thread.join()


@pytest.mark.parametrize("run", [1, 2])
def test_out_of_descriptors_both_listeners_answer_their_probes(start_node, database_url, run):
    """A node at an open-file limit of 256 with reopening clients on both listeners, far more
    than it has descriptors for: each listener keeps its share of them, so the probes of both
    are answered within 2 s."""
    node, main, metrics = limited_node(start_node, database_url, 256)
    floods = [Reopening(port, 1000) for port in (main, metrics)]
    rounds = []
    try:
        time.sleep(1)  # the node is out of descriptors
        ends = time.monotonic() + 7
        while time.monotonic() < ends:
            rounds.append((timed_get(main, "/healthz", 10), timed_get(metrics, "/metrics", 10)))
    finally:
        for flood in floods:
            flood.stop()
    probes = [probe for round_ in rounds for probe in round_]
    assert len(rounds) >= 3, rounds
    assert [probe for probe in probes if probe[0] != 200] == []
    slowest = max(took for _, took in probes)
    assert slowest < 2, f"the slowest of {len(probes)} probes took {slowest:.2f} s"
    assert node.alive()


def test_a_late_probe_beside_silent_clients_keeps_its_place(start_node, database_url):
    """Out of descriptors, 64 clients that connect and send nothing keep coming (one every
    5 ms, each closed once 64 newer ones are open): a probe whose request follows its
    connection by 0.3 s is not closed to make room for them, and is answered."""
    node = start_node(node_env(database_url)).ready()
    main = port_of(node, "main http server")
    pid = node.process.pid
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_descriptors(pid) + 16, hard))
    stopping = threading.Event()

    def newcomers():
        socks = []
        while not stopping.is_set():
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", main))
            socks.append(s)
            if len(socks) > 64:
                socks.pop(0).close()
            time.sleep(0.005)
        for s in socks:
            s.close()

    coming = threading.Thread(target=newcomers)
    coming.start()
    answered = []
    try:
        time.sleep(1)
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", main), timeout=30) as sock:
                time.sleep(0.3)
                try:
                    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                except OSError:
                    answered.append(None)
                    continue
                answers = read_responses(sock, 10)
                answered.append(answers[0][0] if answers else None)
    finally:
        stopping.set()
        coming.join()
    assert answered == [200] * 5, answered
    assert node.alive()


def h2_probe(port, path):
    """The status of one HTTP/2 request sent with the connection preface on a new connection
    (the node may close once it has answered), or the name of what failed: a protocol error
    when HTTP/1.1 text came back, a closed connection or a time-out when nothing did."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":path", path), (":scheme", "http"),
                               (":authority", "localhost")], end_stream=True)
    status = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return status or "closed"
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = int(dict(event.headers)[b":status"])
                    elif isinstance(event, h2.events.StreamEnded) and status is not None:
                        return status
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return status or "goaway"
    except Exception as e:  # HTTP/1.1 text on the connection: a protocol error
        return status or type(e).__name__


def test_an_http2_probe_in_a_reserve_place_is_answered_in_http2(served, database_url):
    """300 clients reading event pages (a new connection each), more than the 256 connections
    the listener holds, so that probes are taken in beyond the limit: an HTTP/2 probe is
    answered in HTTP/2 wherever it lands, never with HTTP/1.1 text on its connection."""
    node, main, _ = served
    insert_events(database_url, 1000)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    stopping = threading.Event()

    def reader():
        while not stopping.is_set():
            timed_get(main, EVENTS_PAGE, 30)

    readers = [threading.Thread(target=reader) for _ in range(300)]
    answers = []
    try:
        for r in readers:
            r.start()
        time.sleep(1)  # every connection is busy
        for _ in range(15):
            answers.append(h2_probe(main, "/healthz"))
            time.sleep(0.2)
    finally:
        stopping.set()
        for r in readers:
            r.join()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert answers == [200] * 15, answers
    assert node.alive()
