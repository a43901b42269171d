"""The no-op action of the worker pool benchmark."""


def noop():
    return None
