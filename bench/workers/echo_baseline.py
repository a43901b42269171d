"""Baseline of the worker pool benchmark: a plain grpcio bidirectional echo stream between two
Python processes, with the same envelope messages and a window of messages in flight.

    echo_baseline.py --window 16 --messages 20000      # prints one line of figures

The server runs in a child process; the client keeps `window` envelopes in flight on one
stream and prints "window=W messages=N per_second=X p50_us=Y p99_us=Z" (latency of each
message from send to echo).
"""

import argparse
import concurrent.futures
import queue
import subprocess
import sys
import threading
import time

import grpc

from trelvon.proto import messages_pb2 as m

METHOD = "/trelvon.messages.WorkerBridge/Attach"


def serve():
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4))
    handler = grpc.stream_stream_rpc_method_handler(
        lambda requests, context: (e for e in requests),
        request_deserializer=m.Envelope.FromString,
        response_serializer=m.Envelope.SerializeToString)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(
        "trelvon.messages.WorkerBridge", {"Attach": handler})])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()  # until the parent closes our standard input
    server.stop(0)


def client(port, window, messages, payload):
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    call = channel.stream_stream(METHOD, request_serializer=m.Envelope.SerializeToString,
                                 response_deserializer=m.Envelope.FromString)
    outgoing = queue.Queue()
    credits = threading.Semaphore(window)
    sent_at = {}

    def requests():
        while True:
            item = outgoing.get()
            if item is None:
                return
            yield item

    def produce():
        for i in range(1, messages + 1):
            credits.acquire()
            sent_at[i] = time.perf_counter_ns()
            outgoing.put(m.Envelope(delivery_id=i, kind=m.MESSAGE_KIND_ACTION_DISPATCH,
                                    payload=payload))

    latencies = []
    start = time.perf_counter()
    producer = threading.Thread(target=produce)
    producer.start()
    received = 0
    for env in call(requests()):
        latencies.append(time.perf_counter_ns() - sent_at.pop(env.delivery_id))
        credits.release()
        received += 1
        if received == messages:
            break
    elapsed = time.perf_counter() - start
    outgoing.put(None)
    producer.join()
    channel.close()
    latencies.sort()
    p50 = latencies[len(latencies) // 2] / 1000
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] / 1000
    print(f"window={window} messages={messages} per_second={messages / elapsed:.0f} "
          f"p50_us={p50:.0f} p99_us={p99:.0f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--window", type=int, default=1)
    parser.add_argument("--messages", type=int, default=10000)
    args = parser.parse_args()
    if args.serve:
        serve()
        return
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        dispatch = m.ActionDispatch(module_name="bench_actions", action_name="noop",
                                    metadata=bytes(32))
        client(port, args.window, args.messages, dispatch.SerializeToString())
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    main()
