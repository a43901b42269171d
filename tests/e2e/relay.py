"""TCP relays for tests: one that makes a path between two programs go silent, one that makes it
slow and distant."""
import queue
import select
import socket
import threading
import time
import urllib.parse


class Relay:
    """A TCP relay to `target` ("host:port") that the test can make silent (`silent.set()`): it
    then forwards nothing either way and closes nothing, as a path whose far end froze. Given
    `freeze_on`, it goes silent by itself, every connection at once, right after it has passed
    on a chunk from a client that holds those bytes (`frozen_at` is then the moment)."""

    def __init__(self, target, freeze_on=None):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.freeze_on = freeze_on
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.silent = threading.Event()
        self.frozen_at = None
        self.sockets = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
                far = socket.create_connection(self.target)
            except OSError:
                return
            self.sockets += [near, far]
            threading.Thread(target=self._pump, args=(near, far, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(far, near, False), daemon=True).start()

    def _pump(self, source, sink, from_client):
        while not self.silent.is_set():
            try:
                if not select.select([source], [], [], 0.05)[0] or self.silent.is_set():
                    continue
                data = source.recv(65536)
                if not data:
                    return
                sink.sendall(data)
                if from_client and self.freeze_on is not None and self.freeze_on in data:
                    self.frozen_at = time.monotonic()
                    self.silent.set()
            except OSError:
                return

    def close(self):
        for s in self.sockets:
            s.close()


class _Link:
    """One direction of a slow network path shared by every connection of a relay: bytes leave
    at most `bytes_per_second` in all, each chunk no sooner than `latency` seconds after it
    arrived."""

    def __init__(self, bytes_per_second, latency):
        self.bytes_per_second = bytes_per_second
        self.latency = latency
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def slot(self, size, arrived):
        """The instant a chunk of `size` bytes that arrived at `arrived` may be passed on."""
        with self.lock:
            start = max(self.free_at, arrived + self.latency)
            self.free_at = start + size / self.bytes_per_second
            return self.free_at


class ThrottledRelay:
    """A TCP relay to `target` ("host:port") over a slow, distant path: each direction carries at
    most `bytes_per_second` for all connections together, and every chunk arrives `latency`
    seconds after it was sent, as a busy or far database server looks to its clients. Nothing is
    lost or reordered; a close passes on once what was sent before it has. `address` is the
    relay's "127.0.0.1:port"; `url_for(database_url)` is a database URL through it."""

    def __init__(self, target, bytes_per_second=4_000_000, latency=0.01, chunk=65536):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.chunk = chunk
        self.up = _Link(bytes_per_second, latency)
        self.down = _Link(bytes_per_second, latency)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.closed = threading.Event()
        self.sockets = [self.listener]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    @classmethod
    def for_url(cls, database_url, **kwargs):
        parts = urllib.parse.urlsplit(database_url)
        return cls(f"{parts.hostname}:{parts.port}", **kwargs)

    def url_for(self, database_url):
        parts = urllib.parse.urlsplit(database_url)
        netloc = parts.netloc.rsplit(":", 1)[0] + f":{self.port}"
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))

    def _accept(self):
        while not self.closed.is_set():
            try:
                near, _ = self.listener.accept()
                far = socket.create_connection(self.target)
            except OSError:
                return
            with self.lock:
                self.sockets += [near, far]
            for source, sink, link in ((near, far, self.up), (far, near, self.down)):
                pending = queue.Queue(maxsize=64)
                threading.Thread(target=self._read, args=(source, sink, link, pending),
                                 daemon=True).start()
                threading.Thread(target=self._write, args=(sink, pending),
                                 daemon=True).start()

    def _read(self, source, sink, link, pending):
        while True:
            try:
                data = source.recv(self.chunk)
            except OSError:
                data = b""
            if not data:
                pending.put((None, time.monotonic() + link.latency))
                return
            pending.put((data, link.slot(len(data), time.monotonic())))

    def _write(self, sink, pending):
        while True:
            data, at = pending.get()
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                if data is None:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return

    def close(self):
        self.closed.set()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
