/*
 * Tests bringup against real sockets on the loopback interface, and the loopback check against a
 * table of addresses.
 */
#include <trelvon/managed_spawner_test_support/thread_spawner.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace trelvon::worker_remote_bridge_bringup {
namespace {

using managed_spawner_test_support::ThreadSpawner;

TEST(BridgeBringup, PortZeroReportsTheBoundPortAndASecondNodeCannotShareIt) {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto first = start("127.0.0.1:0", spawner, stop);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->address.starts_with("127.0.0.1:"));
  EXPECT_NE(first->address, "127.0.0.1:0");
  // Reuses the address the first bridge reported, so the port is certainly taken and the bind must
  // fail.
  auto second = start(first->address, spawner, stop);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "unable to serve gRPC on " + first->address + ": Address already in use");
  // Wakes the first bridge's task, which otherwise stays blocked in stop.wait().
  stop.cancel();
}

TEST(BridgeBringup, LoopbackAddresses) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:24118", true}, {"127.1.2.3:1", true},    {"[::1]:24118", true},
      {"localhost:80", true},    {"0.0.0.0:24118", false}, {"10.0.0.5:24118", false},
      {"[::]:24118", false},
  };
  for (const auto& c : cases) {
    // Names the address in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback_address(c.address), c.loopback);
  }
}

}  // namespace
}  // namespace trelvon::worker_remote_bridge_bringup
