"""A program of this build as a test sees it: started with a given environment, its standard
output read line by line and its standard error kept, always stopped."""
import os
import re
import resource
import socket
import subprocess
import threading


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_processes(sid):
    """The live processes still in session `sid` (field 6 of /proc/PID/stat)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def program_env(**env):
    """A program's environment: PATH, no colour, the test cluster's password file, `env`."""
    full_env = {"PATH": os.environ["PATH"], "NO_COLOR": "1"}
    if "PGPASSFILE" in os.environ:
        full_env["PGPASSFILE"] = os.environ["PGPASSFILE"]
    full_env.update(env)
    return full_env


class LineLog:
    """The lines of a text stream, read on a thread of their own as they come. `changed` is
    notified at every line and at the end of the stream (`ended`); hold it to read `lines`."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        self.ended = False
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def join(self, timeout):
        self._reader.join(timeout=timeout)


class Program:
    def __init__(self, path, env, address_space=None, user=None, cgroup=None):
        """`address_space`: a cap in bytes on the program's virtual memory (RLIMIT_AS), so that
        a program that grows without bound fails alone instead of taking the machine. `user`:
        the (uid, gid) it runs as, when the test runs as root. `cgroup`: the directory of a
        cgroup the program starts in (with every process it starts)."""

        def prepare():
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if user:
                os.setgroups([])
                os.setgid(user[1])
                os.setuid(user[0])

        self.process = subprocess.Popen(
            [path], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=prepare if address_space or user or cgroup else None)
        self.stderr = ""
        self._stdout = LineLog(self.process.stdout)
        self.lines = self._stdout.lines
        self._changed = self._stdout.changed
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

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
            return self._stdout.ended

        with self._changed:
            self._changed.wait_for(seen, timeout=timeout)
        assert found, f"no log line matching {pattern!r}; log:\n" + self.log()
        return found[0]

    def log(self):
        return "\n".join(self.lines)

    def alive(self):
        return self.process.poll() is None

    def terminate(self, timeout):
        """SIGTERM, then SIGKILL if it has not ended within `timeout` seconds."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self._stderr_reader.join(timeout=10)


# The last lines of the report of a start-up whose database connection failed.
DATABASE_URL_HINT = (
    "The database is the one TRELVON_DATABASE_URL names, as a URL "
    "(postgresql://USER:PASSWORD@HOST:PORT/DATABASE) or in libpq's keyword form "
    "(host=HOST port=PORT dbname=DATABASE user=USER password=PASSWORD): check its host, port, "
    "user and password.")
