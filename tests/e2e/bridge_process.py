"""The real trelvon-bridge program as a test sees it: started on a free port, its log read
line by line, always stopped."""
import os
import re
import subprocess
import threading

import grpc

LISTENING = re.compile(r"gRPC server listening .*port=(\d+)")


def program_env(**env):
    """A program's environment: PATH, no colour, the test cluster's password file, `env`."""
    full_env = {"PATH": os.environ["PATH"], "NO_COLOR": "1"}
    if "PGPASSFILE" in os.environ:
        full_env["PGPASSFILE"] = os.environ["PGPASSFILE"]
    full_env.update(env)
    return full_env


class Bridge:
    def __init__(self, build_dir, env):
        full_env = program_env(TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0")
        full_env.update(env)
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "bin", "trelvon-bridge")], env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.stderr = ""
        self._changed = threading.Condition()
        self._ended = False
        threading.Thread(target=self._read, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        self.port = None
        self.channel = None

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_for_line(self, pattern, timeout=60, start=0):
        """The first match of `pattern` in the log from line `start` on; fails if the program
        ends or the time passes first."""
        regex = re.compile(pattern)
        found = []

        def seen():
            for line in self.lines[start:]:
                m = regex.search(line)
                if m:
                    found.append(m)
                    return True
            return self._ended

        with self._changed:
            self._changed.wait_for(seen, timeout=timeout)
        assert found, f"no log line matching {pattern!r}; log:\n" + "\n".join(self.lines)
        return found[0]

    def serving(self):
        self.port = int(self.wait_for_line(LISTENING.pattern).group(1))
        self.channel = grpc.insecure_channel(
            f"127.0.0.1:{self.port}",
            options=[("grpc.max_send_message_length", -1),
                     ("grpc.max_receive_message_length", -1)])
        return self

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.channel is not None:
            self.channel.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self._stderr_reader.join(timeout=10)


def health_status(channel, service="trelvon.messages.WorkflowService"):
    """The status number the standard health service reports (1 = SERVING)."""
    name = service.encode()
    request = b"\x0a" + bytes([len(name)]) + name
    reply = channel.unary_unary("/grpc.health.v1.Health/Check")(request, timeout=30)
    assert reply[:1] == b"\x08", reply
    return reply[1]
