// ApiRouter: the node's JSON API routes together with their OpenAPI documentation, and the
// router that serves them with the finished document.
//
//   ApiRouter nodes;
//   auto& schemas = nodes.schemas();
//   nodes.get("/latest",
//             Operation{.summary = "Every node's most recent sample.",
//                       .responses = {json_response(200, "...",
//                       array_of(schemas.ref<NodeSample>())),
//                                     empty_response(500, "...")}},
//             [store](const Request& r) { ... });
//   ApiRouter api;
//   api.merge(ApiRouter{}.nest("/essential-metrics", ApiRouter{}.nest("/nodes",
//   std::move(nodes)))); http_router::Router served = http_api::router(std::move(api), {"/api"});
//   // GET /openapi.json and every documented route; mount it with `nest("/api", ...)`.
//
// Paths use `{name}` segments in both the route and the document. Build on one thread (the
// thread whose error hook `report_generation_errors` installed); the finished router is shared
// read-only between serving threads.
#pragma once

#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/http_router/router.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::http_api {

struct Parameter {
  std::string name;
  std::string in;  // "path" or "query"
  bool required = true;
  std::string description;
  nlohmann::ordered_json schema;
};

struct DocumentedResponse {
  int status = 200;
  std::string description;
  // The body's media type and schema; none for an empty body.
  std::optional<std::string> media_type;
  nlohmann::ordered_json schema;
};

struct Operation {
  std::string summary;
  std::string description;
  std::vector<Parameter> parameters;
  std::vector<DocumentedResponse> responses;
};

// The path or query parameters of an operation as one named object schema, for the document's
// components: each parameter a property with its description, the required ones listed.
[[nodiscard]] nlohmann::ordered_json parameters_schema(const std::string& description,
                                                       const std::vector<Parameter>& params);

// A JSON body with the given schema.
[[nodiscard]] DocumentedResponse json_response(int status, std::string description,
                                               nlohmann::ordered_json schema);
// A plain-text body (the 400 refusals).
[[nodiscard]] DocumentedResponse text_response(int status, std::string description);
// No body.
[[nodiscard]] DocumentedResponse empty_response(int status, std::string description);
// {"type": "array", "items": items}
[[nodiscard]] nlohmann::ordered_json array_of(nlohmann::ordered_json items);

class ApiRouter {
 public:
  struct Route {
    std::string path;
    Operation operation;
    http_router::Handler handler;
  };

  // A documented GET route. A path documented twice is reported to the generation error hook
  // and the second route is dropped.
  ApiRouter& get(std::string path, Operation operation, http_router::Handler handler);
  // Takes `other`'s routes and schemas.
  ApiRouter& merge(ApiRouter other);
  // Takes `other`'s routes with `prefix` before each path (a route at "/" takes the prefix
  // itself), and its schemas.
  ApiRouter& nest(const std::string& prefix, ApiRouter other);

  // The named schemas the routes' documentation refers to.
  [[nodiscard]] http_api_types::Schemas& schemas() { return schemas_; }
  [[nodiscard]] const http_api_types::Schemas& schemas() const { return schemas_; }
  [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  http_api_types::Schemas schemas_;
};

// The OpenAPI 3.1.0 document of `api`: info title "Trelvon API", version "v1", the servers,
// one path item per route with its GET operation, and the named schemas as components.
[[nodiscard]] nlohmann::ordered_json document(const ApiRouter& api,
                                              const std::vector<std::string>& server_urls);

// The API routes plus GET "/openapi.json" answering the finished document and GET "/docs", the
// documentation page (title "Trelvon API") that reads "openapi.json" relative to itself.
[[nodiscard]] http_router::Router router(ApiRouter api,
                                         const std::vector<std::string>& server_urls);

// Makes documentation errors of the calling thread (a path documented twice, a `{name}` path
// segment without its parameter) log at ERROR, target `trelvon_http_api`, message
// "openapi generation error", field `error`. Replaces any hook installed before on this thread.
// Errors never stop the start-up.
void report_generation_errors();

// Installs `hook` as this thread's generation error hook (none: errors are dropped).
void set_generation_error_hook(std::function<void(const std::string&)> hook);

}  // namespace trelvon::http_api
