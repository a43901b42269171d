"""The web console in headless Chromium against a real node: the instances it ran, one
instance's timeline, the fleet's charts, and workflow data shown as text, never as markup.
Screenshots are kept under the build directory's console-screenshots/."""
import json
import os
import re
import signal
import time
import urllib.error
import urllib.request
import uuid

import psycopg2
import pytest

from bridge_process import Bridge
from node_process import Node
from polling import wait_until
from trelvon.client import Client, WorkflowError, program_from_source

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ADD = """
def add(a, b):
    return a + b
"""

DIVIDE = """
def divide(a, b):
    return a / b
"""

HOSTILE = "<script>window.__injected = 1</script><img src=x onerror=\"window.__injected = 2\">"
WAIT = 30


@pytest.fixture
def bridge(build_dir, database_url):
    b = Bridge(build_dir, {"TRELVON_DATABASE_URL": database_url}).serving()
    yield b
    b.stop()


@pytest.fixture
def node(build_dir, database_url):
    n = Node(build_dir, {
        "TRELVON_DATABASE_URL": database_url,
        "TRELVON_WORKER_COUNT": "1",
        "TRELVON_HTTP_ENABLED": "true",
        "TRELVON_HTTP_ADDR": "127.0.0.1:0",
        "TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_DELAY_MS": "50",
        "TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS": "100",
        "TRELVON_ESSENTIAL_METRICS_SINK_MAX_DELAY_MS": "50",
    })
    yield n
    n.stop()


@pytest.fixture
def browser():
    options = Options()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900"]:
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    yield driver
    driver.quit()


@pytest.fixture
def shots(build_dir):
    path = os.path.join(build_dir, "console-screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def get_json(url):
    with urllib.request.urlopen(urllib.request.Request(
            url, headers={"Accept": "application/json"}), timeout=10) as r:
        return json.loads(r.read())




def ready(driver, path):
    WebDriverWait(driver, WAIT).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == path)


def insert_hostile_events(database_url, vm_id, node_id):
    """A failed workflow whose name, exception type and stop error hold markup, stored as the
    events pipeline stores events (the trigger keeps the instance state)."""
    at = "now() - interval '1 second'"
    def payload(run_sequence, observation):
        return json.dumps({"source": "vm_driver", "vm_id": vm_id, "run_sequence": run_sequence,
                           "observation": observation})
    rows = [
        (0, "vm_driver.vm_started", payload(0, {"kind": "vm_started", "workflow_name": HOSTILE,
                                                "workflow_version": HOSTILE})),
        (1, "vm_driver.effect_emitted.unhandled_exception",
         payload(1, {"kind": "effect_emitted", "effect_number": 0,
                     "effect": {"kind": "unhandled_exception", "exception_type": HOSTILE,
                                "exception_message": "said " + HOSTILE}})),
        (2, "vm_driver.vm_stopped.step",
         payload(2, {"kind": "vm_stopped", "reason": {"kind": "step", "error": HOSTILE}})),
    ]
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        # As the node's write pool does: the schema's trigger names its tables unqualified.
        cur.execute("SET search_path TO observability")
        for seq, kind, body in rows:
            cur.execute(
                "INSERT INTO observability_events "
                "(node_id, node_sequence, at, kind, payload) "
                f"VALUES (%s, %s, {at} + %s * interval '1 millisecond', %s, %s::jsonb)",
                (node_id, seq, seq, kind, body))


def insert_timer_events(database_url, vm_id, node_id):
    """A run that slept (a `sleep(3)`, which may be skipped) and raced an action against its
    `timeout(2)` timer (which may not), stored as the events pipeline stores events."""
    def sleep(effect_number, seconds, skip_allowed):
        return {"kind": "effect_emitted", "effect_number": effect_number,
                "effect": {"kind": "sleep", "promise_state_id": effect_number,
                           "duration": {"secs": seconds, "nanos": 0},
                           "skip_allowed": skip_allowed}}
    observations = [("vm_driver.vm_started", {"kind": "vm_started"}),
                    ("vm_driver.effect_emitted.sleep", sleep(0, 3, True)),
                    ("vm_driver.effect_emitted.sleep", sleep(1, 2, False))]
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SET search_path TO observability")
        for seq, (kind, observation) in enumerate(observations):
            cur.execute(
                "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) "
                "VALUES (%s, %s, now() - interval '1 second' + %s * interval '1 millisecond', "
                "%s, %s::jsonb)",
                (node_id, seq, seq, kind, json.dumps({
                    "source": "vm_driver", "vm_id": vm_id, "run_sequence": seq,
                    "observation": observation})))


def insert_samples(database_url, node_id, minutes_before=0):
    """A node's samples over the last minutes (or the minutes before `minutes_before` minutes
    ago), as the essential-metrics sink stores them."""
    with psycopg2.connect(database_url) as conn, conn.cursor() as cur:
        cur.execute("SET search_path TO observability")
        for minutes_ago, in_flight in [(minutes_before + m, f) for m, f in
                                       [(9, 1), (6, 4), (3, 2), (1, 5)]]:
            cur.execute(
                "INSERT INTO essential_metrics_node_samples (node_id, sampled_at, "
                "worker_pool_size, max_in_flight_actions, in_flight_actions, "
                "queued_action_dispatches, driven_vm_runtimes, actions_completed_total, "
                "last_action_completed_at, action_dequeue_seconds_counts, "
                "action_dequeue_seconds_sum, action_handling_seconds_counts, "
                "action_handling_seconds_sum, essential_metrics_dropped_total, "
                "observability_events_dropped_total) VALUES (%s, now() - %s * interval '1 minute', "
                "2, 8, %s, 0, %s, %s, NULL, %s, 0, %s, 0.5, 0, 0)",
                (node_id, minutes_ago, in_flight, in_flight, 10 * in_flight, [0] * 11,
                 [0, 0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3]))


def test_console_shows_instances_timeline_fleet_and_text_only(
        node, bridge, database_url, browser, shots):
    node.ready()
    addr = re.search(r"http server started .*addr=(\S+)",
                     node.wait_for_line(r"http server started .*task_name=main http server")).group(1)
    base = f"http://{addr}"
    client = Client(bridge.address, channel=bridge.channel)

    # The console answers page paths; /api paths never get it.
    with urllib.request.urlopen(base + "/instances/abc", timeout=10) as r:
        assert r.headers["Cache-Control"] == "no-cache"
        assert '<div id="app"></div>' in r.read().decode()
    with pytest.raises(urllib.error.HTTPError) as missing:
        urllib.request.urlopen(base + "/api/nonexistent", timeout=10)
    assert missing.value.code == 404 and missing.value.read() == b""
    with urllib.request.urlopen(base + "/api/docs", timeout=10) as r:
        assert "<title>Trelvon API</title>" in r.read().decode()

    _, done = client.register_workflow(program_from_source(ADD), "add", "v1", {"a": 1, "b": 2})
    _, failed = client.register_workflow(program_from_source(DIVIDE), "divide", "v1",
                                         {"a": 1, "b": 0})
    assert client.wait_for_instance(done, timeout=60) == 3
    with pytest.raises(WorkflowError):
        client.wait_for_instance(failed, timeout=60)
    hostile_vm = str(uuid.uuid4())
    insert_hostile_events(database_url, hostile_vm, str(uuid.uuid4()))

    def outcomes():
        to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 60))
        page = get_json(f"{base}/api/observability-state/instances?"
                        f"from=2000-01-01T00:00:00Z&to={to}&limit=100")
        found = {i["vm_id"]: ((i["outcome"] or {}).get("kind"), i["workflow"])
                 for i in page["items"]}
        wanted = {str(done): ("complete", {"name": "add", "version": "v1"}),
                  str(failed): ("unhandled_exception", {"name": "divide", "version": "v1"}),
                  hostile_vm: ("unhandled_exception", {"name": HOSTILE, "version": HOSTILE})}
        return all(found.get(k) == v for k, v in wanted.items())
    wait_until(outcomes, WAIT, "the instances' outcomes in the observability state")

    # Landing page: "/" leads to /instances, which lists all three.
    browser.get(base + "/")
    ready(browser, "/instances")
    assert browser.current_url == base + "/instances"
    rows = {r.get_attribute("data-vm-id"): r.text
            for r in browser.find_elements(By.CSS_SELECTOR, "#instances tbody tr")}
    assert "complete" in rows[str(done)]
    assert "unhandled_exception" in rows[str(failed)]
    # Why each run stopped, in words, not as the stored tag.
    stopped = {r.get_attribute("data-vm-id"): r.find_element(By.CSS_SELECTOR, "td.stopped").text
               for r in browser.find_elements(By.CSS_SELECTOR, "#instances tbody tr")}
    assert stopped[str(done)] == "finished", stopped
    assert stopped[hostile_vm] == "failed in a step", stopped
    # The workflow each instance runs, by name and version.
    workflows = {r.get_attribute("data-vm-id"): r.find_element(By.CSS_SELECTOR, "td.workflow").text
                 for r in browser.find_elements(By.CSS_SELECTOR, "#instances tbody tr")}
    assert workflows[str(done)] == "add version v1", workflows
    assert workflows[str(failed)] == "divide version v1", workflows
    assert workflows[hostile_vm] == f"{HOSTILE} version {HOSTILE}", workflows
    # The whole table fits a 1,280-pixel window: nothing is cut off at the right.
    fits = browser.execute_script(
        "const page = document.documentElement;"
        "const table = document.getElementById('instances').getBoundingClientRect();"
        "return [window.innerWidth, page.scrollWidth, page.clientWidth, table.right];")
    inner, scroll_width, client_width, right = fits
    assert inner == 1280, fits
    assert scroll_width <= client_width and right <= client_width, fits
    browser.save_screenshot(os.path.join(shots, "instances.png"))

    # A click opens the failed instance's timeline, in the page (no reload).
    browser.execute_script("window.__same_page = true")
    browser.find_element(By.CSS_SELECTOR, f"tr[data-vm-id='{failed}'] a").click()
    ready(browser, f"/instances/{failed}")
    assert browser.execute_script("return window.__same_page") is True
    kinds = [r.get_attribute("data-kind")
             for r in browser.find_elements(By.CSS_SELECTOR, "#timeline tbody tr")]
    assert kinds[0] == "vm_driver.vm_started"
    assert browser.find_element(By.ID, "workflow").text == "divide, version v1"
    assert browser.find_element(By.CSS_SELECTOR, "#timeline td.details").text == \
        "divide, version v1"
    assert "vm_driver.effect_emitted.unhandled_exception" in kinds
    # The exception's message stands beside its type.
    assert re.search(r"ZeroDivisionError: .*divide by zero",
                     browser.find_element(By.ID, "timeline").text)
    # And the instance's state says how the workflow ended.
    assert re.fullmatch(r"ZeroDivisionError: .*divide by zero",
                        browser.find_element(By.ID, "outcome").text)
    browser.save_screenshot(os.path.join(shots, "instance-failed.png"))

    browser.get(f"{base}/instances/{done}")
    ready(browser, f"/instances/{done}")
    # The value it returned, as Python shows it.
    assert browser.find_element(By.ID, "outcome").text == "3"

    # An action's timeout timer is named as such; a sleep stays a sleep.
    timer_vm = str(uuid.uuid4())
    insert_timer_events(database_url, timer_vm, str(uuid.uuid4()))
    browser.get(f"{base}/instances/{timer_vm}")
    ready(browser, f"/instances/{timer_vm}")
    shown = [(r.find_element(By.CSS_SELECTOR, "td.kind").text,
              r.find_element(By.CSS_SELECTOR, "td.details").text)
             for r in browser.find_elements(By.CSS_SELECTOR, "#timeline tbody tr")]
    assert shown[1:] == [("vm_driver.effect_emitted.sleep", "#0 sleep 3s (promise 0)"),
                         ("action timeout timer", "#1 timeout of 2s (promise 1)")], shown

    # Markup in workflow data is shown as text and never runs.
    browser.get(f"{base}/instances/{hostile_vm}")
    ready(browser, f"/instances/{hostile_vm}")
    details = [d.text for d in browser.find_elements(By.CSS_SELECTOR, "#timeline td.details")]
    assert any(f"{HOSTILE}: said {HOSTILE}" in d for d in details), details
    assert browser.execute_script("return window.__injected") is None
    assert browser.find_elements(By.CSS_SELECTOR, "#app script, #app img") == []
    browser.save_screenshot(os.path.join(shots, "instance-hostile.png"))

    # The fleet page lists each node's latest sample and draws its series; a node not heard
    # from for hours (an earlier run's) is shown as such, without charts.
    fleet_node = str(uuid.uuid4())
    insert_samples(database_url, fleet_node)
    gone_node = str(uuid.uuid4())
    insert_samples(database_url, gone_node, minutes_before=180)
    latest = get_json(f"{base}/api/essential-metrics/nodes/latest")
    assert {fleet_node, gone_node} <= {s["node_id"] for s in latest}
    browser.get(base + "/fleet")
    ready(browser, "/fleet")
    assert fleet_node in browser.find_element(By.ID, "nodes").text
    states = {r.get_attribute("data-node-id"): r.find_element(By.CSS_SELECTOR, "td.state").text
              for r in browser.find_elements(By.CSS_SELECTOR, "#nodes tbody tr")}
    assert states[gone_node] == "not seen for 3 h", states
    # The node serving this page samples every 0.1 s.
    assert "running" in [v for k, v in states.items() if k not in (fleet_node, gone_node)], states
    assert browser.find_elements(By.CSS_SELECTOR, f"[data-node-id='{gone_node}'] svg.chart") == []
    # The handling median with its unit, to three significant digits.
    p50 = browser.find_element(By.CSS_SELECTOR, f"#nodes tr[data-node-id='{fleet_node}'] td.duration")
    assert re.fullmatch(r"(\d+|\d+\.\d+) (µs|ms|s|min)", p50.text), p50.text
    assert len(re.sub(r"\D", "", p50.text).lstrip("0")) <= 3, p50.text
    charts = browser.find_elements(By.CSS_SELECTOR, f"[data-node-id='{fleet_node}'] svg.chart")
    assert len(charts) == 4
    for chart in charts:
        # Four buckets of one minute: one line through four points.
        d = chart.find_element(By.CSS_SELECTOR, "path.series").get_attribute("d")
        assert len(re.findall(r"[ML]", d)) == 4, d
    browser.save_screenshot(os.path.join(shots, "fleet.png"))

    # The documentation page lists the operations and tries a GET with its parameters.
    browser.get(base + "/api/docs")
    WebDriverWait(browser, WAIT).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") is not None)
    assert browser.title == "Trelvon API"
    paths = [d.get_attribute("data-path") for d in browser.find_elements(By.CSS_SELECTOR, "details.op")]
    for path in ["/observability-events", "/observability-events/nodes/{node_id}/tail",
                 "/observability-events/vms/{vm_id}/timeline", "/observability-state/instances",
                 "/observability-state/instances/{vm_id}"]:
        assert path in paths
    op = browser.find_element(By.CSS_SELECTOR, "details.op[data-path='/observability-state/instances/{vm_id}']")
    op.find_element(By.TAG_NAME, "summary").click()
    op.find_element(By.CSS_SELECTOR, "input[name='vm_id']").send_keys(str(done))
    op.find_element(By.TAG_NAME, "button").click()
    WebDriverWait(browser, WAIT).until(lambda d: "200 " in op.find_element(By.TAG_NAME, "pre").text)
    assert '"kind": "complete"' in op.find_element(By.TAG_NAME, "pre").text
    browser.save_screenshot(os.path.join(shots, "docs.png"))

    node.signal(signal.SIGTERM)
    assert node.wait() == 0
