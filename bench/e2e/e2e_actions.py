"""The benchmark workflows' actions: a no-op that returns its input plus one, and the worker's
clock."""
import time


def step(x):
    return x + 1


def clock(x):
    """The wall clock in whole microseconds (its argument only orders the calls)."""
    return time.time_ns() // 1000
