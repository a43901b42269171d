"""The real trelvon-node program as a test sees it: its log read line by line, its exit
status and standard error at the end, always stopped."""
import os

from program_process import Program, program_env

# The last line of the start-up: the pinning manager claims work from here on.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

READY = r"trelvon_workload_pinning_manager:(\x1b\[0m)? workload manager starting"


class Node(Program):
    def __init__(self, build_dir, env, address_space=None, user=None, cgroup=None):
        # The workers' runner is this build's trelvon-worker; user modules find the client
        # package and the message modules through the node's PYTHONPATH.
        full_env = program_env(
            PATH=os.path.join(build_dir, "bin") + os.pathsep + os.environ["PATH"],
            PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"),
                                        os.path.join(build_dir, "lib", "proto", "python")]),
            # Port 0: nodes of parallel tests never meet; workers are told the bound port.
            TRELVON_WORKER_GRPC_ADDR="127.0.0.1:0",
            # The Prometheus listener always runs; port 0 again.
            METRICS_ADDR="127.0.0.1:0")
        full_env.update(env)
        super().__init__(os.path.join(build_dir, "bin", "trelvon-node"), full_env, address_space,
                         user, cgroup)

    def wait_for_line(self, pattern, timeout=60):
        """The first line matching `pattern`; fails if the program ends or the time passes
        first."""
        return super().wait_for_line(pattern, timeout=timeout).string

    def ready(self):
        self.wait_for_line(READY)
        return self

    def signal(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=60):
        """The exit status, once the program and both readers have ended."""
        status = self.process.wait(timeout=timeout)
        self._stdout.join(timeout=10)
        self._stderr_reader.join(timeout=10)
        return status

    def stop(self):
        self.terminate(timeout=30)
