"""The real trelvon-node program as a test sees it: its log read line by line, its exit
status and standard error at the end, always stopped."""
import os
import re
import signal
import subprocess
import threading

from bridge_process import program_env

# The last line of the start-up: the pinning manager claims work from here on.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

READY = r"trelvon_workload_pinning_manager:(\x1b\[0m)? workload manager starting"


class Node:
    def __init__(self, build_dir, env):
        # The workers' runner is this checkout's trelvon-worker; they import the client
        # package and the message modules through the node's PYTHONPATH.
        full_env = program_env(
            PATH=os.path.join(ROOT, "python", "bin") + os.pathsep + os.environ["PATH"],
            PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                        os.path.join(build_dir, "lib", "proto", "python")]),
            # Port 0: nodes of parallel tests never meet; workers are told the bound port.
            TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0")
        full_env.update(env)
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "bin", "trelvon-node")], env=full_env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.stderr = ""
        self._changed = threading.Condition()
        self._ended = False
        self._stdout_reader = threading.Thread(target=self._read, daemon=True)
        self._stdout_reader.start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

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

    def wait_for_line(self, pattern, timeout=60):
        """The first line matching `pattern`; fails if the program ends or the time passes
        first."""
        regex = re.compile(pattern)
        found = []

        def seen():
            for line in self.lines:
                if regex.search(line):
                    found.append(line)
                    return True
            return self._ended

        with self._changed:
            self._changed.wait_for(seen, timeout=timeout)
        assert found, f"no log line matching {pattern!r}; log:\n" + self.log()
        return found[0]

    def ready(self):
        self.wait_for_line(READY)
        return self

    def signal(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=60):
        """The exit status, once the program and both readers have ended."""
        status = self.process.wait(timeout=timeout)
        self._stdout_reader.join(timeout=10)
        self._stderr_reader.join(timeout=10)
        return status

    def log(self):
        return "\n".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self._stderr_reader.join(timeout=10)
