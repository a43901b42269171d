"""Crowds of HTTP clients against the node's listeners, and probes beside them.

A `Crowd` runs its clients on one thread of a process of its own (so that they hold no lock a
probe of the test's process waits for). Each group keeps its number of connections open and
opens another whenever the node closes one (so that, out of descriptors, the node's backlog
stays full of them):
- silent: connects and sends nothing;
- touching: sends one byte of a head that never ends, one every 0.9 s (reopened, the first at
  once);
- reading: asks for a page again and again on its connection (a new one when the node closes
  it), reading at most 16 KiB per 20 ms;
- page: an open page of the console, asking for a page on its connection every 2 s;
- pieces: sends a request in seven pieces half a second apart, reads the answer, and starts
  again on a new connection;
- h2 ping: speaks HTTP/2 (preface and SETTINGS) and asks nothing: a PING every 0.9 s;
- h2 stream: the same, with a request whose body never ends sent after the SETTINGS;
- pipelining: sends five requests at once as it connects, reads their answers and starts again
  on a new connection (at once, also when the node refused or closed it first);
- asking: sends one request as it connects, reads the answer and starts again the same way;
- user: asks on a new connection every second (once the last answer came), as one reloading a
  page;
- tab: an open page of the console whose next request comes 1 to 5 s after the last answer, on
  its connection, or on a new one when the node has closed it meanwhile.
The crowd counts the answers read whole, the requests the node ended before their answer was
whole (`cut`), and the open pages' connections it closed between requests (`dropped`); for the
four kinds above also the answers by status ("200", "503") and the requests that met a closed
connection (`closed`) or no answer within 10 s (`timeout`), and for users and tabs the time each
answer took (`took`).
"""
import collections
import errno
import http.client
import multiprocessing
import random
import resource
import selectors
import socket
import time

import h2.config
import h2.connection
import h2.events

# A head that never ends while a byte goes every 0.9 s (the node answers 408 before).
ENDLESS_HEAD = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 4096
TOUCH_SECONDS = 0.9
PAGE_SECONDS = 2.0
PIECE_SECONDS = 0.5
PIECES = 7
TICK = 0.02
READ_PER_TICK = 16 * 1024
PIPELINED = 5
USER_SECONDS = 1.0
TAB_SECONDS = (1.0, 5.0)
ANSWER_SECONDS = 10
# Kinds that connect when they ask (not before) and count their answers by status.
ASKING = ("pipelining", "asking", "user", "tab")




def _h2_opening(request):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    if request:
        conn.send_headers(1, [(":method", "POST"), (":path", "/"), (":scheme", "http"),
                              (":authority", "localhost")], end_stream=False)
    return conn.data_to_send()


# What an HTTP/2 client of the crowd sends first, and then every 0.9 s (a PING).
H2_OPENING = {"h2 ping": _h2_opening(False), "h2 stream": _h2_opening(True)}
H2_PING = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"trelvon!"


def raise_open_file_limit(wanted=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


class _Client:
    __slots__ = ("kind", "port", "page", "sock", "touched", "next_touch", "received", "asked",
                 "asked_at", "answers")

    def __init__(self, kind, port, page, rng, reopened, at=None):
        self.kind, self.port, self.page = kind, port, page
        self.touched = 0
        self.received = b""
        self.asked = False
        self.asked_at = 0.0
        self.answers = 0
        if kind in ASKING:
            # Connects when it asks; the first ones spread over a second.
            self.sock = None
            self.next_touch = at if at is not None else (
                time.monotonic() + (0 if reopened else rng.uniform(0, USER_SECONDS)))
            return
        self.sock = socket.socket()
        # The crowd's first clients spread over a touch; one reopened sends at once.
        self.next_touch = time.monotonic() + (0 if reopened else rng.uniform(0, TOUCH_SECONDS))
        if kind == "pieces":
            self.next_touch = time.monotonic()
        if kind in ("reading", "page"):
            if kind == "reading":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            self.sock.settimeout(10)
            try:
                self.sock.connect(("127.0.0.1", port))
            except OSError:
                pass
        self.sock.setblocking(False)
        if kind not in ("reading", "page"):
            self.sock.connect_ex(("127.0.0.1", port))


class Crowd:
    """`groups`: (kind, port, count) each, or (kind, port, count, path) for clients that ask
    for a path other than `page`."""

    def __init__(self, groups, page=None, seed=0):
        raise_open_file_limit()
        self.groups, self.page = groups, page
        self.rng = random.Random(seed)
        self.whole = 0  # answers the reading clients read whole
        self.cut = 0  # answers (or requests) ended by the node before they were whole
        self.dropped = 0  # open pages closed by the node between requests
        self.by_kind = collections.defaultdict(collections.Counter)  # the same, per kind
        self.took = collections.defaultdict(list)  # users' and tabs' answer times, per kind
        self.reopened = 0
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self._results, results = context.Pipe()
        self.process = context.Process(target=self._serve, args=(results,), daemon=True)
        self.process.start()

    def _serve(self, results):
        self._run()
        results.send((self.whole, self.cut, self.dropped, self.reopened, dict(self.by_kind),
                      dict(self.took)))

    def _ask(self, client):
        request = f"GET {client.page} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        try:
            client.sock.send(request)
            client.asked = True
            client.received = b""
        except OSError:
            client.asked = False

    def _open(self, selector, kind, port, page, reopened=False, at=None):
        client = _Client(kind, port, page, self.rng, reopened, at)
        if client.sock is not None:
            selector.register(client.sock, selectors.EVENT_READ, client)
        if kind in ("reading", "page"):
            self._ask(client)
        return client

    def _close(self, selector, client):
        if client.sock is None:
            return
        selector.unregister(client.sock)
        client.sock.close()
        client.sock = None

    def _ask_asking(self, selector, client, now):
        """Connects (unless its connection is open) and sends the client's requests; False when
        the connection failed."""
        if client.sock is None:
            client.sock = socket.socket()
            client.sock.setblocking(False)
            client.sock.connect_ex(("127.0.0.1", client.port))
            selector.register(client.sock, selectors.EVENT_READ, client)
        if not client.asked:
            client.asked, client.asked_at, client.answers = True, now, 0
        requests = PIPELINED if client.kind == "pipelining" else 1
        request = f"GET {client.page} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * requests
        try:
            sent = client.sock.send(request[client.touched:])
        except (BlockingIOError, InterruptedError):
            return True  # still connecting, or no room: again at the next tick
        except OSError as e:
            if e.errno == errno.ENOTCONN:
                return True
            return False
        client.touched += sent
        if client.touched == len(request):
            client.touched = 0
            client.next_touch = float("inf")
        return True

    def _answered(self, client, status, now):
        """A client of the asking kinds read an answer whole: whether it is done with its
        connection (a refusal, after which the node closes it, ends it too)."""
        if client.kind in ("user", "tab"):
            self.took[client.kind].append(now - client.asked_at)
        client.answers += 1
        if client.kind == "pipelining" and client.answers < PIPELINED and status == "200":
            return False
        client.asked = False
        if client.kind == "user":
            client.next_touch = max(now, client.asked_at + USER_SECONDS)
        elif client.kind == "tab":
            client.next_touch = now + self.rng.uniform(*TAB_SECONDS)
            return status != "200"
        return True

    def _reopened_at(self, client, now):
        """When a client of the asking kinds that the node closed (or that is done with its
        connection) asks next."""
        if client.kind == "user":
            return max(now, client.asked_at + USER_SECONDS)
        if client.kind == "tab" and client.next_touch != float("inf"):
            return client.next_touch
        return now

    def _whole_answers(self, client):
        """Takes the whole answers off what a reading client received; their statuses."""
        statuses = []
        while True:
            head, sep, rest = client.received.partition(b"\r\n\r\n")
            if not sep:
                return statuses
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                return statuses
            client.received = rest[length:]
            self.whole += 1
            self.by_kind[client.kind]["whole"] += 1
            statuses.append(head.split(b" ", 2)[1].decode())

    def _run(self):
        selector = selectors.DefaultSelector()
        clients = []
        for kind, port, count, *page in self.groups:
            clients += [self._open(selector, kind, port, page[0] if page else self.page)
                        for _ in range(count)]
        while not self.stopping.is_set():
            now = time.monotonic()
            gone = set()
            for key, _ in selector.select(TICK):
                client = key.data
                try:
                    data = client.sock.recv(READ_PER_TICK if client.kind == "reading" else 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    gone.add(client)
                    continue
                if client.kind in ASKING:
                    client.received += data
                    for status in self._whole_answers(client):
                        self.by_kind[client.kind][status] += 1
                        if self._answered(client, status, now):
                            gone.add(client)
                            break
                elif client.kind in ("reading", "page", "pieces"):
                    client.received += data
                    if self._whole_answers(client):
                        client.asked = False
                        if client.kind == "reading":
                            self._ask(client)
                        elif client.kind == "page":
                            client.next_touch = now + PAGE_SECONDS
                        else:
                            gone.add(client)  # done: a new connection asks again
            for client in clients:
                if client.kind in ASKING and client.asked and client not in gone and (
                        now - client.asked_at > ANSWER_SECONDS):
                    self.by_kind[client.kind]["timeout"] += 1
                    client.asked = False  # counted: not again as closed
                    gone.add(client)
                if client in gone or now < client.next_touch:
                    continue
                if client.kind in ASKING:
                    if not self._ask_asking(selector, client, now):
                        gone.add(client)
                    continue
                if client.kind == "page" and not client.asked:
                    self._ask(client)
                elif client.kind == "pieces" and client.touched < PIECES:
                    request = f"GET {client.page} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                    size = -(-len(request) // PIECES)
                    try:
                        client.sock.send(request[client.touched * size:(client.touched + 1) * size])
                        client.touched += 1
                        client.asked = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        gone.add(client)
                    client.next_touch = now + PIECE_SECONDS
                if client.kind in H2_OPENING:
                    client.next_touch = now + TOUCH_SECONDS
                    try:
                        if not client.touched:
                            client.sock.sendall(H2_OPENING[client.kind])
                            client.touched = 1
                        else:
                            client.sock.send(H2_PING)
                    except BlockingIOError:
                        client.next_touch = now
                    except OSError:
                        gone.add(client)
                if client.kind == "touching":
                    client.next_touch = now + TOUCH_SECONDS
                    if client.touched < len(ENDLESS_HEAD):
                        try:
                            client.touched += client.sock.send(
                                ENDLESS_HEAD[client.touched:client.touched + 1])
                        except BlockingIOError:
                            pass
                        except OSError:
                            gone.add(client)
            if gone:
                kept = []
                for client in clients:
                    if client in gone and client.kind in ASKING:
                        if client.asked:
                            self.by_kind[client.kind]["closed"] += 1
                            self.cut += 1
                            self.by_kind[client.kind]["cut"] += 1
                        at = self._reopened_at(client, now)
                        self._close(selector, client)
                        kept.append(self._open(selector, client.kind, client.port, client.page,
                                               reopened=True, at=at))
                        self.reopened += 1
                    elif client in gone:
                        if client.asked or client.received:
                            self.cut += 1
                            self.by_kind[client.kind]["cut"] += 1
                        elif client.kind == "page":
                            self.dropped += 1
                            self.by_kind[client.kind]["dropped"] += 1
                        self._close(selector, client)
                        kept.append(self._open(selector, client.kind, client.port, client.page,
                                               reopened=True))
                        self.reopened += 1
                    else:
                        kept.append(client)
                clients = kept
        for client in clients:
            self._close(selector, client)
        selector.close()

    def stop(self):
        self.stopping.set()
        self.whole, self.cut, self.dropped, self.reopened, by_kind, took = self._results.recv()
        self.by_kind.update(by_kind)
        self.took.update(took)
        self.process.join()


def timed_get(port, path, timeout, delay=0.0):
    """(status or the failure's name, seconds taken) of a GET on a new connection, its request
    sent `delay` seconds after the connection."""
    started = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.connect()
            if delay:
                time.sleep(delay)
            conn.request("GET", path)
            response = conn.getresponse()
            response.read()
            status = response.status
        finally:
            conn.close()
    except (OSError, http.client.HTTPException) as e:
        status = type(e).__name__
    return status, time.monotonic() - started


def timed_h2_get(port, path, timeout):
    """(status or what came instead, seconds taken) of one HTTP/2 request sent with the
    connection preface on a new connection: "goaway" when the node refused it, "closed" when it
    closed without a word, or the name of the failure."""
    started = time.monotonic()
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":path", path), (":scheme", "http"),
                               (":authority", "localhost")], end_stream=True)
    status = None
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return status or "closed", time.monotonic() - started
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = int(dict(event.headers)[b":status"])
                    elif isinstance(event, h2.events.StreamEnded) and status is not None:
                        return status, time.monotonic() - started
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return status or "goaway", time.monotonic() - started
    except Exception as e:  # noqa: BLE001 - what failed is the answer
        return status or type(e).__name__, time.monotonic() - started


def percentile(values, p):
    """The nearest-rank percentile `p` (0-100) of `values`."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]
