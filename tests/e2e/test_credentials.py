"""The database credentials stay secret whatever they hold: no piece of a password is printed by
the node, the bridge or the removal script, and an action cannot read them from the node's /proc
files. The real programs and, for the actions, the real PostgreSQL and workers."""
import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import pwd
import random
import re
import shutil
import subprocess
import tempfile
import textwrap
import urllib.parse

import pytest

from bridge_process import Bridge
from node_process import Node
from program_process import program_env
from trelvon.client import Client, program_from_source

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "remove-finished-instances")

PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
SPECIAL = " ,@:/?#='\\%&;"


# Keywords libpq knows, which a password holding a blank or a quote before one makes a pair of
# its own in the keyword form.
KEYWORDS = ["host", "hostaddr", "port", "dbname", "user", "application_name"]


def generated_passwords(count, seed=20261217):
    """Passwords as users write them: 8 to 16 letters and digits with one to three of the
    characters that mean something to libpq's parsers, anywhere (the first and the last place
    in turn, then anywhere); three in seven also hold a keyword libpq knows after a blank or a
    quote ("Tr0ub4 dbname=Zq9Wx7", "Ab'port=Rt7Yz")."""
    rng = random.Random(seed)
    # Its own stream, so that the rest of each password is drawn as before.
    keyword_rng = random.Random(seed + 1)
    out = []
    for i in range(count):
        password = [rng.choice(PLAIN) for _ in range(rng.randint(8, 16))]
        for k in range(rng.randint(1, 3)):
            at = rng.randrange(len(password))
            if k == 0 and i % 3 == 0:
                at = 0
            elif k == 0 and i % 3 == 1:
                at = len(password) - 1
            password[at] = rng.choice(SPECIAL)
        if i % 7 < 3:
            piece = (keyword_rng.choice(" '") + keyword_rng.choice(KEYWORDS) + "=" +
                     "".join(keyword_rng.choice(PLAIN) for _ in range(keyword_rng.randint(1, 6))))
            at = keyword_rng.randint(1, len(password))
            password[at:at] = [piece]
        out.append("".join(password))
    return out


# The passwords users met, each printed in part before: an '@' then a ',' (libpq reads a host
# list), a space before a word with "=" (libpq reads an unknown keyword), two '@', a space or a
# quote before a keyword libpq knows (the keyword form reads the rest as the address).
MET = ["Secr3t@Hid3n,Wrd9x", "correct horse=battery", "hunter two_factor=yes",
       "Tr0ub4dor@Home9:5432,Garden8", "a@b@cdefPw", "Tr0ub4 dbname=Zq9Wx7", "Xy7k2 port=Rt7Yz",
       "Xy7k2 host=Kv8Qm2", "Ab'dbname=Wv3Kq8"]

# A closed local port and a host name that does not resolve (an empty label: refused without
# asking a name server).
SERVERS = [("127.0.0.1", "1"), ("unresolvable..invalid", "5432")]
FORMS = ["url", "keywords", "quoted keywords"]


def url_in_form(password, form, host, port, password_first=True):
    """The password as a user writes it: in a URL (unencoded), in the keyword form unquoted or
    quoted (unescaped)."""
    if form == "url":
        return f"postgresql://someone:{password}@{host}:{port}/appdb"
    value = f"'{password}'" if form == "quoted keywords" else password
    rest = f"host={host} port={port} dbname=appdb user=someone"
    return f"password={value} {rest}" if password_first else f"{rest} password={value}"


# Text that differs from run to run and is no part of a password: timestamps, identifiers,
# addresses, numbers.
VOLATILE = re.compile(r"\d{4}-\d\d-\d\dT[\d:.]+Z|[0-9a-f]{8}-[0-9a-f-]{27}|[0-9a-f]{16,}|\d{3,}")


# Plain passwords of the shapes the generated ones take (none of note, two '@', a space before a
# word with "=", a keyword after a space or a quote, a space before a word without "=", a '/', a
# quote first, a '%', a backslash last): what a program prints for them is its own words (the
# first three reach the texts of a refused string, a hidden address and a shown one).
INNOCENT_SHAPES = ["Qq", "Q@q@q", "Q q=q", "Q host=q", "Q'host=q", "Q q", "Q/q", "'Q", "Q%q",
                   "Q\\"]


def own_words():
    """Every text the programs print of their own about a connection string (the shared tables'
    last column but the addresses shown: the hidden addresses, the refusals, the reasons of
    failed connections): a piece of a password that is also a piece of one of them ("tio" of
    "connection") tells nothing."""
    words = []
    for table in ("database_urls.tsv", "connection_failures.tsv"):
        with open(os.path.join(ROOT, "lib", "postgres-pool", "tests", table)) as f:
            words += [line.rstrip("\n").rsplit("\t", 1)[-1] for line in f
                      if line.strip() and not line.startswith("#")]
    return "\n".join(w for w in words if not w.startswith("at host "))


OWN_WORDS = "\n" + own_words()


def leaked(password, printed, innocent):
    """The pieces of three characters of `password` that `printed` shows and `innocent` (what
    the same program prints for the same string with plain passwords) and the programs' own
    words do not."""
    printed, innocent = VOLATILE.sub(" ", printed), VOLATILE.sub(" ", innocent + OWN_WORDS)
    pieces = {password[i:i + 3] for i in range(len(password) - 2)}
    return sorted(p for p in pieces if p in printed and p not in innocent)


def removal_script():
    """The removal script as a module."""
    loader = importlib.machinery.SourceFileLoader("remove_finished_instances", SCRIPT)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def script_prints(script, url):
    """What the removal script prints when it cannot use `url`."""
    try:
        script.connect(url).close()
        return "connected"
    except (script.RefusedUrl, script.ConnectFailed) as e:
        return str(e)


def test_the_script_prints_what_the_programs_print():
    # The table the pool's unit test reads too: one rule for every printer of a database URL.
    script = removal_script()
    with open(os.path.join(ROOT, "lib", "postgres-pool", "tests", "database_urls.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    assert len(rows) > 10
    for url, expected in rows:
        url = url.replace("\\n", "\n").replace("\\r", "\r")
        try:
            got = script.database_address(url)
        except script.RefusedUrl as e:
            got = str(e)
        assert got == expected, url


def test_the_script_gives_the_reasons_the_programs_give():
    script = removal_script()
    with open(os.path.join(ROOT, "lib", "postgres-pool", "tests", "connection_failures.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    assert len(rows) > 10
    for name, message, _, reason in rows:
        message = message.replace("\\n", "\n").replace("\\t", "\t")
        assert script.connection_failure_reason(message) == reason, name


def test_the_script_prints_no_piece_of_any_generated_password():
    # Every generated password in every form against both servers, in this process: the
    # script's own functions, libpq's real failures.
    script = removal_script()
    innocent = {(form, host, port, first): "\n".join(
        script_prints(script, url_in_form(shape, form, host, port, first))
        for shape in INNOCENT_SHAPES)
        for form in FORMS for host, port in SERVERS for first in (False, True)}
    cases = []
    for i, password in enumerate(generated_passwords(240) + MET):
        for form in FORMS:
            for host, port in SERVERS:
                cases.append((password, url_in_form(password, form, host, port, i % 2 == 0),
                              (form, host, port, i % 2 == 0)))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        printed = list(pool.map(lambda c: script_prints(script, c[1]), cases))
    leaks = [(url, pieces, text) for (password, url, key), text in zip(cases, printed)
             if (pieces := leaked(password, text, innocent[key]))]
    assert len(cases) == 249 * 3 * 2
    assert leaks == [], f"{len(leaks)} leaks, first: {leaks[:1]}"


def run_program(build_dir, program, url):
    """Standard output and error of a program given `url`, at its most verbose log level."""
    if program == "script":
        command = ["/usr/bin/python3", SCRIPT, "2000-01-01"]
    else:
        command = [os.path.join(build_dir, "bin", program)]
    # Pieces of a password that libpq reads as host names go to the name server: a lost answer
    # costs a second, not five.
    env = program_env(TRELVON_DATABASE_URL=url, TRELVON_LOG="trace", METRICS_ADDR="127.0.0.1:0",
                      TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0", TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0",
                      RES_OPTIONS="timeout:1 attempts:1")
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode != 0, (program, result.stdout, result.stderr)
    return result.stdout + result.stderr


def test_the_programs_print_no_piece_of_a_password(build_dir):
    # A sample of the generated passwords, each in one of the forms in turn (the unit test of the
    # pool's rule and the script's test above take them all in every form), and the passwords
    # users met in every form, given to each program at the trace level.
    programs = ["trelvon-node", "trelvon-bridge", "script"]
    cases = []
    sample = [(p, [FORMS[i % 3]]) for i, p in enumerate(generated_passwords(240)[::10])]
    for i, (password, forms) in enumerate(sample + [(p, FORMS) for p in MET]):
        host, port = SERVERS[i % 2]
        for form in forms:
            cases.append((password, url_in_form(password, form, host, port, i % 2 == 0),
                          (form, host, port, i % 2 == 0)))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        innocent = {(program, key): [pool.submit(run_program, build_dir, program,
                                                 url_in_form(shape, *key))
                                     for shape in INNOCENT_SHAPES[:3]]
                    for _, _, key in cases for program in programs}
        runs = [(program, password, url, key, pool.submit(run_program, build_dir, program, url))
                for password, url, key in cases for program in programs]
        leaks = []
        for program, password, url, key, printed in runs:
            plain = "\n".join(f.result() for f in innocent[(program, key)])
            pieces = leaked(password, printed.result(), plain)
            if pieces:
                leaks.append((program, url, pieces, printed.result()[-400:]))
    assert len(runs) == (24 + len(MET) * 3) * 3
    assert leaks == [], f"{len(leaks)} leaks, first: {leaks[:1]}"


def test_a_url_ending_with_a_line_break_is_refused_by_name(build_dir):
    # As a file read whole or a secret store may hand it over: libpq would read the line break
    # into the database's name, and the error would print it raw.
    url = "postgresql://someone:s3cretPw9@127.0.0.1:1/appdb\n"
    for program in ("trelvon-node", "trelvon-bridge", "script"):
        printed = run_program(build_dir, program, url)
        assert "invalid database url: it ends with a line break" in printed, (program, printed)
        assert "s3cretPw9" not in printed and "appdb" not in printed, (program, printed)


# ---- credentials out of reach of actions

PROC_ACTIONS = textwrap.dedent('''
    def read_proc(pid):
        """What this worker's user can read of process `pid`'s /proc files."""
        out = {}
        for name in ("environ", "cmdline"):
            try:
                with open(f"/proc/{pid}/{name}", "rb") as f:
                    out[name] = f.read().decode("utf-8", "replace")
            except OSError as e:
                out[name] = "unreadable: " + type(e).__name__
        return out
''')

READ_PROC = """
def main(pid):
    return proc_actions.read_proc(pid=pid)
"""


def test_an_action_cannot_read_the_credentials_from_the_nodes_proc_files(build_dir,
                                                                         database_url):
    if os.geteuid() != 0:
        pytest.skip("starts the node as another user: needs root")
    try:
        user = pwd.getpwnam("trelvon")
    except KeyError:
        pytest.skip("no system user trelvon (scripts/lib/pg.sh creates it)")
    as_user = (user.pw_uid, user.pw_gid)
    probe = subprocess.run(
        ["/usr/bin/test", "-x", os.path.join(build_dir, "bin", "trelvon-node"), "-a", "-r",
         os.path.join(ROOT, "python", "trelvon", "client.py")],
        preexec_fn=lambda: (os.setgroups([]), os.setgid(as_user[1]), os.setuid(as_user[0])))
    if probe.returncode != 0:
        pytest.skip("the build or the sources are not readable by the user trelvon")
    # The database's password in the URL, and another one in PGPASSWORD.
    u = urllib.parse.urlsplit(database_url)
    password = u.password
    if not password and os.environ.get("PGPASSFILE"):
        with open(os.environ["PGPASSFILE"]) as f:
            password = next((line.rstrip("\n").split(":", 4)[4] for line in f
                             if line.count(":") >= 4 and line.split(":")[3] in (u.username, "*")),
                            None)
    if not password:
        pytest.skip("the test cluster's password is not known")
    url = (f"postgresql://{u.username}:{urllib.parse.quote(password, safe='')}@{u.hostname}:"
           f"{u.port}{u.path}")
    modules = tempfile.mkdtemp(prefix="proc-actions-")
    os.chmod(modules, 0o755)
    with open(os.path.join(modules, "proc_actions.py"), "w") as f:
        f.write(PROC_ACTIONS)
    bridge = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    node = Node(build_dir, {
        "TRELVON_DATABASE_URL": url, "PGPASSWORD": "pgpassword-Xq7vZ",
        "TRELVON_WORKER_COUNT": "1", "TRELVON_USER_MODULE": "proc_actions",
        "PYTHONPATH": os.pathsep.join([modules, os.path.join(ROOT, "python"),
                                       os.path.join(build_dir, "lib", "proto", "python")])},
        user=as_user)
    try:
        node.ready()
        client = Client(bridge.address, channel=bridge.channel)
        _, instance = client.register_workflow(program_from_source(READ_PROC), "main",
                                               arguments={"pid": node.process.pid})
        read = client.wait_for_instance(instance, timeout=60)
    finally:
        node.stop()
        bridge.stop()
        shutil.rmtree(modules, ignore_errors=True)
    assert isinstance(read, dict), read
    seen = json.dumps(read)
    assert password not in seen and urllib.parse.quote(password, safe="") not in seen, read
    assert "pgpassword-Xq7vZ" not in seen, read
    # The environment is closed to it; the command line holds nothing secret and stays open.
    assert read["environ"] == "unreadable: PermissionError", read
    assert "trelvon-node" in read["cmdline"], read
