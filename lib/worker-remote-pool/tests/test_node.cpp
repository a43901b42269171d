// A stand-in node for the parent-death test: blocks SIGTERM and SIGINT in every thread (as the
// node does), brings up the worker bridge and a pool of two real workers, prints
// "PIDS <own pid> <worker pid> <worker pid>" (after its log lines) and waits until it is killed.
#include <trelvon/worker_python/worker_command.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

using namespace trelvon;

namespace {
class ThreadSpawner final : public managed_spawner::Spawn {
 public:
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view,
                                                      managed_spawner::TaskBody body) override {
    std::thread([body = std::move(body)]() mutable { (void)body(); }).detach();
    return {};
  }
};
}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
  if (!bridge) return 1;
  auto prepared = worker_python::prepare(
      worker_python::Config{worker_python::Runner{TRELVON_WORKER_PROGRAM, {}},
                            {},
                            {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR}});
  if (!prepared) return 1;
  auto spec =
      std::make_shared<worker_python::Spec>(std::move(*prepared).into_binder(), bridge->address);
  auto pool = worker_process_pool::Pool::create({.count = 2}, spec, bridge->registry, stop);
  if (!pool) {
    std::printf("error %s\n", pool.error().message().c_str());
    return 1;
  }
  const auto pids = (*pool)->pids();
  std::printf("PIDS %d %d %d\n", static_cast<int>(getpid()), pids[0], pids[1]);
  std::fflush(stdout);
  for (;;) pause();
}
