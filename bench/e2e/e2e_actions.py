"""The benchmark workflow's one action: a no-op that returns its input plus one."""


def step(x):
    return x + 1
