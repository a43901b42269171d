"""The real trelvon-bridge program as a test sees it: started on a free port, its log read
line by line, always stopped."""
import os
import re

import grpc

from program_process import Program, program_env

LISTENING = re.compile(r"gRPC server listening .*port=(\d+)")


class Bridge(Program):
    def __init__(self, build_dir, env, address_space=None):
        full_env = program_env(TRELVON_BRIDGE_GRPC_ADDR="127.0.0.1:0")
        full_env.update(env)
        super().__init__(os.path.join(build_dir, "bin", "trelvon-bridge"), full_env,
                         address_space)
        self.port = None
        self.channel = None

    def serving(self):
        self.port = int(self.wait_for_line(LISTENING.pattern).group(1))
        self.channel = grpc.insecure_channel(
            f"127.0.0.1:{self.port}",
            options=[("grpc.max_send_message_length", -1),
                     ("grpc.max_receive_message_length", -1)])
        return self

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        if self.channel is not None:
            self.channel.close()
        self.terminate(timeout=10)


def health_status(channel, service="trelvon.messages.WorkflowService"):
    """The status number the standard health service reports (1 = SERVING)."""
    name = service.encode()
    request = b"\x0a" + bytes([len(name)]) + name
    reply = channel.unary_unary("/grpc.health.v1.Health/Check")(request, timeout=30)
    assert reply[:1] == b"\x08", reply
    return reply[1]
