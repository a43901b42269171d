"""Actions for the worker pool's tests, run by real trelvon-worker processes."""

import asyncio
import os


def echo(value):
    return value


async def async_echo(value):
    await asyncio.sleep(0)
    return value


def fail(message):
    raise ValueError(message)


def pid():
    return os.getpid()


def env(name):
    return os.environ.get(name)


def hold(started, release):
    """Reports its start with one line on the FIFO `started`, then waits for one line ("x\n")
    on the FIFO `release`."""
    fd = os.open(started, os.O_WRONLY)
    try:
        os.write(fd, f"{os.getpid()}\n".encode())
    finally:
        os.close(fd)
    fd = os.open(release, os.O_RDONLY)
    try:
        os.read(fd, 2)
    finally:
        os.close(fd)
    return os.getpid()


def hold_the_interpreter(seconds):
    """Keeps Python's interpreter lock for `seconds` (a long C call): nothing else of the worker
    runs Python meanwhile."""
    import ctypes
    ctypes.PyDLL(None).usleep(int(seconds * 1_000_000))
    return seconds
