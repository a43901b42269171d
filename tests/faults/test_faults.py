"""The fault suite: the real node and bridge on the real PostgreSQL, with real Python workers,
under crashes, races, restarts and poison input. After each fault the checks read the database
and the workers' action log: every instance has exactly one outcome with the expected value, no
action was lost, an action ran again only across a fault, and no instance was driven twice at
once. Each case prints one summary line."""
import collections
import concurrent.futures
import os
import random
import re
import signal
import subprocess
import threading
import time
import uuid
import warnings
import zlib

import grpc
import psycopg2
import pytest

from bridge_process import health_status
from fault_kit import (CHAIN, CHAIN_NO_SLEEP, FAST_TAKEOVER, ROOT, Faults, Held, assert_outcomes,
                       chain_result, check_executions, node_env, outcome_values, outcomes_count,
                       process_threads_and_rss, query, read_log, rewriting_worker_env,
                       run_again_after_their_end, summary, value_of, wait_for_outcomes,
                       wait_until)
from program_process import LineLog, free_port, session_processes
from trelvon.client import Client, WorkflowError, program_from_source
from trelvon.proto import messages_pb2 as m

pytestmark = pytest.mark.faults


def register(client, source, keys, name="main", **extra):
    """Starts one instance per key in one batch; returns {instance: key}. Each source is a
    version of its own."""
    reply = client.register_workflow_batch(
        program_from_source(source), name, f"v{zlib.crc32(source.encode())}",
        arguments_list=[{"key": k, **extra} for k in keys], include_instance_ids=True,
        timeout=120)
    assert len(reply.instance_ids) == len(keys)
    return dict(zip(reply.instance_ids, keys))


def chain_actions(keys):
    return {(str(k), a) for k in keys for a in "abc"}


def finished(database_url, instances):
    return outcomes_count(database_url, instances)


# ---- 1. kill -9 of nodes at random moments


def test_kill_nodes_at_random_moments(database_url, programs, action_log, report):
    rng = random.Random(27)
    workflows, kills = 1000, 3
    bridge = programs.bridge(database_url)
    nodes = [programs.node(database_url, "n0").ready(), programs.node(database_url, "n1").ready()]
    instances = register(bridge.client, CHAIN, range(workflows))
    faults = Faults()
    for k in range(kills):
        # A random moment of the run: some share of the instances finished.
        target = rng.randint(workflows * (2 * k + 1) // 10, workflows * (2 * k + 2) // 10)
        wait_until(lambda: finished(database_url, instances) >= target, 300,
                   f"{target} instances finished")
        victim = nodes.pop(rng.randrange(len(nodes)))
        victim.process.kill()
        faults.add(f"kill -9 of node {victim.tag}")
        victim.wait()
        nodes.append(programs.node(database_url, f"n{k + 2}").ready())
    wait_for_outcomes(database_url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    report(summary("kill -9 of a node at random moments, two nodes running", workflows,
                   len(faults), lost, duplicated, recovered))


# ---- 2. nodes racing on one database


def test_two_then_three_nodes_race_on_one_database(database_url, programs, action_log, report):
    half = 1000
    # Fewer instances per node than the run has, so that every node keeps claiming.
    capacity = {"TRELVON_MAX_CONCURRENT_INSTANCES": "150"}
    bridge = programs.bridge(database_url)
    programs.node(database_url, "n0", **capacity).ready()
    programs.node(database_url, "n1", **capacity).ready()
    first = register(bridge.client, CHAIN_NO_SLEEP, range(half))
    # The third node joins while the first half runs; the second half races on three nodes.
    programs.node(database_url, "n2", **capacity).ready()
    second = register(bridge.client, CHAIN_NO_SLEEP, range(half, 2 * half))
    instances = {**first, **second}
    started = time.monotonic()
    wait_for_outcomes(database_url, instances, 300)
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, chain_actions(range(2 * half)), Faults())
    assert (lost, duplicated) == (0, 0)
    nodes_used = {e.node for e in read_log(action_log)}
    assert nodes_used == {"n0", "n1", "n2"}, nodes_used
    report(summary("two, then three nodes racing on one database", 2 * half, 0, lost,
                   duplicated, time.monotonic() - started))


# ---- 3. workers killed in the middle of an action

WORKER_KILL = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=0.5,
                           _policies=[retry(3, on=["ActionExecutionLost"])])
    try:
        b = fault_actions.slow(key=key, action="b", value=a, seconds=0.5)
    except ActionExecutionLost:
        b = -1
    c = fault_actions.step(key=key, action="c", value=b)
    return [a, b, c]
"""


def in_flight(log_dir, action):
    """Executions of `action` that have begun and not ended, by worker pid."""
    out = {}
    for e in read_log(log_dir):
        if e.action == action and e.end is None:
            out.setdefault(e.pid, []).append(e)
    return out


def kill_worker_in(log_dir, action, faults):
    """SIGKILLs one worker that runs `action` right now; returns its pid."""
    busy = wait_until(lambda: in_flight(log_dir, action), 120, f"a worker running {action!r}")
    pid, _ = max(busy.items(), key=lambda item: len(item[1]))
    os.kill(pid, signal.SIGKILL)
    faults.add(f"SIGKILL of worker {pid} running {action!r}")
    return pid


def test_workers_killed_mid_action(database_url, programs, action_log, report):
    workflows = 120
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0", TRELVON_CONCURRENT_PER_WORKER="40").ready()
    instances = register(bridge.client, WORKER_KILL, range(workflows))
    faults = Faults()
    killed_a_pid = kill_worker_in(action_log, "a", faults)
    killed_b_pid = kill_worker_in(action_log, "b", faults)
    wait_for_outcomes(database_url, instances, 180)
    recovered = (time.time_ns() - faults.last) / 1e9

    # The retried action reruns. The caught one is lost to the workflow when the killed worker
    # held it: surely when it had begun there and not ended; possibly when it had not begun yet
    # (handed over, queued in the worker). `c` has neither a retry nor a handler: a `c` a killed
    # worker held ends its workflow with the loss, and then no execution of it ever ended.
    log = read_log(action_log)
    kill_b = faults.items[1][1]
    # Read from the log, not from the executions seen before the kill: more may begin on the
    # worker between that look and the signal. An execution that ended there may still have
    # died with its answer unsent, so it may go either way.
    cut_short = {e.key for e in log if e.action == "b" and e.pid == killed_b_pid and
                 e.end is None}
    ended_on_killed = {e.key for e in log if e.action == "b" and e.end is not None and
                       e.pid in (killed_a_pid, killed_b_pid)}
    # The first kill may catch a `b` too, of an instance whose `a` was done.
    cut_short_by_a = {e.key for e in log if e.action == "b" and e.pid == killed_a_pid and
                      e.end is None}
    begun_before = {e.key for e in log if e.action == "b" and e.begin < kill_b}
    c_ended = {e.key for e in log if e.action == "c" and e.end is not None}
    assert cut_short, "every killed execution of 'b' had answered"
    got = outcome_values(bridge.client, list(instances))
    wanted = set()
    c_lost = 0
    for instance, key in instances.items():
        a = value_of("a", key)
        b = value_of("b", a)
        outcome = got[instance]
        if isinstance(outcome, WorkflowError):
            assert outcome.type_id == "ActionExecutionLost" and str(key) not in c_ended, \
                (key, outcome)
            c_lost += 1
            wanted.add((str(key), "a"))
            continue
        if str(key) in cut_short | cut_short_by_a:
            assert outcome == [a, -1, value_of("c", -1)], (key, outcome)
        elif (str(key) not in begun_before or str(key) in ended_on_killed) and \
                outcome[1] == -1:
            assert outcome == [a, -1, value_of("c", -1)], (key, outcome)
        else:
            assert outcome == [a, b, value_of("c", b)], (key, outcome)
        wanted |= {(str(key), "a"), (str(key), "c")}
        if str(key) not in cut_short | cut_short_by_a and outcome[1] != -1:
            wanted.add((str(key), "b"))
    lost_to_workflow = sum(1 for v in got.values() if not isinstance(v, WorkflowError) and
                           v[1] == -1)
    executed_b = {(e.key, "b") for e in log if e.action == "b"}
    lost, duplicated = check_executions(action_log, wanted | executed_b, faults)
    assert lost == 0
    runs_of_a = collections.Counter(e.key for e in log if e.action == "a")
    assert all(runs_of_a[e.key] >= 2 for e in log
               if e.action == "a" and e.pid == killed_a_pid and e.end is None)
    # The killed workers were replaced: later actions ran on other processes.
    pids_after = {e.pid for e in read_log(action_log) if e.begin > faults.last}
    assert pids_after and not pids_after & {killed_a_pid, killed_b_pid}
    assert node.alive()
    retried = sum(1 for runs in runs_of_a.values() if runs >= 2)
    report(summary(f"SIGKILL of workers mid-action ({retried} retried, "
                   f"{lost_to_workflow} reported lost to the workflow, {c_lost} ended by a "
                   f"lost `c`)",
                   workflows, len(faults), lost, duplicated, recovered))


# ---- 4. PostgreSQL restarted mid-run


def test_database_restart_ends_the_node_and_a_new_one_finishes(own_cluster, programs,
                                                                action_log, report):
    workflows = 300
    url = own_cluster.url
    bridge = programs.bridge(url)
    node = programs.node(url, "n0").ready()
    instances = register(bridge.client, CHAIN, range(workflows))
    wait_until(lambda: finished(url, instances) >= workflows // 3, 180,
               "a third of the instances finished")
    faults = Faults()
    own_cluster.stop()
    faults.add("PostgreSQL stopped")
    stopped = time.monotonic()
    # A failed claim ends the node; it ends even though the database stays away.
    assert node.wait(timeout=120) == 1
    assert "Error: a task ended before the shutdown was requested: " in node.stderr
    # The report names a task whose claim or poll failed on the database (the pinning manager,
    # a settlement poller or the scheduler: whichever met the stop first). The execution task
    # drops the VM runtimes cache on its way out, so on a loaded machine the cache's sweeper may
    # be recorded first and the failed task after the shutdown it caused.
    assert re.search(r"\((before|after) shutdown\): [^\n]*database error", node.stderr), \
        node.stderr
    ended_after = time.monotonic() - stopped
    own_cluster.start()
    faults.add("PostgreSQL started")
    programs.node(url, "n1").ready()
    wait_for_outcomes(url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    report(summary(f"PostgreSQL restarted mid-run (node ended {ended_after:.1f} s after)",
                   workflows, len(faults), lost, duplicated, recovered))


SERVE = os.path.join(ROOT, "scripts", "lib", "serve.sh")


class Run:
    """The run script's programs (scripts/lib/serve.sh, what scripts/run starts after its
    build) on `database_url`, in a session of their own, their output read line by line."""

    def __init__(self, build_dir, database_url, env):
        self.bridge_address = f"127.0.0.1:{free_port()}"
        full_env = {"PATH": os.environ["PATH"], "NO_COLOR": "1",
                    "TRELVON_BRIDGE_GRPC_ADDR": self.bridge_address,
                    "TRELVON_WORKER_GRPC_ADDR": "127.0.0.1:0", "METRICS_ADDR": "127.0.0.1:0",
                    **env, "TRELVON_DATABASE_URL": database_url}
        self.process = subprocess.Popen([SERVE, build_dir], env=full_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        self.log = LineLog(self.process.stdout)

    def output(self):
        with self.log.changed:
            return "\n".join(self.log.lines)

    def wait_for_line(self, pattern, timeout):
        regex = re.compile(pattern)
        with self.log.changed:
            self.log.changed.wait_for(
                lambda: self.log.ended or any(regex.search(line) for line in self.log.lines),
                timeout=timeout)
            matched = any(regex.search(line) for line in self.log.lines)
        assert matched, f"no line matching {pattern!r}; output:\n" + self.output()

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        for pid in session_processes(self.process.pid):
            os.kill(pid, signal.SIGKILL)


# Three calls of half a second each: a node's every slot is busy when the database goes away.
RESTART_CHAIN = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=0.5)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=0.5)
    c = fault_actions.slow(key=key, action="c", value=b, seconds=0.5)
    return [a, b, c]
"""


# How long the database stays away: `pg_ctl restart` at once, and a restart as slow as one on a
# loaded machine (its shutdown checkpoint, its recovery), longer than a stop once kept trying.
@pytest.mark.parametrize("down_s", [0, 8], ids=["restart", "down-8s"])
def test_database_restart_under_the_run_script_restarts_the_node(own_cluster, build_dir,
                                                                   action_log, report, down_s):
    # The two hundred left at the fault are five times what the node's 40 slots hold.
    workflows = 300
    url = own_cluster.url
    # The default lock lifetimes, as a run has them.
    env = {k: v for k, v in node_env(build_dir, url, action_log, "run").items()
           if k not in FAST_TAKEOVER}
    # The run's own example needs its actions too.
    env["TRELVON_USER_MODULE"] = "fault_actions,shop_actions"
    run = Run(build_dir, url, env)
    try:
        run.wait_for_line(r"workload manager starting", 120)
        client = Client(run.bridge_address)
        instances = register(client, RESTART_CHAIN, range(workflows))
        wait_until(lambda: finished(url, instances) >= workflows // 3, 180,
                   "a third of the instances finished")
        faults = Faults()
        if down_s:
            own_cluster.stop()
            faults.add("PostgreSQL stopped")
            time.sleep(down_s)
            own_cluster.start()
            faults.add("PostgreSQL started")
        else:
            own_cluster.restart()
            faults.add("pg_ctl restart")
        back = time.monotonic()
        # The node ends, as it must on a lost database, and the run starts it again; it first
        # stores the results it holds, and then ends without waiting out its grace.
        run.wait_for_line(r"^run: trelvon-node ended \(exit status 1\); starting it again in "
                          r"\d+ s$", 120)
        exited_after = time.monotonic() - back
        wait_for_outcomes(url, instances, 300)
        recovered = (time.time_ns() - faults.last) / 1e9
        assert_outcomes(client, {i: chain_result(k) for i, k in instances.items()})
        lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
        assert lost == 0
        again = run_again_after_their_end(action_log)
        assert not again, f"{len(again)} calls ran again after their first execution had " \
            f"ended, e.g. {again[:5]}"
        output = run.output()
        assert "shutdown grace elapsed" not in output, output
        restarts = len(re.findall(r"^run: trelvon-\w+ ended .*starting it again", output, re.M))
        assert "the rest is stopped" not in output, output
        client.close()
        run.process.send_signal(signal.SIGTERM)
        assert run.process.wait(timeout=60) == 0, run.output()
        run.log.join(timeout=10)
        assert run.output().endswith("run: stopped"), run.output()
        assert session_processes(run.process.pid) == [], run.output()
    finally:
        run.kill()
        # Kept beside the action log for a failure's diagnosis.
        (action_log.parent / "run.log").write_text(run.output())
    what = f"PostgreSQL down {down_s} s" if down_s else "pg_ctl restart"
    report(summary(f"{what} under the run script ({restarts} restarts of its programs, "
                   f"the node ended {exited_after:.1f} s after the database was back)",
                   workflows, len(faults), lost, duplicated, recovered))


# ---- 5. SIGTERM under load

SLOW_CHAIN = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=0.2)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=0.2)
    c = fault_actions.slow(key=key, action="c", value=b, seconds=0.2)
    return [a, b, c]
"""


def test_sigterm_under_load(database_url, programs, action_log, report):
    workflows = 400
    bridge = programs.bridge(database_url)
    first = programs.node(database_url, "n0").ready()
    programs.node(database_url, "n1").ready()
    instances = register(bridge.client, SLOW_CHAIN, range(workflows))
    wait_until(lambda: finished(database_url, instances) >= workflows // 4, 180,
               "a quarter of the instances finished")
    faults = Faults()
    began = time.monotonic()
    first.signal(signal.SIGTERM)
    faults.add("SIGTERM of node n0")
    assert first.wait(timeout=60) == 0, first.stderr
    took = time.monotonic() - began
    assert "INFO trelvon_fn_main_lifecycle: shutdown complete" in first.log()
    wait_for_outcomes(database_url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    report(summary(f"SIGTERM under load (exit 0 after {took:.1f} s)", workflows, len(faults),
                   lost, duplicated, recovered))


# ---- 6. poison input

POISON = """
def main(key, how, depth):
    if how == "deep":
        try:
            x = fault_actions.deep(key=key, action="p", depth=depth)
        except ResultEncodingError:
            x = "too deep"
    else:
        try:
            x = fault_actions.garbage(key=key, action="p", how=how)
        except ActionResultInvalid:
            x = "invalid"
    y = fault_actions.step(key=key, action="a", value=key)
    return [x, y]
"""

POISON_CASES = [
    # (how, depth, the value the poisoned call gives the workflow)
    ("undecodable", 0, "invalid"),
    ("empty", 0, "invalid"),
    ("truncated", 0, "invalid"),
    ("metadata", 0, "answered"),
    ("deep", 60, "too deep"),
    ("deep", 30, None),
]


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def test_poison_results_fail_only_their_own_call(database_url, programs, action_log, report):
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0", **rewriting_worker_env(programs.build_dir)).ready()
    rounds = 5
    began = time.monotonic()
    keys, expected = [], {}
    instances = {}
    for r in range(rounds):
        for n, (how, depth, value) in enumerate(POISON_CASES):
            key = r * 100 + n
            got = register(bridge.client, POISON, [key], how=how, depth=depth)
            for instance in got:
                instances[instance] = key
                expected[instance] = [value if value is not None else nested(depth),
                                      value_of("a", key)]
            keys.append(key)
    wait_for_outcomes(database_url, instances, 120)
    assert_outcomes(bridge.client, expected)
    wanted = {(str(k), a) for k in keys for a in ("p", "a")}
    lost, duplicated = check_executions(action_log, wanted, Faults())
    assert (lost, duplicated) == (0, 0)
    assert node.alive()
    report(summary("poison results: garbage payloads, foreign metadata, values nested too deep",
                   len(instances), len(instances), lost, duplicated, time.monotonic() - began))


WORKFLOW_SERVICE = "/trelvon.messages.WorkflowService/"
ATTACH = "/trelvon.messages.WorkerBridge/Attach"


def malformed(valid, rng, count):
    """`count` malformed forms of the message `valid`: every truncation, then bytes flipped,
    inserted or appended, and random bytes."""
    out = [valid[:n] for n in range(len(valid))][:count // 2]
    while len(out) < count:
        data = bytearray(valid)
        choice = rng.randrange(4)
        if choice == 0 and data:
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice == 1:
            at = rng.randrange(len(data) + 1)
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif choice == 2:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        else:
            data = bytearray(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        out.append(bytes(data))
    return out


def harmless(method, data, messages):
    """False for a form that decodes into a request that asks for a lot of work (a batch of
    many runs): those are valid requests, not malformed ones."""
    if method != "RegisterWorkflowBatch":
        return True
    request = messages.RegisterWorkflowBatchRequest()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            request.ParseFromString(data)
    except Exception:  # noqa: BLE001 - a form that does not decode is what we want
        return True
    return request.count <= 4 and len(request.arguments_list) <= 4


def test_malformed_messages_fail_only_their_own_call(database_url, programs, action_log,
                                                     report):
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0").ready()
    worker_bridge = node.wait_for_line(r"worker bridge server starting.* addr=(\S+)")
    worker_addr = worker_bridge.rsplit("addr=", 1)[1]
    done = register(bridge.client, CHAIN_NO_SLEEP, [1])
    wait_for_outcomes(database_url, done, 60)
    (done_id,) = done

    program = program_from_source(CHAIN_NO_SLEEP)
    registration = Client.registration(program, "main", "v1", {"key": 1})
    schedule = Client.schedule_definition(interval_seconds=3600)
    valid = {
        "RegisterWorkflow": m.RegisterWorkflowRequest(registration=registration),
        "RegisterWorkflowBatch": m.RegisterWorkflowBatchRequest(registration=registration,
                                                               count=2),
        "WaitForInstance": m.WaitForInstanceRequest(instance_id=done_id, poll_interval_secs=0.1),
        "ExecuteWorkflow": m.WorkflowStreamRequest(registration=registration),
        "RegisterSchedule": m.RegisterScheduleRequest(schedule_name="s", schedule=schedule,
                                                      registration=registration),
        "UpdateScheduleStatus": m.UpdateScheduleStatusRequest(
            schedule_name="s", status=m.SCHEDULE_STATUS_PAUSED),
        "DeleteSchedule": m.DeleteScheduleRequest(schedule_name="s"),
        "ListSchedules": m.ListSchedulesRequest(status_filter=1),
        "Attach": m.Envelope(kind=m.MESSAGE_KIND_WORKER_HELLO,
                             payload=m.WorkerHello(worker_id=123456).SerializeToString()),
    }
    per_method = 10000 // len(valid) + 1
    rng = random.Random(6)
    worker_channel = grpc.insecure_channel(worker_addr)
    unclear = []
    statuses = {}

    def call(method, data):
        try:
            if method == "Attach":
                responses = worker_channel.stream_stream(ATTACH)(iter([data]), timeout=10)
                for _ in responses:
                    pass
            elif method == "ExecuteWorkflow":
                responses = bridge.channel.stream_stream(WORKFLOW_SERVICE + method)(
                    iter([data]), timeout=10)
                for _ in responses:
                    pass
            else:
                bridge.channel.unary_unary(WORKFLOW_SERVICE + method)(data, timeout=10)
            return method, grpc.StatusCode.OK, ""
        except grpc.RpcError as error:
            return method, error.code(), error.details() or ""

    sent = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(48) as pool:
        futures = []
        for method, message in valid.items():
            for data in malformed(message.SerializeToString(), rng, per_method):
                if harmless(method, data, m):
                    futures.append(pool.submit(call, method, data))
                    sent += 1
        for future in concurrent.futures.as_completed(futures):
            method, code, details = future.result()
            statuses[(method, code)] = statuses.get((method, code), 0) + 1
            # A clear error names what is wrong; a crash, an unknown failure or a call left
            # hanging is not one. Only a run that a valid prefix started may wait for actions.
            waiting_run = method == "ExecuteWorkflow" and code == grpc.StatusCode.DEADLINE_EXCEEDED
            # A run that a valid prefix started ends when the client closes its side, and says so.
            closed_run = method == "ExecuteWorkflow" and code == grpc.StatusCode.CANCELLED \
                and "the client closed its side" in details
            if waiting_run or closed_run or code == grpc.StatusCode.OK:
                continue
            if code in (grpc.StatusCode.UNKNOWN, grpc.StatusCode.UNAVAILABLE,
                        grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED) \
                    or not details:
                unclear.append((method, code, details))
    took = time.monotonic() - started
    worker_channel.close()
    assert not unclear, f"{len(unclear)} calls without a clear error, e.g. {unclear[:5]}"
    assert sent >= 10000 * 0.9, sent
    # Both programs kept serving: the bridge answers, the node runs a workflow with actions.
    assert bridge.alive() and node.alive()
    assert health_status(bridge.channel) == 1
    after = register(bridge.client, CHAIN_NO_SLEEP, [2])
    wait_until(lambda: finished(database_url, after) == 1, 120, "a workflow after the flood")
    assert outcome_values(bridge.client, list(after)) == {i: chain_result(2) for i in after}
    refused = sum(n for (_, code), n in statuses.items() if code != grpc.StatusCode.OK)
    report(summary(f"{sent} malformed and truncated messages to the nine methods of both "
                   f"programs ({refused} refused with an error, the rest valid prefixes)", 2, sent,
                   0, 0, took))


# ---- 7. a worker that never answers

HANG_WITH_TIMEOUT = """
def main(key):
    try:
        x = fault_actions.hang(key=key, action="h", _policies=[timeout(1)])
    except ActionTimeout:
        x = "timed out"
    return x
"""

HANG = """
def main(key):
    return fault_actions.hang(key=key, action="h")
"""


def lock_renewals(database_url, instance):
    rows = query(database_url, "SELECT lock_expires_at FROM action_call_requests"
                               " WHERE vm_id = %s::uuid", instance)
    return rows[0][0] if rows else None


def test_worker_that_never_answers(database_url, programs, action_log, report):
    bridge = programs.bridge(database_url)
    # Short request locks (a renewal every second) and a short shutdown grace, which the actions
    # that never answer hold the stop for.
    node = programs.node(database_url, "n0", TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="4000",
                         TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="1000",
                         TRELVON_SHUTDOWN_GRACE_MS="3000").ready()
    began = time.monotonic()
    timed = register(bridge.client, HANG_WITH_TIMEOUT, range(3))
    waiting = register(bridge.client, HANG, [10])
    (instance,) = waiting
    wait_until(lambda: finished(database_url, timed) == 3, 60, "the timed-out instances")
    timed_out_after = time.monotonic() - began
    assert outcome_values(bridge.client, list(timed)) == {i: "timed out" for i in timed}

    # Without a policy the instance waits; its request lock is renewed while the node holds it.
    wait_until(lambda: lock_renewals(database_url, instance), 60, "the hanging request")
    before = process_threads_and_rss(node.process.pid)
    seen = lock_renewals(database_url, instance)
    for _ in range(5):
        seen = wait_until(lambda: (lambda now: now if now and now > seen else None)(
            lock_renewals(database_url, instance)), 30, "a renewal of the request lock")
    after = process_threads_and_rss(node.process.pid)
    assert after[0] <= before[0], (before, after)
    assert after[1] - before[1] < 16 * 1024, (before, after)
    assert finished(database_url, waiting) == 0
    assert query(database_url, "SELECT count(*) FROM runnable_workloads WHERE workload_id ="
                               " %s::uuid AND node_id IS NOT NULL", instance) == [(1,)]
    # The node stays healthy: other workflows still run to their end.
    more = register(bridge.client, CHAIN_NO_SLEEP, range(100, 110))
    wait_until(lambda: finished(database_url, more) == 10, 60, "workflows beside the waiting one")
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in more.items()})
    hung = [e for e in read_log(action_log) if e.action == "h"]
    assert len(hung) == 4 and all(e.end is None for e in hung)
    # SIGTERM still ends the node: the actions that never answer hold its drain no longer than
    # its shutdown grace.
    stopping = time.monotonic()
    node.signal(signal.SIGTERM)
    assert node.wait(timeout=90) == 0, node.stderr
    stopped_after = time.monotonic() - stopping
    report(summary(f"worker that never answers (timeout(1) fired, the instance without one "
                   f"waits: threads {before[0]}->{after[0]}, RSS {before[1]}->{after[1]} KiB; "
                   f"SIGTERM exit 0 after {stopped_after:.1f} s)",
                   len(timed) + 1 + len(more), 4, 0, 0, timed_out_after))


# ---- 8. a pin refresh held up by a row lock, two nodes

# Short pins, so that a refresh held up for a few seconds outlives them.
SHORT_PINS = {"TRELVON_LOCK_TTL_MS": "3000", "TRELVON_LOCK_HEARTBEAT_MS": "500",
              "TRELVON_PINNING_FENCING_MARGIN_MS": "500"}

ONE_SECOND_CHAIN = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=1)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=1)
    c = fault_actions.slow(key=key, action="c", value=b, seconds=1)
    return [a, b, c]
"""


class RowLock(Held):
    """A transaction of its own holding a row lock (`mode`, FOR UPDATE by default) on the
    runnable row of one pinned, unfinished instance of `instances`, as an operator's open
    transaction would: with `middle`, the row in the middle of the key order, so that rows sort
    on both sides of it."""

    def __init__(self, database_url, instances, mode="FOR UPDATE", middle=False):
        self.conn = psycopg2.connect(database_url)
        self.mode = mode
        self.middle = middle
        self.instance = wait_until(lambda: self._lock(list(instances)), 120,
                                   "a pinned runnable row to lock")
        self.taken = time.monotonic()

    def _lock(self, instances):
        with self.conn.cursor() as cur:
            wanted = instances
            if self.middle:
                ordered = sorted(instances, key=lambda i: uuid.UUID(i).bytes)
                wanted = [ordered[len(ordered) // 2]]
            cur.execute("SELECT workload_id::text FROM runnable_workloads w"
                        " WHERE w.node_id IS NOT NULL AND w.workload_id = ANY(%s::uuid[])"
                        " AND NOT EXISTS (SELECT 1 FROM vm_execution_results r"
                        "                 WHERE r.vm_id = w.workload_id)"
                        f" LIMIT 1 {self.mode}", (wanted,))
            row = cur.fetchone()
        if row is None:
            self.conn.rollback()
        return row[0] if row else None


class TableLock(Held):
    """A transaction of its own holding a table lock on runnable_workloads (SHARE by default),
    as an operator's LOCK TABLE or a schema change would: every statement that writes the table
    (claim, refresh, release, park) waits on it, up to the node's lock timeout."""

    def __init__(self, database_url, mode="SHARE"):
        super().__init__(database_url, f"LOCK TABLE runnable_workloads IN {mode} MODE")


def completions_left(database_url, instances):
    return query(database_url, "SELECT count(*) FROM action_call_completions"
                               " WHERE vm_id = ANY(%s::uuid[])", list(instances))[0][0]


def test_refresh_held_up_by_a_row_lock_two_nodes(database_url, programs, action_log, report):
    workflows, held_for = 200, 8
    bridge = programs.bridge(database_url)
    programs.node(database_url, "n0", **SHORT_PINS).ready()
    programs.node(database_url, "n1", **SHORT_PINS).ready()
    instances = register(bridge.client, ONE_SECOND_CHAIN, range(workflows))
    wait_until(lambda: finished(database_url, instances) >= workflows // 5, 180,
               "a fifth of the instances finished")
    faults = Faults()
    lock = RowLock(database_url, instances)
    faults.add(f"row lock on {lock.instance}")
    time.sleep(held_for)
    lock.release()
    faults.add("row lock released")
    wait_for_outcomes(database_url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    assert completions_left(database_url, instances) == 0
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    report(summary(f"a row lock held {held_for} s on a pinned row, two nodes", workflows,
                   len(faults), lost, duplicated, recovered))


# ---- 9. a release written after the same node claimed the row again

# Holds the first row of every release statement for three seconds (once per statement), so
# that the rows after it are released only once the poll loops have had time to claim them.
SLOW_RELEASES = """
CREATE FUNCTION slow_releases() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF OLD.node_id IS NOT NULL AND NEW.node_id IS NULL
       AND current_setting('faults.slowed', true) IS DISTINCT FROM 'yes' THEN
        PERFORM set_config('faults.slowed', 'yes', true);
        PERFORM pg_sleep(3);
    END IF;
    RETURN NEW;
END $$;
CREATE TRIGGER slow_releases BEFORE UPDATE ON runnable_workloads
    FOR EACH ROW EXECUTE FUNCTION slow_releases();
"""


def test_release_landing_after_a_same_node_reclaim(database_url, programs, action_log, report):
    workflows = 200
    bridge = programs.bridge(database_url)
    n0 = programs.node(database_url, "n0", **SHORT_PINS).ready()
    instances = register(bridge.client, ONE_SECOND_CHAIN, range(workflows))
    wait_until(lambda: finished(database_url, instances) >= workflows // 10, 180,
               "a tenth of the instances finished")
    faults = Faults()
    query(database_url, SLOW_RELEASES)
    faults.add("release statements slowed")
    # n0's refresh waits on the table lock until its pins have lapsed; alone, it claims the
    # lapsed rows again while the releases of its old pins are on their way. A second node is
    # ready to claim whatever those releases would clear.
    lock = TableLock(database_url)
    faults.add("table lock on runnable_workloads")
    n0.wait_for_line("pinning lapsed without a confirmed refresh", timeout=120)
    programs.node(database_url, "n1", **SHORT_PINS).ready()
    time.sleep(2)
    lock.release()
    faults.add("table lock released")
    time.sleep(10)
    query(database_url, "DROP TRIGGER slow_releases ON runnable_workloads;"
                        " DROP FUNCTION slow_releases()")
    faults.add("release statements no longer slowed")
    wait_for_outcomes(database_url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    assert completions_left(database_url, instances) == 0
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    # n0 fences every pin before it lapses, so no refresh of a live pin of n0 can miss it: only
    # a release or park of an earlier pin written over a newer one (or a pin taken while still
    # live) would make it.
    assert "pinning lost to another node" not in n0.log()
    report(summary("releases landing after the same node claimed the rows again", workflows,
                   len(faults), lost, duplicated, recovered))


# ---- 10. releases and parks that cannot be written

REFUSE_UNPINS = """
CREATE FUNCTION refuse_unpins() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' OR ({releases} AND NEW.node_id IS NULL) THEN
        RAISE EXCEPTION 'unpins refused by the fault suite';
    END IF;
    RETURN NEW;
END $$;
CREATE TRIGGER refuse_unpins BEFORE UPDATE OR DELETE ON runnable_workloads
    FOR EACH ROW EXECUTE FUNCTION refuse_unpins();
"""


def refuse_unpins(database_url, releases):
    query(database_url, REFUSE_UNPINS.format(releases="TRUE" if releases else "FALSE"))


def allow_unpins(database_url):
    query(database_url, "DROP TRIGGER refuse_unpins ON runnable_workloads;"
                        " DROP FUNCTION refuse_unpins()")


def keys_run_on(log_dir, node):
    return {e.key for e in read_log(log_dir) if e.node == node}


def test_release_loop_giving_up_ends_the_node(database_url, programs, action_log, report):
    workflows = 60
    bridge = programs.bridge(database_url)
    refuse_unpins(database_url, releases=True)
    faults = Faults()
    faults.add("releases and parks refused")
    node = programs.node(database_url, "n0").ready()
    instances = register(bridge.client, CHAIN_NO_SLEEP, range(workflows))
    # The fifth failed release or park in a row ends the node with the error.
    assert node.wait(timeout=120) == 1, node.log()[-3000:]
    faults.add("node n0 ended")
    assert "Error: a task ended before the shutdown was requested: " in node.stderr
    assert re.search(r"unpin loop: [^\n]*unpins refused by the fault suite", node.stderr), \
        node.stderr
    done_before = {k for i, k in instances.items()
                   if outcomes_count(database_url, [i]) == 1}
    allow_unpins(database_url)
    programs.node(database_url, "n1").ready()
    wait_for_outcomes(database_url, instances, 180)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    # An instance whose outcome was stored is parked by the next node without running again.
    assert not {str(k) for k in done_before} & keys_run_on(action_log, "n1")
    report(summary(f"releases and parks refused: the node ended with exit 1 "
                   f"({len(done_before)} finished instances parked by the next node)",
                   workflows, len(faults), lost, duplicated, recovered))


# ---- 11. a revival from the snapshot stored with the outcome

# The outcome is recorded while the timed-out call still waits: the snapshot stored with it
# holds a promise that nothing may resume.
ABANDONS_A_CALL = """
def main(key):
    a = fault_actions.step(key=key, action="a", value=key)
    try:
        s = fault_actions.slow(key=key, action="s", value=a, seconds=20, _policies=[timeout(1)])
    except ActionTimeout:
        s = -1
    return [a, s]
"""


def test_revival_after_the_outcome_runs_nothing(database_url, programs, action_log, report):
    workflows = 20
    bridge = programs.bridge(database_url)
    refuse_unpins(database_url, releases=False)
    node = programs.node(database_url, "n0").ready()
    instances = register(bridge.client, ABANDONS_A_CALL, range(workflows))
    # The parks fail; the node may end on its own at the fifth failed one.
    wait_until(lambda: finished(database_url, instances) == workflows or not node.alive(), 120,
               "every outcome recorded, or the node ended")
    faults = Faults()
    try:
        node.process.kill()
    except ProcessLookupError:
        pass
    faults.add("kill -9 of node n0 before its parks")
    node.wait()
    done_before = {k for i, k in instances.items() if outcomes_count(database_url, [i]) == 1}
    assert done_before
    assert query(database_url, "SELECT count(*) FROM runnable_workloads")[0][0] == workflows
    allow_unpins(database_url)
    n1 = programs.node(database_url, "n1").ready()
    try:
        wait_until(lambda: finished(database_url, instances) == workflows and query(
            database_url, "SELECT count(*) FROM runnable_workloads")[0][0] == 0, 120,
            "every outcome recorded and every instance parked")
    except AssertionError as e:
        rows = query(database_url, "SELECT workload_id, node_id, expires_at - NOW(),"
                                   " updated_at - NOW(), left_count FROM runnable_workloads")
        raise AssertionError(f"{e}\nrows left: {rows}\nn1: {n1.log()[-6000:]}") from e
    recovered = (time.time_ns() - faults.last) / 1e9
    # Longer than a request lock lives: a revived abandoned call would have been sent again.
    time.sleep(6)
    assert not {str(k) for k in done_before} & keys_run_on(action_log, "n1")
    # `s` outlives its timeout; on a slow machine one may end on n0's workers while n0 gives up
    # its parks (five retries 5 s apart), so that its result and the expired timer are both
    # there when n1 revives the instance: the select then may take either.
    s_ended = {e.key for e in read_log(action_log) if e.action == "s" and e.end is not None}
    got = outcome_values(bridge.client, list(instances))
    for i, k in instances.items():
        a = value_of("a", k)
        allowed = [[a, -1]] + ([[a, value_of("s", a)]] if str(k) in s_ended else [])
        assert got[i] in allowed, (k, got[i], allowed)
    assert outcomes_count(database_url, instances) == workflows
    wanted = {(str(k), "a") for k in range(workflows)} | {(str(k), "s") for k in range(workflows)}
    lost, duplicated = check_executions(action_log, wanted, faults)
    assert lost == 0
    report(summary(f"revival from the snapshot stored with the outcome ({len(done_before)} "
                   f"finished instances parked without running their abandoned calls)",
                   workflows, len(faults), lost, duplicated, recovered))


# ---- 12. a completion recorded by another writer

SLOW_ONE = """
def main(key):
    return fault_actions.slow(key=key, action="a", value=key, seconds=8)
"""


def int_result(n):
    """The stored action outcome of the value `n` (0 <= n < 128): Ok(Value(Int(n)))."""
    return bytes.fromhex("81a24f6b81a556616c756581a3496e74") + bytes([n])


def test_a_completion_recorded_elsewhere_reaches_its_instance(database_url, programs, action_log,
                                                               report):
    # One instance and nothing else running: no other traffic turns the node's loops.
    bridge = programs.bridge(database_url)
    programs.node(database_url, "n0").ready()
    instances = register(bridge.client, SLOW_ONE, [5])
    (instance,) = instances
    request = wait_until(lambda: query(database_url,
                                       "SELECT promise_state_id, effect_number"
                                       " FROM action_call_requests WHERE vm_id = %s::uuid",
                                       instance), 60, "the call's request row")
    promise, effect = request[0]
    faults = Faults()
    # As another node's writer does when the call ran there first.
    query(database_url,
          "INSERT INTO action_call_completions (vm_id, promise_state_id, effect_number,"
          " execution_result) VALUES (%s::uuid, %s, %s, %s)",
          instance, promise, effect, psycopg2.Binary(int_result(99)))
    faults.add("a completion recorded by another writer")
    recorded = time.monotonic()
    # Well before the worker's own answer (the action takes 8 s).
    wait_until(lambda: finished(database_url, instances) == 1, 6,
               "the outcome from the completion recorded elsewhere")
    took = time.monotonic() - recorded
    # The worker's own answer comes later and loses: the first recorded completion stays.
    wait_until(lambda: [e for e in read_log(action_log) if e.action == "a" and e.end], 30,
               "the worker's own answer")
    time.sleep(1)
    assert_outcomes(bridge.client, {instance: 99})
    lost, duplicated = check_executions(action_log, {("5", "a")}, faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"a completion recorded by another writer (the instance ended {took:.1f} s "
                   f"after it, and kept it after its worker's answer)", 1, len(faults), lost,
                   duplicated, took))


# ---- 13. a dispatch queue full for longer than a request lock lives

# One slot: the long call holds it for longer than a request lock lives (4 s), and the spread
# calls behind it outnumber what the worker pool holds (1024 waiting, 1024 queued).
ONE_SLOT = {"TRELVON_WORKER_COUNT": "1", "TRELVON_CONCURRENT_PER_WORKER": "1"}
SPREAD_CALLS = 44
LONG_KEY = 99999
# The request lock's lifetime of the fault suite's nodes.
REQUEST_LOCK_S = int(FAST_TAKEOVER["TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS"]) / 1000

LONG_CALL = """
def main(key, seconds):
    return fault_actions.slow(key=key, action="long", value=key, seconds=seconds)
"""

# The long call that ends when the case opens its gate.
GATED_LONG_CALL = """
def main(key, gate):
    return fault_actions.gated(key=key, action="long", value=key, gate=gate)
"""

SPREAD = """
def main(key, n):
    ys = [fault_actions.step(key=key * 100 + i, action="s", value=i) for i in range(n)]
    return ys
"""


def long_call_then_backlog(bridge, action_log, gate, workflows):
    """Starts the long call, which runs until the file `gate` exists, and once it runs,
    `workflows` instances of SPREAD_CALLS calls each; returns the instances and their expected
    outcomes."""
    long = register(bridge.client, GATED_LONG_CALL, [LONG_KEY], gate=str(gate))
    wait_until(lambda: [e for e in read_log(action_log) if e.action == "long"], 60,
               "the long call running")
    spread = register(bridge.client, SPREAD, range(workflows), n=SPREAD_CALLS)
    expected = {i: value_of("long", LONG_KEY) for i in long}
    expected.update({i: [value_of("s", c) for c in range(SPREAD_CALLS)] for i in spread})
    wanted = {(str(LONG_KEY), "long")} | {(str(k * 100 + c), "s") for k in range(workflows)
                                          for c in range(SPREAD_CALLS)}
    return {**long, **spread}, expected, wanted


def wait_for_a_full_pool(database_url):
    """Waits until the long call, 2048 calls in the worker pool (1024 waiting for the slot, 1024
    queued) and at least one hand-off waiting for room in the queue are recorded."""
    wait_until(lambda: query(database_url, "SELECT count(*) FROM action_call_requests")[0][0] >=
               1 + 2048 + 1, 120, "the worker pool full and a hand-off waiting for room")


def test_a_queue_full_longer_than_a_lock_lives_ends_nothing(database_url, programs, action_log,
                                                           report):
    workflows = 50
    gate = action_log.parent / "gate"
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0", **ONE_SLOT).ready()
    began = time.monotonic()
    instances, expected, wanted = long_call_then_backlog(bridge, action_log, gate, workflows)
    # The queue stays full for half as long again as a request lock lives.
    wait_for_a_full_pool(database_url)
    time.sleep(REQUEST_LOCK_S * 1.5)
    assert not [e for e in read_log(action_log) if e.action == "s"], \
        "a spread call ran while the long call held the slot"
    gate.touch()
    wait_until(lambda: finished(database_url, instances) == len(instances) or not node.alive(),
               300, "every outcome recorded, or the node ended")
    assert node.alive(), node.stderr
    wait_for_outcomes(database_url, instances, 60)
    took = time.monotonic() - began
    assert "lock fence breached" not in node.log()
    assert_outcomes(bridge.client, expected)
    lost, duplicated = check_executions(action_log, wanted, Faults())
    assert (lost, duplicated) == (0, 0)
    report(summary(f"a dispatch queue full for longer than a request lock lives "
                   f"({workflows * SPREAD_CALLS} calls behind a long one, one slot)",
                   len(instances), 0, lost, duplicated, took))


# ---- 14. lock renewal ended with a backlog, a second node taking over

def test_renewal_ended_with_a_backlog_hands_out_nothing_more(database_url, programs, action_log,
                                                            report):
    workflows = 50
    gate = action_log.parent / "gate"
    bridge = programs.bridge(database_url)
    first = programs.node(database_url, "n0", **ONE_SLOT).ready()
    instances, expected, wanted = long_call_then_backlog(bridge, action_log, gate, workflows)
    wait_for_a_full_pool(database_url)
    # The long call's lock taken by another owner: n0's lock renewal ends with the error, while
    # the long call still runs and the calls behind it wait in n0's worker pool.
    faults = Faults()
    query(database_url,
          "UPDATE action_call_requests SET locked_by = gen_random_uuid(),"
          " lock_expires_at = now() + interval '1 hour' WHERE vm_id = ANY(%s::uuid[])",
          [i for i, v in expected.items() if not isinstance(v, list)])
    faults.add("the long call's request lock taken by another owner")
    assert not [e for e in read_log(action_log) if e.action == "long" and e.end], \
        "the long call ended before its lock was taken: nothing waited behind it"
    programs.node(database_url, "n1").ready()
    # The long call ends once n0 has stopped its hand-outs: n0 stores its result and ends.
    first.wait_for_line(r"handing out no more calls", timeout=60)
    gate.touch()
    assert first.wait(timeout=90) == 1
    assert "locks taken by another owner" in first.stderr, first.stderr
    wait_for_outcomes(database_url, instances, 300)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, expected)
    nodes_of = collections.defaultdict(set)
    for e in read_log(action_log):
        nodes_of[(e.key, e.action)].add(e.node)
    on_both = sorted(pair for pair, nodes in nodes_of.items() if len(nodes) > 1)
    assert not on_both, f"{len(on_both)} calls ran on both nodes, e.g. {on_both[:5]}"
    lost, duplicated = check_executions(action_log, wanted, faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"lock renewal ended with a backlog of {workflows * SPREAD_CALLS} calls, a "
                   f"second node taking over (none ran on both)", len(instances), len(faults),
                   lost, duplicated, recovered))

# ---- 15. one row held by an outside transaction, one node

# Two actions of 4 s each: every instance needs 8 s of work.
TWO_SLOW_ACTIONS = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=4)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=4)
    return [a, b]
"""


def two_slow_result(key):
    a = value_of("a", key)
    return [a, value_of("b", a)]


def two_slow_actions(keys):
    return {(str(k), a) for k in keys for a in "ab"}


def pinned(database_url, instances):
    return query(database_url, "SELECT count(*) FROM runnable_workloads WHERE node_id IS NOT NULL"
                               " AND workload_id = ANY(%s::uuid[])", list(instances))[0][0]


def runnable_rows(database_url, instances):
    return query(database_url, "SELECT count(*) FROM runnable_workloads"
                               " WHERE workload_id = ANY(%s::uuid[])", list(instances))[0][0]


def lapsed_pins(log_text):
    """The ids named by the lines of fenced lapsed pins."""
    return re.findall(r"pinning lapsed without a confirmed refresh; fencing workload.*?"
                      r"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", log_text)


# The longest an outside transaction holds its rows: each case releases them once it has shown
# what it shows, and asserts that it did so while they were still held.
ROW_HELD_FOR_S = 60
# The node's shutdown grace: a stop that outlasts it was held up by something.
SHUTDOWN_GRACE_S = 30


def all_pinned_on_one_node(database_url, programs, workflows):
    """A bridge and node n0 with short pins, and `workflows` instances of TWO_SLOW_ACTIONS, all
    pinned: (bridge, n0, {instance: key})."""
    bridge = programs.bridge(database_url)
    n0 = programs.node(database_url, "n0", **SHORT_PINS).ready()
    instances = register(bridge.client, TWO_SLOW_ACTIONS, range(workflows))
    wait_until(lambda: pinned(database_url, instances) == workflows, 60, "every instance pinned")
    return bridge, n0, instances


def sigterm_within_grace(node, faults):
    """SIGTERM to `node`, which must end with exit 0 within its shutdown grace; the seconds it
    took."""
    stopping = time.monotonic()
    node.signal(signal.SIGTERM)
    faults.add(f"SIGTERM of node {node.tag}")
    assert node.wait(timeout=SHUTDOWN_GRACE_S) == 0, node.stderr
    return time.monotonic() - stopping


def test_a_held_row_holds_up_only_its_own_instance(database_url, programs, action_log, report):
    workflows = 40
    bridge, n0, instances = all_pinned_on_one_node(database_url, programs, workflows)
    faults = Faults()
    lock = RowLock(database_url, instances, middle=True)
    faults.add(f"FOR UPDATE held on {lock.instance}")
    held = lock.instance
    key_of = lambda i: uuid.UUID(i).bytes  # noqa: E731 - the key order of the table
    below = [i for i in instances if key_of(i) < key_of(held)]
    above = [i for i in instances if key_of(i) > key_of(held)]
    # Rows on both sides of the held one go on: their pins are refreshed past it.
    wait_until(lambda: finished(database_url, below) >= len(below) // 2 and
               finished(database_url, above) >= len(above) // 2, 40,
               f"half of the {len(below)} instances below and of the {len(above)} above the held "
               f"row finished")
    # A stop is not held up by the row either.
    stopped_after = sigterm_within_grace(n0, faults)
    assert lock.held_for() < ROW_HELD_FOR_S
    n1 = programs.node(database_url, "n1", **SHORT_PINS).ready()
    others = [i for i in instances if i != held]
    wait_until(lambda: finished(database_url, others) == len(others),
               ROW_HELD_FOR_S - lock.held_for(), "every other instance finished while the row "
               "is held")
    # Nobody can claim the held row; its instance waits for it and for nothing else.
    assert finished(database_url, [held]) == 0
    others_done_after = lock.held_for()
    lock.release()
    faults.add("row lock released")
    wait_for_outcomes(database_url, instances, 120)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: two_slow_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, two_slow_actions(range(workflows)), faults)
    assert lost == 0
    # No churn: the pins that lapsed are the held row's (fenced once per node that held it),
    # not the ones sorting around it. A loaded machine may let one more slip by.
    lapsed = lapsed_pins(n0.log()) + lapsed_pins(n1.log())
    churned = [i for i in lapsed if i != held]
    assert len(churned) <= 2, churned
    report(summary(f"one row held {others_done_after:.0f} s by FOR UPDATE, one node (the other "
                   f"{len(others)} instances finished after {others_done_after:.1f} s, "
                   f"{len(lapsed)} pins lapsed, {len(churned)} of them other rows; SIGTERM exit 0 "
                   f"after {stopped_after:.1f} s)",
                   workflows, len(faults), lost, duplicated, recovered))


def test_a_park_held_up_by_a_row_lock_neither_holds_the_node_nor_runs_again(
        database_url, programs, action_log, report):
    workflows = 40
    bridge, n0, instances = all_pinned_on_one_node(database_url, programs, workflows)
    faults = Faults()
    # A key-share lock (what a foreign key check takes) lets the pin be refreshed but not the
    # row be deleted: the instance runs to its outcome and its park cannot be written.
    lock = RowLock(database_url, instances, mode="FOR KEY SHARE", middle=True)
    faults.add(f"FOR KEY SHARE held on {lock.instance}")
    wait_until(lambda: finished(database_url, instances) == workflows, 60,
               "every instance finished while the row is held")
    wait_until(lambda: runnable_rows(database_url, instances) == 1, 30,
               "every other instance parked")
    assert query(database_url, "SELECT node_id IS NOT NULL FROM runnable_workloads"
                               " WHERE workload_id = %s::uuid", lock.instance) == [(True,)]
    stopped_after = sigterm_within_grace(n0, faults)
    assert lock.held_for() < ROW_HELD_FOR_S
    assert "leaving them to lapse" in n0.log()
    lock.release()
    faults.add("row lock released")
    # The next node claims the row and parks the finished instance without running it again.
    programs.node(database_url, "n1", **SHORT_PINS).ready()
    wait_until(lambda: runnable_rows(database_url, instances) == 0, 60, "the held row parked")
    recovered = (time.time_ns() - faults.last) / 1e9
    assert outcomes_count(database_url, instances) == workflows
    assert_outcomes(bridge.client, {i: two_slow_result(k) for i, k in instances.items()})
    assert not keys_run_on(action_log, "n1")
    lost, duplicated = check_executions(action_log, two_slow_actions(range(workflows)), faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"a park held up by FOR KEY SHARE, one node (SIGTERM exit 0 after "
                   f"{stopped_after:.1f} s, the row parked by the next node)", workflows,
                   len(faults), lost, duplicated, recovered))


# The longest an outside transaction holds its table lock (released as ROW_HELD_FOR_S).
TABLE_HELD_FOR_S = 60


def table_locked_under_one_node(database_url, programs, workflows):
    """TWO_SLOW_ACTIONS instances all pinned on node n0, then ACCESS EXCLUSIVE taken on
    runnable_workloads (not even a read gets past it: no statement of the pinning manager can
    skip it) until n0 no longer counts its pins as held: a refresh held up past their lapse, or,
    when the snapshots (which read the pins) gave up first and ended the drives, releases held
    up and left to lapse: (bridge, n0, instances, faults, lock)."""
    bridge, n0, instances = all_pinned_on_one_node(database_url, programs, workflows)
    faults = Faults()
    lock = TableLock(database_url, mode="ACCESS EXCLUSIVE")
    faults.add("ACCESS EXCLUSIVE held on runnable_workloads")
    n0.wait_for_line("pinning lapsed without a confirmed refresh|"
                     "kept their pinnings; leaving them to lapse", timeout=30)
    return bridge, n0, instances, faults, lock


def test_a_table_lock_holds_up_no_stop(database_url, programs, action_log, report):
    workflows = 40
    bridge, n0, instances, faults, lock = table_locked_under_one_node(database_url, programs,
                                                                      workflows)
    time.sleep(max(0.0, 10 - lock.held_for()))
    stopped_after = sigterm_within_grace(n0, faults)
    held = lock.held_for()
    assert held < TABLE_HELD_FOR_S
    lock.release()
    faults.add("table lock released")
    programs.node(database_url, "n1", **SHORT_PINS).ready()
    wait_for_outcomes(database_url, instances, 120)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert outcomes_count(database_url, instances) == workflows
    assert_outcomes(bridge.client, {i: two_slow_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, two_slow_actions(range(workflows)), faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"ACCESS EXCLUSIVE held {held:.0f} s on runnable_workloads, SIGTERM after "
                   f"10 s (exit 0 after {stopped_after:.1f} s), the next node finishing",
                   workflows, len(faults), lost, duplicated, recovered))


def test_a_table_lock_is_no_lost_database(database_url, programs, action_log, report):
    workflows = 40
    bridge, n0, instances, faults, lock = table_locked_under_one_node(database_url, programs,
                                                                      workflows)
    # Long enough for every pin to lapse and for the releases of the fenced instances to be
    # skipped and retried.
    time.sleep(max(0.0, 15 - lock.held_for()))
    lock.release()
    faults.add("table lock released")
    # The same node, still running, finishes every instance.
    wait_for_outcomes(database_url, instances, 120)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert n0.process.poll() is None, n0.stderr
    wait_until(lambda: runnable_rows(database_url, instances) == 0, 60, "every instance parked")
    assert_outcomes(bridge.client, {i: two_slow_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, two_slow_actions(range(workflows)), faults)
    assert (lost, duplicated) == (0, 0)
    log = n0.log()
    for label in ("update:runnable_workloads_poll", "update:runnable_workloads_refresh"):
        assert re.search(f"workload statement gave up waiting for a lock.*{label}", log), label
    assert "unpin failed" not in log
    report(summary("ACCESS EXCLUSIVE held 15 s on runnable_workloads, one node that kept running",
                   workflows, len(faults), lost, duplicated, recovered))


GATED_CALL = """
def main(key, gate):
    return fault_actions.gated(key=key, action="a", value=key, gate=gate)
"""


def test_results_held_through_a_table_lock_are_stored_not_run_again(database_url, programs,
                                                                    action_log, report):
    workflows = 100
    gate = action_log.parent / "gate"
    bridge = programs.bridge(database_url)
    # Room for every call at once.
    a = programs.node(database_url, "a", TRELVON_CONCURRENT_PER_WORKER="50").ready()
    instances = register(bridge.client, GATED_CALL, range(workflows), gate=str(gate))
    wait_until(lambda: len(read_log(action_log)) == workflows, 60, "every call running on a")
    b = programs.node(database_url, "b").ready()
    faults = Faults()
    # No request row can be renewed, removed or taken while this is held: a's calls end and
    # their results cannot be stored; a can no longer vouch for its request locks and stops.
    lock = Held(database_url, "LOCK TABLE action_call_requests IN SHARE MODE")
    faults.add("SHARE held on action_call_requests")
    gate.touch()
    wait_until(lambda: all(e.end is not None for e in read_log(action_log)), 30,
               "every call ended")
    a.wait_for_line(r"waiting up to|handing out no more calls", timeout=30)
    # Held well past the time a stop once kept trying (5 s) and past b's takeover.
    time.sleep(7)
    held = lock.held_for()
    lock.release()
    faults.add("table lock released")
    released = time.monotonic()
    # a ends as on any breach, once it has stored what it held.
    assert a.wait(timeout=30) == 1, a.stderr
    exited_after = time.monotonic() - released
    wait_for_outcomes(database_url, instances, 60)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: value_of("a", k) for i, k in instances.items()})
    again = run_again_after_their_end(action_log)
    assert not again, f"{len(again)} calls ran again after their first execution had ended, " \
        f"e.g. {again[:5]}"
    assert "leaving completions unrecorded" not in a.log()
    lost, duplicated = check_executions(action_log, {(str(k), "a") for k in range(workflows)},
                                        faults)
    assert (lost, duplicated) == (0, 0)
    log_b = b.log()
    assert "failed to revive VM" not in log_b, log_b
    report(summary(f"SHARE held {held:.0f} s on action_call_requests, node a's {workflows} calls "
                   f"ended under it, b beside (a ended {exited_after:.1f} s after the release)",
                   workflows, len(faults), lost, duplicated, recovered))


# Six 1-s calls one after the other: a node running many instances of it finishes calls every
# moment, so that it always holds results on their way to the store.
SIX_CALLS = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=1)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=1)
    c = fault_actions.slow(key=key, action="c", value=b, seconds=1)
    d = fault_actions.slow(key=key, action="d", value=c, seconds=1)
    e = fault_actions.slow(key=key, action="e", value=d, seconds=1)
    f = fault_actions.slow(key=key, action="f", value=e, seconds=1)
    return f
"""


def six_calls_result(key):
    value = key
    for action in "abcdef":
        value = value_of(action, value)
    return value


# How far into the wind-down after a's grace (3 s) the table lock ends: past what a stop took when
# its writer gave up on the pool's lock timeout (about 2 s after the grace at 4-s locks), and past
# a 2-s request lock's lifetime, before the 3-s bound.
INTO_WIND_DOWN_S = 2.2


@pytest.mark.parametrize("table, stop, request_ttl_ms, grace_ms", [
    # No request row can be renewed, removed or taken: a's locks lapse, a stops on the breach.
    ("action_call_requests", "breach", 4000, 5000),
    # No completion can be stored, the renewals go on: a is stopped as it would be at the breach.
    ("action_call_completions", "SIGTERM", 4000, 5000),
    # Request locks shorter than the wind-down: they lapse while the writer still waits unless
    # their renewal goes on past the grace, at the shortest grace and at a long one.
    ("action_call_completions", "SIGTERM", 2000, 1),
    ("action_call_completions", "SIGTERM", 2000, 5000),
], ids=["requests-breach", "completions-4s-locks", "completions-2s-locks-grace-1ms",
        "completions-2s-locks-grace-5s"])
def test_results_held_through_a_long_table_lock_are_stored_before_the_bound(
        database_url, programs, action_log, report, table, stop, request_ttl_ms, grace_ms):
    workflows = 100
    grace_s = grace_ms / 1000
    bridge = programs.bridge(database_url)
    a = programs.node(database_url, "a", TRELVON_CONCURRENT_PER_WORKER="50",
                      TRELVON_SHUTDOWN_GRACE_MS=str(grace_ms), TRELVON_LOCK_TTL_MS=str(request_ttl_ms),
                      TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS=str(request_ttl_ms)).ready()
    instances = register(bridge.client, SIX_CALLS, range(workflows))
    wait_until(lambda: len(read_log(action_log)) >= workflows + workflows // 2, 60,
               "every instance running on a, half of them past their first call")
    # b looks for lapsed request locks every 100 ms: it takes a request over as soon as its lock
    # lapses.
    b = programs.node(database_url, "b",
                      TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="100").ready()
    faults = Faults()
    lock = Held(database_url, f"LOCK TABLE {table} IN SHARE MODE")
    faults.add(f"SHARE held on {table}")
    # a's calls go on ending under the lock (past its request locks' lifetime, which the renewals
    # outlast): it holds their results when it stops.
    if stop == "breach":
        a.wait_for_line("task ended before shutdown was requested", timeout=30)
    else:
        time.sleep(max(0.0, request_ttl_ms / 1000 + 0.4 - lock.held_for()))
        a.signal(signal.SIGTERM)
        faults.add("SIGTERM of node a")
    stopped = time.monotonic()
    stop_in = lock.held_for()
    # a keeps what it holds while the lock lasts: it is still there when the lock goes.
    exited_after = None
    while time.monotonic() < stopped + grace_s + INTO_WIND_DOWN_S:
        if exited_after is None and a.process.poll() is not None:
            exited_after = time.monotonic() - stopped
        time.sleep(0.05)
    held = lock.held_for()
    lock.release()
    faults.add("table lock released")
    # a ends once it has stored what it held.
    status = a.wait(timeout=30)
    if exited_after is None:
        exited_after = time.monotonic() - stopped
    assert status == (1 if stop == "breach" else 0), a.stderr
    wait_for_outcomes(database_url, instances, 60)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: six_calls_result(k) for i, k in instances.items()})
    again = run_again_after_their_end(action_log)
    report(summary(f"SHARE held {held:.0f} s on {table}, node a's {workflows} instances of six "
                   f"1-s calls, {request_ttl_ms / 1000:g}-s request locks, stopped by {stop} "
                   f"{stop_in:.1f} s in (grace {grace_s:g} s), b beside (a exited "
                   f"{exited_after:.1f} s after its stop, {len(again)} finished calls ran again)",
                   workflows, len(faults), 0, len(again), recovered))
    assert not again, f"{len(again)} calls ran again after their first execution had ended, " \
        f"e.g. {again[:5]}"
    assert "leaving completions unrecorded" not in a.log()
    lost, duplicated = check_executions(action_log, {(str(k), x) for k in range(workflows)
                                                     for x in "abcdef"}, faults)
    assert lost == 0


# A short shutdown grace, so that a stop held up past it shows within seconds: the node must
# have exited by the end of its grace plus a few seconds, whatever it still waits for.
SHORT_GRACE_S = 3
SHORT_GRACE = {"TRELVON_SHUTDOWN_GRACE_MS": str(SHORT_GRACE_S * 1000)}
# What a stop may take beyond the grace.
STOP_BOUND_S = 5


def sigterm_within_bound(node, faults):
    """SIGTERM to `node`, which must end with exit 0 within its short grace plus the stop's
    bound; the seconds it took."""
    stopping = time.monotonic()
    node.signal(signal.SIGTERM)
    faults.add(f"SIGTERM of node {node.tag}")
    try:
        status = node.wait(timeout=SHORT_GRACE_S + STOP_BOUND_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"node {node.tag} still running {SHORT_GRACE_S + STOP_BOUND_S} s after "
                    f"SIGTERM; log tail:\n" + "\n".join(node.lines[-30:]))
    assert status == 0, node.stderr
    return time.monotonic() - stopping


class RowsLock(Held):
    """One transaction of its own holding FOR UPDATE on a request row and on a snapshot row of
    running instances, as an operator's open transaction would."""

    def __init__(self, database_url, instances):
        self.conn = psycopg2.connect(database_url)
        self.request, self.snapshot = wait_until(lambda: self._lock(list(instances)), 120,
                                                 "a request row and a snapshot row to lock")
        self.taken = time.monotonic()

    def _lock(self, instances):
        with self.conn.cursor() as cur:
            cur.execute("SELECT vm_id::text FROM action_call_requests"
                        " WHERE vm_id = ANY(%s::uuid[]) LIMIT 1 FOR UPDATE", (instances,))
            request = cur.fetchone()
            cur.execute("SELECT vm_id::text FROM vm_runtime_snapshots"
                        " WHERE vm_id = ANY(%s::uuid[]) AND vm_id <> %s::uuid LIMIT 1 FOR UPDATE",
                        (instances, request[0] if request else None))
            snapshot = cur.fetchone()
        if request is None or snapshot is None:
            self.conn.rollback()
            return None
        return request[0], snapshot[0]


def test_held_request_and_snapshot_rows_hold_up_no_stop(database_url, programs, action_log,
                                                        report):
    workflows = 40
    bridge = programs.bridge(database_url)
    # Request locks that outlive the stop: what this case shows is the stop, which comes before
    # a lock the held row keeps from being renewed could lapse.
    n0 = programs.node(database_url, "n0", **SHORT_GRACE,
                       TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="10000",
                       TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="2500").ready()
    instances = register(bridge.client, TWO_SLOW_ACTIONS, range(workflows))
    faults = Faults()
    lock = RowsLock(database_url, instances)
    faults.add(f"FOR UPDATE held on a request of {lock.request} and the snapshot of "
               f"{lock.snapshot}")
    # The completions writer (whose insert deletes the held request), the renewal and the
    # snapshot batcher meet the held rows meanwhile.
    time.sleep(max(0.0, 5 - lock.held_for()))
    stopped_after = sigterm_within_bound(n0, faults)
    held = lock.held_for()
    assert held < ROW_HELD_FOR_S
    lock.release()
    faults.add("row locks released")
    programs.node(database_url, "n1").ready()
    wait_for_outcomes(database_url, instances, 120)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: two_slow_result(k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, two_slow_actions(range(workflows)), faults)
    assert lost == 0
    report(summary(f"a request row and a snapshot row held {held:.0f} s by FOR UPDATE, "
                   f"SIGTERM after 5 s (grace {SHORT_GRACE_S} s, exit 0 after "
                   f"{stopped_after:.1f} s)", workflows, len(faults), lost, duplicated,
                   recovered))


def test_a_schedule_due_under_a_table_lock_holds_up_no_stop(database_url, programs, action_log,
                                                            report):
    bridge = programs.bridge(database_url)
    n0 = programs.node(database_url, "n0", **SHORT_GRACE).ready()
    first_run = bridge.client.register_schedule(
        "under-lock", bridge.client.schedule_definition(interval_seconds=2),
        program_from_source(CHAIN_NO_SLEEP), "main", "v1", arguments={"key": 7}, timeout=60)
    faults = Faults()
    lock = TableLock(database_url, mode="SHARE")
    faults.add("SHARE held on runnable_workloads")
    due_in = first_run.seconds + first_run.nanos / 1e9 - time.time()
    # The spawn of the occurrence (an insert into the locked table) meets the lock meanwhile.
    time.sleep(max(0.0, due_in + 2, 5 - lock.held_for()))
    assert n0.process.poll() is None, n0.stderr
    stopped_after = sigterm_within_bound(n0, faults)
    held = lock.held_for()
    assert held < TABLE_HELD_FOR_S
    lock.release()
    faults.add("table lock released")
    # The occurrence is started once the lock is gone, and runs to its end.
    programs.node(database_url, "n1").ready()
    spawned = wait_until(lambda: [r[0] for r in query(
        database_url, "SELECT vm_id::text FROM vm_runtime_snapshots")], 60,
        "the scheduled instance started")
    wait_until(lambda: outcomes_count(database_url, spawned[:1]) == 1, 60,
               "the first scheduled instance finished")
    recovered = (time.time_ns() - faults.last) / 1e9
    report(summary(f"a schedule due under SHARE on runnable_workloads held "
                   f"{held:.0f} s, SIGTERM after 5 s (grace {SHORT_GRACE_S} s, exit 0 "
                   f"after {stopped_after:.1f} s)", 1, len(faults), 0, 0, recovered))


# ---- 16. sleeping instances hold no capacity

# An action before and after the sleep: the gap between the two is the sleep as the workflow saw
# it, so that a wake before its time shows, and the lateness of each wake.
SLEEPS = """
def main(key, seconds):
    a = fault_actions.step(key=key, action="a", value=key)
    sleep(seconds)
    b = fault_actions.step(key=key, action="b", value=a)
    return [a, b]
"""


def sleep_gaps(log_dir, seconds):
    """{key: seconds from the end of `a` to the start of `b`, less the sleep} of every key whose
    `b` has begun."""
    ends, begins = {}, {}
    for e in read_log(log_dir):
        if e.action == "a" and e.end is not None:
            ends[e.key] = e.end
        elif e.action == "b":
            begins.setdefault(e.key, e.begin)
    return {k: (begins[k] - ends[k]) / 1e9 - seconds for k in begins if k in ends}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def sleeps_recorded(database_url, instances):
    return query(database_url, "SELECT count(*) FROM sleep_requests WHERE vm_id = ANY(%s::uuid[])",
                 list(instances))[0][0]


def test_long_sleepers_leave_the_node_free(database_url, programs, action_log, report):
    # As many two-day sleepers as the node has room for instances.
    capacity = 50
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0",
                         TRELVON_MAX_CONCURRENT_INSTANCES=str(capacity)).ready()
    sleepers = register(bridge.client, SLEEPS, range(capacity), seconds=172800)
    keys = {str(k) for k in range(capacity)}
    wait_until(lambda: sleeps_recorded(database_url, sleepers) == capacity, 60,
               "every sleeper asleep")
    started = time.monotonic()
    extra = register(bridge.client, CHAIN_NO_SLEEP, [capacity])
    wait_until(lambda: finished(database_url, extra) == 1, 2,
               "the one workflow beside the sleepers finished")
    took = time.monotonic() - started
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in extra.items()})
    # No sleeper ran on: each still waits, due in two days, on no node's capacity.
    assert finished(database_url, sleepers) == 0
    assert not {e.key for e in read_log(action_log) if e.action == "b" and e.key in keys}
    due = query(database_url,
                "SELECT count(*) FROM runnable_workloads WHERE workload_id = ANY(%s::uuid[])"
                " AND expires_at > NOW() + interval '1 day'", list(sleepers))[0][0]
    assert due == capacity
    threads, rss = process_threads_and_rss(node.process.pid)
    report(summary(f"{capacity} two-day sleepers on a node with room for {capacity}, then one "
                   f"more workflow (node: {threads} threads, {rss // 1024} MiB)", capacity + 1, 0,
                   0, 0, took))


def test_many_short_sleepers_on_one_node(database_url, programs, action_log, report):
    # Far more sleepers than the node has room for: each must give its place up while it sleeps.
    workflows, capacity, seconds = 2000, 100, 3
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0",
                         TRELVON_MAX_CONCURRENT_INSTANCES=str(capacity)).ready()
    started = time.monotonic()
    instances = register(bridge.client, SLEEPS, range(workflows), seconds=seconds)
    # Held to their capacity, the sleepers would run in waves: 20 of 3 s.
    wait_for_outcomes(database_url, instances, 40)
    took = time.monotonic() - started
    threads, rss = process_threads_and_rss(node.process.pid)
    assert_outcomes(bridge.client,
                    {i: [value_of("a", k), value_of("b", value_of("a", k))]
                     for i, k in instances.items()})
    wanted = {(str(k), a) for k in range(workflows) for a in "ab"}
    lost, duplicated = check_executions(action_log, wanted, Faults())
    assert (lost, duplicated) == (0, 0)
    late = sleep_gaps(action_log, seconds)
    assert len(late) == workflows
    early = {k: v for k, v in late.items() if v < 0}
    assert not early, f"woken before their time: {sorted(early.items())[:5]}"
    report(summary(f"{workflows} sleeps of {seconds} s on a node with room for {capacity} "
                   f"(lateness p50 {percentile(late.values(), 0.5):.3f} s, p99 "
                   f"{percentile(late.values(), 0.99):.3f} s; node: {threads} threads, "
                   f"{rss // 1024} MiB)", workflows, 0, lost, duplicated, took))


def test_sleepers_of_a_killed_node_wake_on_another_on_time(database_url, programs, action_log,
                                                           report):
    # The default pin lifetime: a pin the dead node still held would keep the sleepers from the
    # other node for up to 15 s, longer than they sleep.
    workflows, seconds = 20, 8
    pins = {"TRELVON_LOCK_TTL_MS": "15000", "TRELVON_LOCK_HEARTBEAT_MS": "5000",
            "TRELVON_PINNING_FENCING_MARGIN_MS": "1000"}
    bridge = programs.bridge(database_url)
    n0 = programs.node(database_url, "n0", **pins).ready()
    instances = register(bridge.client, SLEEPS, range(workflows), seconds=seconds)
    wait_until(lambda: sleeps_recorded(database_url, instances) == workflows, 60,
               "every instance asleep")
    time.sleep(1)
    faults = Faults()
    n0.process.kill()
    faults.add("kill -9 of node n0 while its instances sleep")
    n0.wait()
    programs.node(database_url, "n1", **pins).ready()
    wait_for_outcomes(database_url, instances, 60)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client,
                    {i: [value_of("a", k), value_of("b", value_of("a", k))]
                     for i, k in instances.items()})
    lost, duplicated = check_executions(
        action_log, {(str(k), a) for k in range(workflows) for a in "ab"}, faults)
    assert lost == 0
    assert {e.node for e in read_log(action_log) if e.action == "b"} == {"n1"}
    late = sleep_gaps(action_log, seconds)
    assert len(late) == workflows
    early = {k: v for k, v in late.items() if v < 0}
    assert not early, f"woken before their time: {sorted(early.items())[:5]}"
    # A bound well short of the dead node's pin lifetime.
    overdue = {k: v for k, v in late.items() if v > 3}
    assert not overdue, f"woken late: {sorted(overdue.items())[:5]}"
    report(summary(f"kill -9 of the node of {workflows} sleeping instances (lateness on the "
                   f"other node at most {max(late.values()):.3f} s)", workflows, len(faults),
                   lost, duplicated, recovered))


# ---- 17. calls handed out only while their locks are known held

ONE_SECOND_CALL = """
def main(key):
    return fault_actions.slow(key=key, action="a", value=key, seconds=1)
"""


def named(database_url, application_name):
    """`database_url` whose sessions show `application_name` in pg_stat_activity."""
    joint = "&" if "?" in database_url else "?"
    return f"{database_url}{joint}application_name={application_name}"


def waiting_pinning_backends(conn, application_name):
    """The server processes of the sessions named `application_name` that wait for their client's
    next statement, the last one having been one of the pinning manager's (it touched
    runnable_workloads). Such a process holds no transaction, no lock and no shared buffer."""
    with conn.cursor() as cur:
        cur.execute("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                    " AND application_name = %s AND state = 'idle' AND wait_event = 'ClientRead'"
                    " AND query LIKE '%%runnable_workloads%%'", (application_name,))
        return {pid for (pid,) in cur.fetchall()}


def stop_while_waiting(conn, application_name, pid):
    """Stops server process `pid` if it is still waiting for its client once stopped (what it
    shows then no longer changes); resumes it otherwise, so that nothing another session could
    wait on stays stopped. Whether it stays stopped."""
    try:
        os.kill(pid, signal.SIGSTOP)
    except ProcessLookupError:  # its session ended meanwhile
        return False
    try:
        waiting = pid in waiting_pinning_backends(conn, application_name)
    except psycopg2.Error:  # the statement's time ran out: it was stopped amid its own report
        waiting = False
    if not waiting:
        os.kill(pid, signal.SIGCONT)
    return waiting


def calls_on_both_nodes(log_dir):
    nodes_of = collections.defaultdict(set)
    for e in read_log(log_dir):
        nodes_of[(e.key, e.action)].add(e.node)
    return sorted(pair for pair, nodes in nodes_of.items() if len(nodes) > 1)


def test_a_held_request_row_while_the_pins_hang_runs_no_call_on_both_nodes(
        database_url, programs, action_log, report):
    workflows = 200
    bridge = programs.bridge(database_url)
    a = programs.node(named(database_url, "trelvon-fault-n0"), "n0", TRELVON_WORKER_COUNT="1",
                      TRELVON_CONCURRENT_PER_WORKER="2").ready()
    instances = register(bridge.client, ONE_SECOND_CALL, range(workflows))
    # Every call recorded by n0 and queued behind its two slots.
    wait_until(lambda: query(database_url, "SELECT count(*) FROM action_call_requests")[0][0] >=
               workflows - 10, 60, "n0's queue full")
    b = programs.node(database_url, "n1").ready()
    faults = Faults()
    # One of n0's request rows held by an outside transaction, as an operator's would.
    row = psycopg2.connect(database_url)
    with row.cursor() as cur:
        cur.execute("SELECT vm_id::text FROM action_call_requests ORDER BY vm_id LIMIT 1 FOR UPDATE")
        (held,) = cur.fetchone()
    faults.add("FOR UPDATE on one of n0's request rows")
    # The server processes of n0's pinning connections hang (their kernel still answers), and
    # so do those of the connections its pool opens in their place. Each is stopped only between
    # two statements, so that n1 never waits on a lock or row a stopped process holds.
    hung, done = set(), threading.Event()
    watch = psycopg2.connect(database_url, options="-c statement_timeout=2000")
    watch.autocommit = True

    def hang():
        while not done.is_set():
            try:
                waiting = waiting_pinning_backends(watch, "trelvon-fault-n0") - hung
            except psycopg2.Error:  # a look at a process amid its own report ran out of time
                waiting = set()
            for pid in waiting:
                if stop_while_waiting(watch, "trelvon-fault-n0", pid):
                    hung.add(pid)
            done.wait(0.1)

    hanging = threading.Thread(target=hang)
    hanging.start()
    faults.add("SIGSTOP of n0's pinning backends")
    try:
        # n0 fences its instances and n1 takes them over; n0's queue must not run meanwhile.
        wait_until(lambda: {e.node for e in read_log(action_log)
                            if e.begin > faults.last} >= {"n1"}, 60, "n1 running calls")
        time.sleep(6)
    finally:
        done.set()
        hanging.join()
        watch.close()
        for pid in hung:
            os.kill(pid, signal.SIGCONT)
        row.rollback()
        row.close()
    faults.add(f"{len(hung)} backends resumed, row released")
    assert hung, "no server process of n0's pinning connections was stopped"
    wait_for_outcomes(database_url, instances, 120)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: value_of("a", k) for i, k in instances.items()})
    on_both = calls_on_both_nodes(action_log)
    lost, duplicated = check_executions(action_log, {(str(k), "a") for k in range(workflows)},
                                        faults)
    # The held row's own call may have been running on n0 already: its completion cannot be
    # stored while the row is held, and n0 may end before it is released. No other call may run
    # on both nodes.
    others_on_both = [pair for pair in on_both if pair != (str(instances[held]), "a")]
    assert not others_on_both, \
        f"{len(others_on_both)} calls ran on both nodes, e.g. {others_on_both[:5]}"
    assert lost == 0
    report(summary(f"a request row held while n0's pinning backends hang, n1 beside (calls on "
                   f"both nodes: {len(on_both)}; n0 {'running' if a.alive() else 'ended'})",
                   workflows, len(faults), lost, duplicated, recovered))
    assert b.alive(), b.stderr


SLOW_STEPS = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=0.3)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=0.3)
    c = fault_actions.slow(key=key, action="c", value=b, seconds=0.3)
    return [a, b, c]
"""


# Short pins and short request locks, so that a freeze of a few seconds outlives both.
SHORT_LOCKS = {**SHORT_PINS, "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS": "4000",
               "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS": "1000"}


def test_a_node_frozen_past_its_locks_begins_nothing_it_lost(database_url, programs, action_log,
                                                             report):
    workflows, frozen_for = 400, 8
    bridge = programs.bridge(database_url)
    a = programs.node(database_url, "n0", **SHORT_LOCKS).ready()
    instances = register(bridge.client, SLOW_STEPS, range(workflows))
    # n0 holds as many instances as it may, most of their calls queued behind its 40 slots.
    wait_until(lambda: finished(database_url, instances) >= workflows // 12, 120,
               "a twelfth of the instances finished")
    programs.node(database_url, "n1", **SHORT_LOCKS).ready()
    faults = Faults()
    a.signal(signal.SIGSTOP)
    faults.add("SIGSTOP of node n0")
    time.sleep(frozen_for)
    a.signal(signal.SIGCONT)
    faults.add("SIGCONT of node n0")
    resumed = faults.last
    wait_for_outcomes(database_url, instances, 180)
    recovered = (time.time_ns() - resumed) / 1e9
    assert_outcomes(bridge.client, {i: chain_result(k) for i, k in instances.items()})
    on_both = set(calls_on_both_nodes(action_log))
    after = [e for e in read_log(action_log) if e.node == "n0" and e.begin > resumed]
    lost_after = [e for e in after if (e.key, e.action) in on_both]
    assert not lost_after, f"{len(lost_after)} calls n0 had lost began after SIGCONT, e.g. " \
        f"{lost_after[:5]}"
    lost, duplicated = check_executions(action_log, chain_actions(range(workflows)), faults)
    assert lost == 0
    report(summary(f"SIGSTOP of a node for {frozen_for} s with another beside (begun by it after "
                   f"SIGCONT: {len(after)}, of calls it lost: {len(lost_after)}; n0 "
                   f"{'running' if a.alive() else 'ended ' + str(a.process.returncode)})",
                   workflows, len(faults), lost, duplicated, recovered))


# A quick first call, then a long one: a first call the frozen node was recording is run by the
# other node, whose instance is then still running (no outcome stored) when the frozen one wakes.
QUICK_THEN_LONG = """
def main(key):
    a = fault_actions.slow(key=key, action="a", value=key, seconds=0.1)
    b = fault_actions.slow(key=key, action="b", value=a, seconds=3)
    c = fault_actions.step(key=key, action="c", value=b)
    return [a, b, c]
"""


def test_a_node_frozen_again_and_again_begins_nothing_the_other_ran(database_url, programs,
                                                                   action_log, report):
    """A node frozen past its pins and locks while it records and hands out calls, beside
    another that takes its instances over and runs their calls, then resumed; three times. What
    it still had in hand (a request batch waiting to be written, a dispatch on its way to a
    worker) must come to nothing: no call it begins after SIGCONT is of an instance the other
    ran, and no call, on either node, begins once its result is stored."""
    rounds, workflows, frozen_for = 3, 300, 6
    bridge = programs.bridge(database_url)
    b = programs.node(database_url, "n1", TRELVON_CONCURRENT_PER_WORKER="100",
                      **SHORT_LOCKS).ready()
    faults = Faults()
    resumed_at, keys_of, tag_of = [], [], []
    for r in range(rounds):
        # A node of its own each round: one resumed past its locks may end on the breach, or
        # hand out nothing more, either of which is as it should be.
        a = programs.node(database_url, f"n0-{r}", **SHORT_LOCKS).ready()
        keys = range(r * workflows, (r + 1) * workflows)
        wanted = {str(k) for k in keys}
        # n1 (holding nothing between rounds) waits while n0 takes the round's instances up.
        b.signal(signal.SIGSTOP)
        instances = register(bridge.client, QUICK_THEN_LONG, keys)
        wait_until(lambda: sum(1 for e in read_log(action_log)
                               if e.node == a.tag and e.key in wanted) >= 3, 60,
                   f"round {r}: n0 running calls")
        b.signal(signal.SIGCONT)
        # n0 is still recording and handing out the first calls of most of its instances.
        a.signal(signal.SIGSTOP)
        faults.add(f"SIGSTOP of node {a.tag}")
        time.sleep(frozen_for)
        a.signal(signal.SIGCONT)
        faults.add(f"SIGCONT of node {a.tag}")
        resumed_at.append(faults.last)
        keys_of.append(wanted)
        tag_of.append(a.tag)
        wait_for_outcomes(database_url, instances, 90)
        if a.alive():
            a.process.kill()
            a.process.wait()
            faults.add(f"SIGKILL of node {a.tag}")
    log = read_log(action_log)
    # A call begun by n0 after SIGCONT for an instance n1 ran any call of.
    ran_on_b = {e.key for e in log if e.node == b.tag}
    stale = [[e for e in log if e.node == tag_of[r] and e.begin > resumed_at[r] and
              e.key in keys_of[r] and e.key in ran_on_b] for r in range(rounds)]
    # A call begun after its result was stored: after the instance's next call had begun.
    next_begun = {}
    for e in log:
        next_begun.setdefault((e.key, e.action), e.begin)
    after_result = [e for e in log if e.action in "ab" and
                    (e.key, chr(ord(e.action) + 1)) in next_begun and
                    e.begin > next_begun[(e.key, chr(ord(e.action) + 1))]]
    assert not after_result and not any(stale), \
        f"{len(after_result)} calls began after their result was stored, e.g. " \
        f"{after_result[:5]}; calls begun by n0 after SIGCONT for instances n1 ran, per round " \
        f"{[len(s) for s in stale]}, e.g. {[e for s in stale for e in s][:5]}"
    # Every call ran; how often each ran is this case's only check (the calls running on n0's
    # workers at each freeze run again on n1, as they may).
    runs = collections.Counter((e.key, e.action) for e in log)
    expected = chain_actions(range(rounds * workflows))
    lost = sum(1 for pair in expected if runs[pair] == 0)
    duplicated = sum(n - 1 for n in runs.values() if n > 1)
    assert lost == 0
    report(summary(f"{rounds} freezes of {frozen_for} s of a node with another beside (calls "
                   f"begun by it after SIGCONT for instances the other ran, per round: "
                   f"{[len(s) for s in stale]}; begun after their result was stored: "
                   f"{len(after_result)})",
                   rounds * workflows, len(faults), lost, duplicated, 0.0))


THREE_SECOND_CALL = """
def main(key):
    return fault_actions.slow(key=key, action="a", value=key, seconds=3)
"""


def test_sigterm_with_a_full_queue_begins_no_new_call(database_url, programs, action_log, report):
    workflows = 30
    bridge = programs.bridge(database_url)
    n0 = programs.node(database_url, "n0", TRELVON_WORKER_COUNT="1",
                       TRELVON_CONCURRENT_PER_WORKER="2").ready()
    instances = register(bridge.client, THREE_SECOND_CALL, range(workflows))
    wait_until(lambda: len(read_log(action_log)) >= 2 and
               query(database_url, "SELECT count(*) FROM action_call_requests")[0][0] >= workflows,
               60, "two calls running, the rest queued")
    faults = Faults()
    stopped_after = sigterm_within_grace(n0, faults)
    stopped = faults.last
    # A call handed out just before the signal may begin a moment after it.
    begun = [e for e in read_log(action_log) if e.begin > stopped + 500_000_000]
    assert not begun, f"{len(begun)} calls began after the SIGTERM, e.g. {begun[:5]}"
    programs.node(database_url, "n1").ready()
    wait_for_outcomes(database_url, instances, 60)
    recovered = (time.time_ns() - stopped) / 1e9
    assert_outcomes(bridge.client, {i: value_of("a", k) for i, k in instances.items()})
    lost, duplicated = check_executions(action_log, {(str(k), "a") for k in range(workflows)},
                                        faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"SIGTERM with {workflows - 2} calls queued behind two running 3-s ones (exit "
                   f"0 after {stopped_after:.1f} s, calls begun after it: {len(begun)})",
                   workflows, len(faults), lost, duplicated, recovered))


# ---- 18. a stop while the node's server processes hang

def idle_backends(conn, application_name):
    """The server processes of the sessions named `application_name` that wait for their client's
    next statement: such a process holds no transaction and no lock."""
    with conn.cursor() as cur:
        cur.execute("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                    " AND application_name = %s AND state = 'idle' AND wait_event = 'ClientRead'",
                    (application_name,))
        return {pid for (pid,) in cur.fetchall()}


def stop_idle_backends(conn, application_name, seconds):
    """SIGSTOP to every server process of `application_name`'s sessions, each while it waits for
    its client (a busy one is taken once it is idle again), for `seconds`; the pids stopped. One
    that turns out busy once stopped is resumed."""
    stopped = set()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for pid in idle_backends(conn, application_name) - stopped:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            # What a stopped process shows no longer changes.
            if pid in idle_backends(conn, application_name):
                stopped.add(pid)
            else:
                os.kill(pid, signal.SIGCONT)
        time.sleep(0.05)
    return stopped


def test_results_held_while_the_server_processes_hang_are_stored_at_the_stop(
        database_url, programs, action_log, report):
    workflows = 30
    gate = action_log.parent / "gate"
    bridge = programs.bridge(database_url)
    # Locks whose statements are bounded (9 s) past the stop's grace and bound: a statement sent
    # to a hung process outlasts the process, and what the stop stores must not wait on it.
    n0 = programs.node(named(database_url, "trelvon-fault-n0"), "n0",
                       TRELVON_CONCURRENT_PER_WORKER=str(workflows),
                       TRELVON_LOCK_TTL_MS="10000", TRELVON_LOCK_HEARTBEAT_MS="1000",
                       TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS="10000",
                       TRELVON_ACTION_EFFECT_RECONCILER_LOCK_HEARTBEAT_MS="1000",
                       **SHORT_GRACE).ready()
    instances = register(bridge.client, GATED_CALL, range(workflows), gate=str(gate))
    wait_until(lambda: len(read_log(action_log)) == workflows, 60, "every call running on n0")
    n1 = programs.node(database_url, "n1").ready()
    faults = Faults()
    watch = psycopg2.connect(database_url, options="-c statement_timeout=2000")
    watch.autocommit = True
    hung = set()
    try:
        hung = stop_idle_backends(watch, "trelvon-fault-n0", 0.5)
        faults.add(f"SIGSTOP of n0's {len(hung)} server processes")
        assert hung, "no server process of n0 was stopped"
        # Every call ends while they hang: n0 holds their results.
        gate.touch()
        wait_until(lambda: all(e.end is not None for e in read_log(action_log)), 30,
                   "every call ended")
        time.sleep(0.5)
        stopped_after = sigterm_within_bound(n0, faults)
    finally:
        for pid in hung:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        watch.close()
    faults.add("server processes resumed")
    wait_for_outcomes(database_url, instances, 60)
    recovered = (time.time_ns() - faults.last) / 1e9
    assert_outcomes(bridge.client, {i: value_of("a", k) for i, k in instances.items()})
    again = run_again_after_their_end(action_log)
    assert not again, f"{len(again)} finished calls ran again, e.g. {again[:5]}"
    assert "leaving completions unrecorded" not in n0.log()
    lost, duplicated = check_executions(action_log, {(str(k), "a") for k in range(workflows)},
                                        faults)
    assert (lost, duplicated) == (0, 0)
    report(summary(f"n0's {len(hung)} server processes hung, {workflows} calls ended under it, "
                   f"SIGTERM (grace {SHORT_GRACE_S} s, exit after {stopped_after:.1f} s), n1 beside",
                   workflows, len(faults), lost, duplicated, recovered))
    assert n1.alive(), n1.stderr


# ---- 19. a stop of a node holding many instances

def test_a_stop_of_a_node_holding_many_instances_is_an_ordinary_end(database_url, programs,
                                                                    action_log, report):
    workflows, calls = 2000, 10
    bridge = programs.bridge(database_url)
    node = programs.node(database_url, "n0", **ONE_SLOT, **SHORT_GRACE,
                         TRELVON_MAX_CONCURRENT_INSTANCES=str(workflows)).ready()
    # One long call holds the slot: every other call waits in the dispatch queue, or for room in
    # it, when the stop comes.
    register(bridge.client, LONG_CALL, [LONG_KEY], seconds=30)
    wait_until(lambda: [e for e in read_log(action_log) if e.action == "long"], 60,
               "the long call running")
    register(bridge.client, SPREAD, range(workflows), n=calls)
    wait_until(lambda: query(database_url, "SELECT count(*) FROM action_call_requests")[0][0] >=
               3000, 120, "more calls recorded than the worker pool holds")
    faults = Faults()
    took = sigterm_within_bound(node, faults)
    log = node.log()
    # The ends of the drives, their hand-offs and adoption at a stop are ordinary ends, not one
    # fault each: no WARN or ERROR line names an instance.
    per_instance = [line for line in node.lines
                    if (" WARN " in line or " ERROR " in line) and "vm_id=" in line]
    assert not per_instance, f"{len(per_instance)} lines, e.g.\n" + "\n".join(per_instance[:5])
    assert "vm driver failed" not in log
    report(f"SIGTERM of a node holding {workflows} instances of {calls} calls each (exit 0 after "
           f"{took:.1f} s, grace {SHORT_GRACE_S} s)")
