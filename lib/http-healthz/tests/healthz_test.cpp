/*
 * Calls the health router directly, without a socket, to check status, exact body and content
 * type, and that POST gets 405, not 404.
 */
#include <trelvon/http_healthz/healthz.hpp>

#include <gtest/gtest.h>

namespace trelvon::http_healthz {
namespace {

TEST(HealthzTest, AnswersOkAsJson) {
  const auto r = router().handle(http_router::Request::make("GET", "/healthz", {}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(router().handle(http_router::Request::make("POST", "/healthz", {})).status, 405);
}

}  // namespace
}  // namespace trelvon::http_healthz
