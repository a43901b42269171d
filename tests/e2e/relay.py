"""A TCP relay for tests that make a path between two programs go silent."""
import select
import socket
import threading
import time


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
