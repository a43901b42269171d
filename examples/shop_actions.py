"""Actions of the example workflow: plain Python functions the node's workers import."""
import random


def price_of(item):
    return {"apple": 3, "pear": 4, "melon": 9}.get(item, 5)


def discount(total):
    return total - total // 10


def reserve(item):
    # Fails now and then: the workflow retries it. The line on the worker's output shows each
    # attempt that will be retried.
    if random.random() < 0.2:
        print(f"shop_actions.reserve: warehouse busy for {item}; the workflow retries it",
              flush=True)
        raise IOError(f"warehouse busy for {item}")
    return f"{item} reserved"


def receipt(total, reservations):
    return {"total": total, "reserved": reservations}
