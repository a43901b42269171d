/*
 * Builds small routers, sends requests through `handle` and compares the status and body that come
 * back. Handlers made by `answer` return their tag and path parameters, so the body tells which
 * route ran. One table exercises the composed router of `node_like`; each remaining test builds
 * its own router for a single rule.
 */
#include <trelvon/http_router/router.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace trelvon::http_router {
namespace {

Handler answer(std::string tag) {
  // The closure owns the tag, so the handler stays valid after `answer` returns.
  return [tag = std::move(tag)](const Request& r) {
    std::string body = tag;
    for (const auto& [name, value] : r.path_params) body += " " + name + "=" + value;
    return Response::text(200, body);
  };
}

// The node's shape: a health route, an API router nested under /api with a nested router of
// its own, and a console fallback.
Router node_like() {
  Router nodes;
  nodes.get("/latest", answer("latest")).get("/{node_id}/series", answer("series"));
  Router api;
  // Prefixes add up through the nesting: "/latest" ends up at
  // "/api/essential-metrics/nodes/latest". Each router gets its routes before it is moved into its
  // parent.
  api.nest("/essential-metrics/nodes", std::move(nodes)).get("/openapi.json", answer("doc"));
  Router health;
  health.get("/healthz", answer("health"));
  Router top;
  top.merge(std::move(health)).nest("/api", std::move(api)).fallback(answer("console"));
  return top;
}

TEST(RouterTest, RoutesByPathAndMethod) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // A nested router owns its whole prefix, so "/api/nonexistent" is 404 and not the console, while
  // "/apiary" is a different segment and reaches the fallback. An empty segment does not match
  // `{node_id}`, and "a%2" lacks its second hex digit, hence 400. HEAD expects the body of GET
  // here.
  const Case cases[] = {
      {"GET", "/healthz", 200, "health"},
      {"HEAD", "/healthz", 200, "health"},
      {"GET", "/healthz?x=1", 200, "health"},
      {"POST", "/healthz", 405, ""},
      {"DELETE", "/healthz", 405, ""},
      {"GET", "/healthz/", 200, "console"},
      {"GET", "/api/openapi.json", 200, "doc"},
      {"GET", "/api/essential-metrics/nodes/latest", 200, "latest"},
      {"GET", "/api/essential-metrics/nodes/abc/series?from=1", 200, "series node_id=abc"},
      {"GET", "/api/essential-metrics/nodes/a%20b/series", 200, "series node_id=a b"},
      {"GET", "/api/essential-metrics/nodes/a%2/series", 400,
       "Invalid URL: malformed percent-encoding in the path"},
      {"GET", "/api/essential-metrics/nodes//series", 404, ""},
      {"GET", "/api/nonexistent", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/api/", 404, ""},
      {"POST", "/api/nonexistent", 404, ""},
      {"POST", "/api/openapi.json", 405, ""},
      {"GET", "/apiary", 200, "console"},
      {"GET", "/", 200, "console"},
      {"GET", "/instances/abc", 200, "console"},
      {"HEAD", "/fleet", 200, "console"},
      {"POST", "/anything", 405, ""},
      {"PUT", "/", 405, ""},
  };
  const Router router = node_like();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = router.handle(Request::make(c.method, c.target, {}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      // Only `get` was used to register routes, yet HEAD is listed too, and the fallback's 405
      // carries the same header.
      EXPECT_EQ(r.headers.get("allow"), "GET, HEAD");
    }
  }
}

TEST(RouterTest, WithoutFallbackUnknownPathsAreNotFound) {
  Router router;
  router.get("/metrics", answer("metrics")).get("/health", answer("health"));
  EXPECT_EQ(router.handle(Request::make("GET", "/other", {})).status, 404);
  // With no fallback, an unknown path is 404 for POST too; under `node_like` the same kind of
  // request gives 405.
  EXPECT_EQ(router.handle(Request::make("POST", "/other", {})).status, 404);
  EXPECT_EQ(router.handle(Request::make("POST", "/metrics", {})).status, 405);
}

TEST(RouterTest, EmptyApiRouterNestedAnswersNotFoundForItsWholeSubtree) {
  Router top;
  // Even without routes the nested router keeps its prefix, so "/api/x" does not fall through to
  // the outer fallback.
  top.nest("/api", Router{}).fallback(answer("console"));
  EXPECT_EQ(top.handle(Request::make("GET", "/api/x", {})).status, 404);
  EXPECT_EQ(top.handle(Request::make("GET", "/x", {})).body, "console");
}

TEST(RouterTest, FirstRouteOfAPatternWins) {
  Router a;
  a.get("/x", answer("first"));
  Router b;
  b.get("/x", answer("second")).get("/y", answer("y"));
  // The receiving router's "/x" stays ahead of the merged one, and the repeated pattern is listed
  // once.
  a.merge(std::move(b));
  EXPECT_EQ(a.handle(Request::make("GET", "/x", {})).body, "first");
  EXPECT_EQ(a.handle(Request::make("GET", "/y", {})).body, "y");
  EXPECT_EQ(a.patterns(), (std::vector<std::string>{"/x", "/y"}));
}

TEST(RouterTest, ThrowingHandlerAnswersInternalServerError) {
  Router router;
  // The body only throws, so without the explicit return type the lambda would deduce `void`.
  router.get("/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  const Response r = router.handle(Request::make("GET", "/boom", {}));
  EXPECT_EQ(r.status, 500);
  // The exception's text must not reach the client.
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace trelvon::http_router
