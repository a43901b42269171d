/*
 * Passes hand-made requests straight to the router and checks the statuses, the bodies and the
 * content type of its answers; the counter in the render callback shows which requests cause a
 * rendering.
 */
#include <trelvon/prometheus_exporter_bringup/listener.hpp>

#include <gtest/gtest.h>

namespace trelvon::prometheus_exporter_bringup {
namespace {

using http_router::Request;

TEST(PrometheusListenerTest, MetricsAndHealthRoutes) {
  int scrapes = 0;
  const auto r = router([&] {
    ++scrapes;
    return std::string("# TYPE x counter\nx 1\n");
  });
  const auto metrics = r.handle(Request::make("GET", "/metrics", {}));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body, "# TYPE x counter\nx 1\n");
  EXPECT_EQ(metrics.headers.get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(scrapes, 1);
  const auto health = r.handle(Request::make("GET", "/health", {}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  EXPECT_EQ(r.handle(Request::make("GET", "/other", {})).status, 404);
  EXPECT_EQ(r.handle(Request::make("POST", "/metrics", {})).status, 405);
  // Still 1 from the GET of /metrics: the health check, the unknown path and the refused POST must
  // not render.
  EXPECT_EQ(scrapes, 1);
}

}  // namespace
}  // namespace trelvon::prometheus_exporter_bringup
