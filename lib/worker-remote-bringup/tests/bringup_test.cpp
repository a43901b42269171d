/*
 * Runs the bring-up once with a working worker program and once with a path that does not exist.
 * Both cases ask for port 0, so the system picks a free port, and both end by cancelling the stop
 * token, even where the start failed.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/managed_spawner_test_support/thread_spawner.hpp>
#include <trelvon/worker_remote_bringup/bringup.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace trelvon::worker_remote_bringup {
namespace {

using managed_spawner_test_support::ThreadSpawner;

std::shared_ptr<const worker_python::PreparedSpec> spec(std::string program) {
  auto prepared =
      worker_python::prepare(worker_python::Config{worker_python::Runner{std::move(program), {}},
                                                   {},
                                                   {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR}});
  return std::move(*prepared).into_binder();
}

TEST(WorkerBringup, PortZeroWorkersAreToldTheBoundAddress) {
  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto started = start(spawner, stop, spec(TRELVON_WORKER_PROGRAM),
                       {.worker_grpc_addr = "127.0.0.1:0", .worker_count = 2});
  // The sink writes to the local `lines`, so it is removed before the first ASSERT, which would
  // leave the test early on failure.
  log::set_sink_for_testing(nullptr);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_NE(started->bridge_address, "127.0.0.1:0");
  // Exactly one line must carry both the pool size and the same address that the caller got back.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.find("worker pool started worker_pool_size=2 bridge_addr=" +
                                          started->bridge_address) != std::string::npos;
                          }),
            1);
  // The pool is shut down before `stop` is cancelled, since the bridge was started with that same
  // token.
  ASSERT_TRUE(started->pool->shutdown());
  stop.cancel();
}

TEST(WorkerBringup, AMissingWorkerProgramFailsThePool) {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto started = start(spawner, stop, spec("/nonexistent/trelvon-worker"),
                       {.worker_grpc_addr = "127.0.0.1:0", .worker_count = 2});
  ASSERT_FALSE(started);
  // StartError::message adds only "pool: "; the rest is the pool's own text. Index 0 is reported
  // although two workers were requested.
  EXPECT_EQ(started.error().message(),
            "pool: unable to spawn worker with index 0: spawn: No such file or directory (os "
            "error 2)");
  stop.cancel();
}

}  // namespace
}  // namespace trelvon::worker_remote_bringup
