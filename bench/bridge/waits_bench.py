"""Drives real trelvon-bridge programs with many concurrent WaitForInstance calls (see waits.sh).

For each bridge given (alternating, `--repeat` times) and each number of waiters: a fresh
database, the bridge started on it, that many instances registered (no node runs, so none
finishes by itself) and one wait started on each. Once the waits are polling, a window of
`--window` seconds gives the database's statements per second (`pg_stat_statements` calls in
the benchmark's database; the benchmark's own queries run in another one) and the CPU of the
bridge and of the server. Then one statement stores every outcome (or `--batches` statements,
each after a random pause of up to 0.2 s), and each wait's answer delay is the time from the
commit of its outcome to its answer's arrival: the commit's instant is CLOCK_MONOTONIC read as
soon as the autocommitted INSERT has returned (`store_ms` is the longest INSERT's own time), the
arrival's the same clock read by the client as gRPC hands it the answer. The waits are made by
one `--waits-client` process (C++, gRPC's callback API) over `--channels` connections, or
without it by `--clients` Python processes over `--channels` connections in all.

Then, on the same bridge, `--memory-rounds` rounds of `--memory-waiters` waits each, ended in
turn by their results, by the client cancelling them and by the client dropping its connections.
The bridge's resident memory and threads are read once it serves (`start`), `--settle` seconds
after each run of waiters has been answered (`after`), and during and after each round.

One JSON line per bridge and run.
"""
import argparse
import json
import multiprocessing
import os
import random
import re
import statistics
import subprocess
import threading
import time
import uuid

import grpc
import psycopg2

from trelvon.client import Client, program_from_source
from trelvon.proto import messages_pb2, messages_pb2_grpc

ADD = """
def add(a, b):
    total = a + b
    return total
"""
VALUE_7 = b"\x81\xa3Int\x07"  # the stored form of the value 7
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CHANNEL_OPTIONS = [("grpc.use_local_subchannel_pool", 1),
                   ("grpc.max_receive_message_length", -1)]


def proc_stat(pid):
    """(ppid, own seconds, reaped children's seconds) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return (int(rest[1]), (int(rest[11]) + int(rest[12])) / CLOCK_TICKS,
            (int(rest[13]) + int(rest[14])) / CLOCK_TICKS)


def postgres_cpu(postmaster):
    """Seconds of the server: the postmaster, its live children and every reaped one."""
    st = proc_stat(postmaster)
    total = st[1] + st[2]
    for name in os.listdir("/proc"):
        if name.isdigit():
            child = proc_stat(int(name))
            if child is not None and child[0] == postmaster:
                total += child[1] + child[2]
    return total


def status_of(pid):
    """(resident MiB, threads) of a live process."""
    rss = threads = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return round(rss, 1), threads


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Bridge:
    def __init__(self, path, database_url):
        env = {"PATH": os.environ["PATH"], "NO_COLOR": "1", "TRELVON_DATABASE_URL": database_url,
               "TRELVON_BRIDGE_GRPC_ADDR": "127.0.0.1:0",
               "TRELVON_LOG": "warn,trelvon_grpc_frame=info"}
        env.update({k: os.environ[k] for k in ("PGPASSFILE", "MALLOC_ARENA_MAX") if k in os.environ})
        self.process = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            m = re.search(r"gRPC server listening .*port=(\d+)", line)
            if m:
                self.port = int(m.group(1))
                threading.Thread(target=lambda: [None for _ in self.process.stdout],
                                 daemon=True).start()
                return
        raise SystemExit(f"the bridge {path} did not start")

    def cpu(self):
        return proc_stat(self.process.pid)[1]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Database:
    def __init__(self, server_url):
        self.admin = psycopg2.connect(server_url)
        self.admin.autocommit = True
        self.name = "waits_" + uuid.uuid4().hex[:12]
        self._exec(self.admin, f'CREATE DATABASE "{self.name}"')
        self.url = server_url.rsplit("/", 1)[0] + "/" + self.name
        self.conn = None

    @staticmethod
    def _exec(conn, sql, *args):
        with conn.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall() if cur.description else None

    def open(self):
        self.conn = psycopg2.connect(self.url)
        self.conn.autocommit = True

    def statements(self):
        """Statements run in the benchmark's database so far (pg_stat_statements calls)."""
        (n,), = self._exec(self.admin, "SELECT coalesce(sum(calls), 0)::bigint FROM "
                                       "pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
                                       "WHERE d.datname = %s", self.name)
        return n

    def store_outcomes(self, ids):
        self._exec(self.conn, "INSERT INTO vm_execution_results (vm_id, result) "
                              "SELECT unnest(%s::uuid[]), %s", ids, psycopg2.Binary(VALUE_7))

    def drop(self):
        if self.conn is not None:
            self.conn.close()
        self._exec(self.admin, f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)')
        self.admin.close()


class Waits:
    """`ids` waits, spread over `channels` connections; each answer's time is kept."""

    def __init__(self, port, ids, channels):
        self.channels = [grpc.insecure_channel(f"127.0.0.1:{port}", options=CHANNEL_OPTIONS)
                         for _ in range(channels)]
        stubs = [messages_pb2_grpc.WorkflowServiceStub(c) for c in self.channels]
        self.answered = {}
        self.failed = {}
        self.lock = threading.Lock()
        self.all_done = threading.Event()
        self.remaining = len(ids)
        self.futures = []
        for i, instance_id in enumerate(ids):
            future = stubs[i % channels].WaitForInstance.future(
                messages_pb2.WaitForInstanceRequest(instance_id=instance_id,
                                                    poll_interval_secs=0.1), timeout=600)
            future.add_done_callback(lambda f, i=instance_id: self._done(i, f))
            self.futures.append(future)

    def _done(self, instance_id, future):
        now = time.monotonic()
        with self.lock:
            if future.cancelled() or future.exception() is not None:
                self.failed[instance_id] = future.cancelled() or future.exception().code()
            else:
                self.answered[instance_id] = now
            self.remaining -= 1
            if self.remaining == 0:
                self.all_done.set()

    def cancel(self):
        for future in self.futures:
            future.cancel()

    def close(self):
        for channel in self.channels:
            channel.close()


def _client(port, ids, channels, conn):
    """A client process: its share of the waits, driven by the parent over `conn`."""
    waits = Waits(port, ids, channels)
    conn.send("started")
    while True:
        command, argument = conn.recv()
        if command == "cancel":
            waits.cancel()
        elif command == "close":
            waits.close()
        elif command == "collect":
            waits.all_done.wait(argument)
            with waits.lock:
                conn.send((dict(waits.answered), dict(waits.failed), waits.remaining))
        else:
            return


class ClientProcesses:
    """The waits spread over `clients` processes, so that the answers of thousands of waits at
    once are read as fast as the bridge sends them (one Python process reads them one by one).
    Answer times are CLOCK_MONOTONIC readings, the same clock in every process."""

    def __init__(self, port, ids, clients, channels):
        context = multiprocessing.get_context("spawn")
        self.children = []
        for k in range(clients):
            share = ids[k::clients]
            if not share:
                continue
            parent, child = context.Pipe()
            process = context.Process(target=_client,
                                      args=(port, share, max(1, channels // clients), child))
            process.start()
            self.children.append((process, parent))
        for _, conn in self.children:
            assert conn.recv() == "started"

    def _all(self, command, argument=None):
        for _, conn in self.children:
            conn.send((command, argument))

    def cancel(self):
        self._all("cancel")

    def close(self):
        self._all("close")

    def collect(self, timeout):
        """(answer time by id, failure by id, waits not ended)."""
        self._all("collect", timeout)
        answered, failed, remaining = {}, {}, 0
        for _, conn in self.children:
            a, f, r = conn.recv()
            answered.update(a)
            failed.update(f)
            remaining += r
        return answered, failed, remaining

    def end(self):
        self._all("exit")
        for process, conn in self.children:
            process.join(timeout=30)
            conn.close()


class CppClient:
    """The waits made by one trelvon_bench_bridge_waits_client process over `channels`
    connections (gRPC's C++ callback API): the answers are timed as gRPC hands them over, with no
    queue of the client's own in between. Dropping the connections kills the process."""

    def __init__(self, program, port, ids, channels):
        self.process = subprocess.Popen(
            [program, "--target", f"127.0.0.1:{port}", "--channels", str(channels)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.process.stdin.write("".join(f"{i}\n" for i in ids) + "\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "started":
            raise SystemExit("the waits client did not start")

    def _send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def cancel(self):
        self._send("cancel")

    def close(self):
        self.process.kill()
        self.process.wait()

    def collect(self, timeout):
        """(answer times, failures by status code, waits not ended)."""
        self._send(f"collect {timeout}")
        report = json.loads(self.process.stdout.readline())
        return report["answered"], report["failed"], report["remaining"]

    def end(self):
        if self.process.poll() is None:
            self._send("exit")
            self.process.wait(timeout=60)


def register(port, count):
    client = Client(f"127.0.0.1:{port}")
    ids = []
    while len(ids) < count:
        reply = client.register_workflow_batch(program_from_source(ADD), "add", "v1",
                                               count=min(count - len(ids), 10_000),
                                               arguments={"a": 1, "b": 2},
                                               include_instance_ids=True, timeout=600)
        ids.extend(reply.instance_ids)
    client.close()
    return ids


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def start_waits(args, port, ids):
    if args.waits_client:
        return CppClient(args.waits_client, port, ids, args.channels)
    return ClientProcesses(port, ids, args.clients, args.channels)


def waiters_run(args, bridge, db, count):
    ids = register(bridge.port, count)
    waits = start_waits(args, bridge.port, ids)
    time.sleep(args.settle)
    s0, b0, p0, t0 = db.statements(), bridge.cpu(), postgres_cpu(args.postmaster), time.monotonic()
    time.sleep(args.window)
    s1, b1, p1, t1 = db.statements(), bridge.cpu(), postgres_cpu(args.postmaster), time.monotonic()
    seconds = t1 - t0
    # The outcomes stored by `--batches` statements, each after a random pause of up to two
    # ticks, so that the results fall at every point of the bridge's poll period.
    stored, store_ms = {}, []
    for batch in (ids[b::args.batches] for b in range(min(args.batches, count))):
        if args.batches > 1:
            time.sleep(random.uniform(0, 0.2))
        storing = time.monotonic()
        db.store_outcomes(batch)
        now = time.monotonic()  # the commit has returned: the outcomes are visible from here on
        store_ms.append((now - storing) * 1000)
        stored.update((i, now) for i in batch)
    answered, failed, remaining = waits.collect(120)
    waits.close()
    waits.end()
    if remaining:
        raise SystemExit(f"{remaining} of {count} waits not answered within 120 s")
    if failed:
        raise SystemExit(f"{len(failed)} waits failed, e.g. {next(iter(failed.values()))}")
    delays = [(t - stored[i]) * 1000 for i, t in answered.items()]
    time.sleep(args.settle)
    rss, threads = status_of(bridge.process.pid)
    return {"waiters": count,
            "statements_per_s": round((s1 - s0) / seconds, 1),
            "bridge_cores": round((b1 - b0) / seconds, 3),
            "postgres_cores": round((p1 - p0) / seconds, 3),
            "batches": min(args.batches, count),
            "store_ms": round(max(store_ms), 1),
            "answer_ms": {"min": round(min(delays), 1), "p50": round(percentile(delays, 50), 1),
                          "p99": round(percentile(delays, 99), 1),
                          "max": round(max(delays), 1)},
            "after": {"rss_mib": rss, "threads": threads}}


def memory_rounds(args, bridge, db):
    rounds = []
    ends = ["answered", "cancelled", "dropped"]
    for r in range(args.memory_rounds):
        end = ends[r % len(ends)]
        ids = register(bridge.port, args.memory_waiters)
        waits = start_waits(args, bridge.port, ids)
        time.sleep(args.settle)
        during = status_of(bridge.process.pid)
        if end == "answered":
            db.store_outcomes(ids)
            if waits.collect(120)[2]:
                raise SystemExit("memory round: waits not answered within 120 s")
        elif end == "cancelled":
            waits.cancel()
            waits.collect(30)
        if end == "dropped" or not isinstance(waits, CppClient):
            waits.close()  # the C++ client's process is killed: its connections drop
        waits.end()
        time.sleep(args.settle)
        after = status_of(bridge.process.pid)
        rounds.append({"end": end, "during": {"rss_mib": during[0], "threads": during[1]},
                       "after": {"rss_mib": after[0], "threads": after[1]}})
    return rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", action="append", required=True,
                        help="LABEL=PATH of a trelvon-bridge; repeat to compare (runs alternate)")
    parser.add_argument("--server-url", required=True)
    parser.add_argument("--postmaster", type=int, required=True)
    parser.add_argument("--waiters", default="10,1000,5000")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--window", type=float, default=5.0)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--batches", type=int, default=1,
                        help="statements storing the outcomes, at random moments")
    parser.add_argument("--channels", type=int, default=8)
    parser.add_argument("--clients", type=int, default=4,
                        help="Python client processes (without --waits-client)")
    parser.add_argument("--waits-client",
                        help="the trelvon_bench_bridge_waits_client program; without it, "
                             "--clients Python processes make the waits")
    parser.add_argument("--memory-rounds", type=int, default=6)
    parser.add_argument("--memory-waiters", type=int, default=5000)
    args = parser.parse_args()
    bridges = [b.split("=", 1) for b in args.bridge]
    for repeat in range(args.repeat):
        for label, path in bridges:
            db = Database(args.server_url)
            bridge = Bridge(path, db.url)
            try:
                db.open()
                rss, threads = status_of(bridge.process.pid)
                result = {"bridge": label, "repeat": repeat, "load_before": load_average(),
                          "start": {"rss_mib": rss, "threads": threads}}
                result["runs"] = [waiters_run(args, bridge, db, int(n))
                                  for n in args.waiters.split(",") if n]
                if args.memory_rounds > 0:
                    result["memory"] = memory_rounds(args, bridge, db)
                result["load_after"] = load_average()
                print(json.dumps(result), flush=True)
            finally:
                bridge.stop()
                db.drop()


if __name__ == "__main__":
    main()
