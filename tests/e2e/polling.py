"""Waiting for a condition the programs reach asynchronously: polled until it holds, bounded."""
import time


def wait_until(condition, timeout=60, what="condition"):
    """Polls `condition` until it returns a true value and returns that value; fails naming
    `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"not reached within {timeout} s: {what}"
        time.sleep(0.05)
