/*
 * Checks the server's start and shutdown over real loopback sockets, the path of gRPC core's log
 * lines into our logger, and the text forms of a status. The logging test replaces the
 * process-wide filter and sink, so it has to put them back for whatever runs next.
 */
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>

#include <gtest/gtest.h>

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace trelvon::grpc_frame {
namespace {

TEST(GrpcServerTest, PicksAFreePortAndRefusesATakenOne) {
  route_grpc_core_logs();  // the refusal below logs through our logger, not standard error
  ServerOptions options;
  // Port 0 lets the system choose; port() then reports the real number.
  options.address = "127.0.0.1:0";
  options.workflow_service = std::make_shared<StubWorkflowService>();
  auto first = GrpcServer::start(options);
  ASSERT_TRUE(first) << first.error().message();
  const int port = (*first)->port();
  EXPECT_GT(port, 0);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  ServerOptions taken;
  taken.address = address;
  taken.worker_bridge = std::make_shared<StubWorkerBridge>();
  // The first server must still be listening here: with port sharing off, this second bind of the
  // same port fails.
  auto second = GrpcServer::start(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unable to serve gRPC on " + address);
  // The system's reason, which gRPC itself only logs.
  EXPECT_EQ(second.error().causes(), std::vector<std::string>{"Address already in use"});

  (*first)->shutdown(std::chrono::milliseconds(0));
  (*first)->shutdown(std::chrono::milliseconds(0));  // a second shutdown is harmless
}

TEST(GrpcServerTest, CoreLogLinesGoToOurLogger) {
  struct Case {
    const char* name;
    const char* filter;
    gpr_log_severity severity;
    const char* shown_level;  // nullptr: the line is filtered out
  };
  // Severity and shown level differ on purpose: an INFO line from core is logged at DEBUG, so the
  // "info" filter hides it.
  const Case cases[] = {
      {"an error shows at the default filter", "info", GPR_LOG_SEVERITY_ERROR, "ERROR"},
      {"an info line is quiet at the default filter", "info", GPR_LOG_SEVERITY_INFO, nullptr},
      {"an info line shows at DEBUG", "grpc=debug", GPR_LOG_SEVERITY_INFO, "DEBUG"},
      {"a debug line shows at DEBUG", "grpc=debug", GPR_LOG_SEVERITY_DEBUG, "DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> lines;
    auto filter = log::Filter::parse(c.filter);
    ASSERT_TRUE(filter);
    log::set_filter_for_testing(*filter, false);
    log::set_sink_for_testing([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    // Must follow the filter change, because core's verbosity is chosen from what the logger lets
    // through at this moment.
    route_grpc_core_logs();
    gpr_log(__FILE__, __LINE__, c.severity, "core says %d", 42);
    // The sink refers to this iteration's mu and lines, so it is removed before they go out of
    // scope.
    log::set_sink_for_testing(nullptr);
    std::lock_guard lock(mu);
    if (c.shown_level == nullptr) {
      // front() is evaluated only when the check fails, that is, when there is a line to print.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.shown_level), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("grpc"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("core says 42"), std::string::npos) << lines[0];
  }
  log::set_filter_for_testing(log::Filter(), false);
}

TEST(StatusTest, DebugForm) {
  EXPECT_EQ((Status{StatusCode::not_found, "x"}).debug(),
            "Status { code: NOT_FOUND, message: \"x\" }");
  EXPECT_EQ(status_code_name(StatusCode::unauthenticated), "UNAUTHENTICATED");
}

}  // namespace
}  // namespace trelvon::grpc_frame
