"""The node's two HTTP listeners under clients that follow schedules generated from a fixed seed,
in HTTP/1.1 and HTTP/2 (raw frames: preface, SETTINGS, PING, WINDOW_UPDATE, HEADERS with and
without END_STREAM, CONTINUATION, DATA trickles), with pauses across the head and write limits
and a quiet end across the idle limit, beside one client per listener that opens a stream whose
request never ends every 5 s: no connection thread spends more than a small share of a core,
and every connection ends within the bound of the rule."""
import os
import random
import select
import socket
import struct
import threading
import time

import pytest

from node_process import Node
from test_http import node_env, port_of

# The server's limits (the node's defaults).
HEAD = 10.0
IDLE = 60.0
WRITE = 10.0
LINGER = 5.0
SEED = 20261217

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION = 0x0, 0x1, 0x4, 0x6, 0x8, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def header_block(method, path):
    """Every field a literal without indexing (short names and values)."""
    out = b""
    for name, value in ((b":method", method), (b":path", path), (b":scheme", b"http"),
                        (b":authority", b"localhost")):
        out += b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return out


def cpu_by_thread(pid, prefix):
    """{thread id: CPU seconds used so far} of the node's threads whose name starts with
    `prefix`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                running = int(f.read().split()[0])
        except OSError:
            continue  # ended meanwhile
        if name.startswith(prefix):
            out[tid] = running / 1e9
    return out


class Sampler(threading.Thread):
    """Follows the CPU the node's connection threads use, sampled every 0.5 s (a thread the
    pool ends leaves /proc): what the one that used most used, and all together."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stopped = pid, threading.Event()
        self.before = cpu_by_thread(pid, "http conn")
        self.seen, self.started = dict(self.before), time.monotonic()

    def run(self):
        while not self.stopped.wait(0.5):
            self.seen.update(cpu_by_thread(self.pid, "http conn"))
        self.seen.update(cpu_by_thread(self.pid, "http conn"))
        self.elapsed = time.monotonic() - self.started

    def used(self):
        return [used - self.before.get(tid, 0.0) for tid, used in self.seen.items()]


def schedule(rng, h2, paths):
    """(steps, reads): steps of (bytes to send, seconds to wait after, what). A first part of
    requests and frames with short pauses; then maybe a pause across the head or the write
    limit; then a quiet part that asks nothing whole (PING, WINDOW_UPDATE, requests that never
    end, a head byte, or nothing) until the idle limit has passed."""
    steps, reads = [], rng.random() < 0.75
    stream, open_streams = 1, []
    if h2:
        window = b"\x00\x04" + struct.pack(">I", 0) if rng.random() < 0.3 else b""
        steps.append((PREFACE + frame(SETTINGS, 0, 0, window), 0.05,
                      "preface (no window)" if window else "preface"))
    request = b"GET %s HTTP/1.1\r\nhost: x\r\n\r\n"
    planned = 0.0
    while planned < 6.0:
        kind = rng.randrange(7)
        path = rng.choice(paths)
        pause = rng.choice([0.05, 0.3, 1.0])
        if not h2:
            whole = request % path
            if kind < 3:
                steps.append((whole * rng.choice([1, 3]), pause, "request"))
            else:
                cut = rng.randrange(1, len(whole) - 1)
                steps.append((whole[:cut], 0.3, "head piece"))
                steps.append((whole[cut:], pause, "head end"))
        else:
            block = header_block(b"GET", path)
            if kind == 0:
                steps.append((frame(PING, 0, 0, b"p" * 8), pause, "PING"))
            elif kind == 1:
                steps.append((frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)), pause,
                              "WINDOW_UPDATE"))
            elif kind in (2, 3):
                steps.append((frame(HEADERS, END_STREAM | END_HEADERS, stream, block), pause,
                              "HEADERS"))
                stream += 2
            elif kind == 4:
                steps.append((frame(HEADERS, END_HEADERS, stream, block), pause,
                              "HEADERS without END_STREAM"))
                open_streams.append(stream)
                stream += 2
            elif kind == 5:
                cut = len(block) // 2
                steps.append((frame(HEADERS, END_STREAM, stream, block[:cut]), 0.3,
                              "HEADERS without END_HEADERS"))
                steps.append((frame(CONTINUATION, END_HEADERS, stream, block[cut:]), pause,
                              "CONTINUATION"))
                stream += 2
            elif open_streams:
                ends = rng.random() < 0.3
                steps.append((frame(DATA, END_STREAM if ends else 0, open_streams[-1], b"d"),
                              pause, "DATA ending" if ends else "DATA byte"))
                if ends:
                    open_streams.pop()
        planned = sum(step[1] for step in steps)
    kind = rng.randrange(3)
    if kind == 0 and h2:
        steps.append((frame(HEADERS, END_HEADERS, stream, header_block(b"GET", b"/healthz")),
                      HEAD + 0.5, "HEADERS without END_STREAM, pause past the head"))
        stream += 2
    elif kind == 0:
        steps.append((b"GET /heal", HEAD + 0.5, "head piece, pause past the head"))
    elif kind == 1:
        steps.append((b"", WRITE + 0.5, "pause past the write"))
    quiet, silent = 0.0, rng.random() < 0.5
    while quiet < IDLE + 5:
        pause = rng.choice([2.0, 3.0, 5.0])
        if not h2:
            steps.append((b"G" if quiet == 0 and not silent else b"", pause, "quiet"))
        else:
            kind = rng.randrange(3)
            if kind == 0:
                steps.append((frame(PING, 0, 0, b"q" * 8), pause, "PING"))
            elif kind == 1:
                steps.append((frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)), pause,
                              "WINDOW_UPDATE"))
            else:
                steps.append((frame(HEADERS, END_HEADERS, stream, header_block(
                    b"GET", b"/instances")), pause, "HEADERS without END_STREAM"))
                stream += 2
        quiet += pause
    return steps, reads


class Follower(threading.Thread):
    """Follows a schedule on one connection and then waits for the server to close it: when
    it closed, after the last step that asked something whole."""

    def __init__(self, port, steps, reads, patience):
        super().__init__(daemon=True)
        self.port, self.steps, self.reads, self.patience = port, steps, reads, patience
        self.closed_after = None  # seconds from the last whole request sent
        self.received = 0

    def wait(self, sock, seconds, reads):
        """Reads what comes (`reads`), or only watches for the end; True once the server
        closed."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False
            poller = select.poll()
            poller.register(sock, select.POLLIN if reads else select.POLLRDHUP)
            if not poller.poll(left * 1000):
                return False
            if not reads:
                return True
            try:
                data = sock.recv(65536)
            except OSError:
                return True
            if not data:
                return True
            self.received += len(data)

    def run(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        asked = time.monotonic()
        closed = False
        try:
            for data, pause, what in self.steps:
                if data:
                    try:
                        sock.send(data)
                    except OSError:
                        closed = True
                        break
                    if what in ("request", "head end", "HEADERS", "CONTINUATION",
                                "DATA ending"):
                        asked = time.monotonic()
                if self.wait(sock, pause, self.reads):
                    closed = True
                    break
            if not closed:
                # A client that never read sees the end only behind the answers left in the
                # sockets (the node's end waits behind them while its window is shut).
                closed = self.wait(sock, self.patience, True)
            if closed:
                self.closed_after = time.monotonic() - asked
        finally:
            sock.close()


class EndlessStreams(threading.Thread):
    """Preface and SETTINGS, then every 5 s a HEADERS frame of GET /instances without
    END_STREAM on a new stream; a new connection whenever the server closes one."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stopped, self.connections = port, threading.Event(), 0

    def run(self):
        while not self.stopped.is_set():
            self.connections += 1
            with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
                stream = 1
                sock.settimeout(0.2)
                next_at = time.monotonic()
                try:
                    while not self.stopped.is_set():
                        if time.monotonic() >= next_at:
                            sock.sendall(frame(HEADERS, END_HEADERS, stream,
                                               header_block(b"GET", b"/instances")))
                            stream, next_at = stream + 2, next_at + 5
                        try:
                            if not sock.recv(65536):
                                break
                        except socket.timeout:
                            pass
                except OSError:
                    pass


@pytest.fixture
def served(build_dir, database_url):
    node = Node(build_dir, node_env(database_url))
    try:
        node.ready()
        yield node, port_of(node, "main http server"), port_of(node, "metrics http server")
    finally:
        node.stop()


def test_no_connection_spins_and_every_one_ends_within_its_bound(served):
    node, main, metrics = served
    rng = random.Random(SEED)
    listeners = {main: [b"/instances", b"/healthz", b"/assets/none.js"],
                 metrics: [b"/metrics", b"/health", b"/none"]}
    plan = [(port, *schedule(rng, h2, listeners[port]))
            for port in (main, metrics) for h2 in (True, False) for _ in range(5)]
    sampler = Sampler(node.process.pid)
    sampler.start()
    endless = [EndlessStreams(port) for port in (main, metrics)]
    bound = HEAD + IDLE + WRITE + LINGER
    followers = [Follower(port, steps, reads, bound) for port, steps, reads in plan]
    for t in endless + followers:
        t.start()
    for f in followers:
        f.join(timeout=200)
    for e in endless:
        e.stopped.set()
        e.join(timeout=30)
    sampler.stopped.set()
    sampler.join()
    late = [(f.closed_after, [what for _, _, what in f.steps]) for f in followers
            if f.closed_after is None or f.closed_after > bound]
    assert late == [], late
    assert sum(f.received for f in followers) > 0
    # A connection thread that turns on a deadline already passed holds a core.
    # A connection thread that turns on a deadline already passed holds a core (as much of one
    # as the machine gives it) as long as a request of its client keeps arriving.
    used = sampler.used()
    assert max(used) < 1.0, f"a connection thread used {max(used):.2f} s of CPU"
    assert sum(used) < 0.05 * sampler.elapsed, (
        f"connection threads used {sum(used):.1f} s of CPU in {sampler.elapsed:.1f} s")
    # Each endless client's connection was ended (at its idle limit) and it opened another.
    assert all(e.connections >= 2 for e in endless), [e.connections for e in endless]
    assert node.alive()
