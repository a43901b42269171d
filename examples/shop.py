"""Registers the example workflow through the bridge, waits for its result and prints it.

    PYTHONPATH=python:build/release/lib/proto/python /usr/bin/python3 examples/shop.py
"""
import os
import sys

import grpc

from trelvon.client import Client, program_from_source

SHOP = """
def shop(items):
    prices = [shop_actions.price_of(item=i) for i in items]
    total = 0
    for p in prices:
        total = total + p
    if total > 10:
        total = shop_actions.discount(total=total)
    first, second = parallel(shop_actions.reserve(item=items[0], _policies=[retry(5)]),
                             shop_actions.reserve(item=items[1], _policies=[retry(5)]))
    sleep(2)
    return shop_actions.receipt(total=total, reservations=[first, second])
"""


def main():
    client = Client(os.environ.get("TRELVON_BRIDGE_GRPC_ADDR", "127.0.0.1:24117"))
    grpc.channel_ready_future(client.channel).result(timeout=60)  # the bridge may be starting
    _, instance_id = client.register_workflow(program_from_source(SHOP), "shop",
                                              arguments={"items": ["apple", "pear", "melon"]})
    # Flushed at once: the run script's output may be a pipe.
    print(f"shop: instance {instance_id} registered", flush=True)
    print(f"shop: result {client.wait_for_instance(instance_id, timeout=120)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
