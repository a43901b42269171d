/*
 * Builds small routers and checks them from both sides: the JSON document they produce and the
 * answers the finished router gives. A shared sample route covers a path parameter, an optional
 * query parameter and the three kinds of response. The remaining tests cover nesting at "/" and
 * the reporting of documentation mistakes.
 */
#include <trelvon/http_api/api_router.hpp>
#include <trelvon/http_api_types/timestamp.hpp>

#include <gtest/gtest.h>

namespace trelvon::http_api {
namespace {

using http_router::Request;
using http_router::Response;
using nlohmann::ordered_json;

ApiRouter things() {
  ApiRouter r;
  // Each ref call below returns a reference and also records the schema in this router, which is
  // how Timestamp later reaches the components.
  auto& schemas = r.schemas();
  r.get("/{id}/when",
        Operation{.summary = "When a thing happened.",
                  .description = "One instant.",
                  .parameters = {{"id", "path", true, "The thing's id.", {{"type", "string"}}},
                                 {"at", "query", false, "",
                                  schemas.ref<http_api_types::timestamp::Timestamp>()}},
                  .responses = {json_response(
                                    200, "The instant.",
                                    array_of(schemas.ref<http_api_types::timestamp::Timestamp>())),
                                text_response(400, "A parameter could not be read."),
                                empty_response(500, "The store failed.")}},
        [](const Request& req) { return Response::text(200, std::string(*req.path_param("id"))); });
  return r;
}

TEST(ApiRouterTest, DocumentHoldsNestedRoutesAndTheirSchemas) {
  ApiRouter api;
  // Nests and then merges, so the routes and schemas have to survive two transfers.
  api.merge(ApiRouter{}.nest("/things", things()));
  const ordered_json doc = document(api, {"/api"});
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"].dump(), R"({"title":"Trelvon API","version":"v1"})");
  EXPECT_EQ(doc["servers"].dump(), R"([{"url":"/api"}])");
  ASSERT_TRUE(doc["paths"].contains("/things/{id}/when"));
  const auto& op = doc["paths"]["/things/{id}/when"]["get"];
  EXPECT_EQ(op["summary"], "When a thing happened.");
  EXPECT_EQ(op["description"], "One instant.");
  EXPECT_EQ(
      op["parameters"][0].dump(),
      R"({"name":"id","in":"path","description":"The thing's id.","required":true,"schema":{"type":"string"}})");
  // The query parameter is the optional one, and the flag is written out even when false.
  EXPECT_EQ(op["parameters"][1]["required"], false);
  EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"].dump(),
            R"({"type":"array","items":{"$ref":"#/components/schemas/Timestamp"}})");
  EXPECT_EQ(op["responses"]["400"]["content"]["text/plain"]["schema"].dump(),
            R"({"type":"string"})");
  // No content key at all, as the response has no body.
  EXPECT_EQ(op["responses"]["500"].dump(), R"({"description":"The store failed."})");
  // Without the schema transfer in nest, the references above would point at nothing.
  EXPECT_EQ(doc["components"]["schemas"]["Timestamp"].dump(),
            R"({"type":"string","format":"date-time"})");
}

TEST(ApiRouterTest, RouterServesRoutesAndTheDocument) {
  ApiRouter api;
  api.nest("/things", things());
  const http_router::Router served = router(std::move(api), {"/api"});
  const Response thing = served.handle(Request::make("GET", "/things/7/when", {}));
  // The handler echoes the id, so "7" shows that the segment was matched below the prefix.
  EXPECT_EQ(thing.body, "7");
  const Response doc = served.handle(Request::make("GET", "/openapi.json", {}));
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers.get("content-type"), "application/json");
  // One path only: the document leaves out /openapi.json and /docs although both are served.
  EXPECT_EQ(ordered_json::parse(doc.body)["paths"].size(), 1u);
  EXPECT_EQ(served.handle(Request::make("GET", "/nothing", {})).status, 404);
  const Response docs = served.handle(Request::make("GET", "/docs", {}));
  EXPECT_EQ(docs.status, 200);
  EXPECT_NE(docs.body.find("<title>Trelvon API</title>"), std::string::npos);
}

TEST(ApiRouterTest, ARouteAtTheRootOfANestTakesThePrefixItself) {
  ApiRouter group;
  Operation list;
  list.summary = "The list.";
  group.get("/", std::move(list), [](const Request&) { return Response::text(200, "list"); });
  ApiRouter api;
  api.nest("/things", std::move(group));
  // Has to come before the next line, which moves api away.
  EXPECT_TRUE(document(api, {"/api"})["paths"].contains("/things"));
  const http_router::Router served = router(std::move(api), {"/api"});
  EXPECT_EQ(served.handle(Request::make("GET", "/things", {})).body, "list");
  // The trailing slash makes a different path, and no route was registered for it.
  EXPECT_EQ(served.handle(Request::make("GET", "/things/", {})).status, 404);
}

TEST(ApiRouterTest, DocumentationMistakesGoToTheThreadsHook) {
  std::vector<std::string> errors;
  // Captures the local vector by reference, so the hook must be removed before the test ends.
  set_generation_error_hook([&](const std::string& e) { errors.push_back(e); });
  ApiRouter api;
  api.get("/a/{x}", Operation{}, [](const Request&) { return Response::text(200, "first"); });
  // Refused before its parameters are looked at, so this call adds one error and not two.
  api.get("/a/{x}", Operation{}, [](const Request&) { return Response::text(200, "second"); });
  // Without this, a later mistake on the same thread would write into a destroyed vector.
  set_generation_error_hook(nullptr);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "path `/a/{x}` has no documented parameter `x`",
                        "path `/a/{x}` is documented twice; the second route is dropped"}));
  const auto served = router(std::move(api), {});
  // The dropped route's handler is gone as well, so the first one answers.
  EXPECT_EQ(served.handle(Request::make("GET", "/a/1", {})).body, "first");
}

}  // namespace
}  // namespace trelvon::http_api
