/*
 * Collects documented GET routes, renders them as an OpenAPI document and builds the router that
 * serves both. Routes enter through get, which merge and nest also use, so the same checks run
 * again on the full path at each level of nesting. Mistakes go to a hook kept per thread, which
 * has to be set before the routes are built, and they do not stop the build. The document is
 * rendered once, when the router is made.
 */
#include <trelvon/http_api/api_router.hpp>
#include <trelvon/http_api_docs/docs.hpp>

#include <trelvon/log/log.hpp>

#include <algorithm>

namespace trelvon::http_api {
namespace {

const log::Logger logger{"trelvon_http_api"};

// Each thread has its own hook, so one set on another thread has no effect here.
thread_local std::function<void(const std::string&)> generation_error_hook;

void generation_error(const std::string& error) {
  // Calling an empty std::function would throw, so without a hook the error is dropped.
  if (generation_error_hook) generation_error_hook(error);
}

// The `{name}` segments of a path template.
std::vector<std::string> path_parameters(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // "/a/{x}/b/{y}" gives x and y. A brace that is never closed ends the search, and its name is
  // left out.
  while ((pos = path.find('{', pos)) != std::string_view::npos) {
    const auto end = path.find('}', pos);
    if (end == std::string_view::npos) break;
    out.emplace_back(path.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

nlohmann::ordered_json operation_json(const Operation& op) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!op.summary.empty()) j["summary"] = op.summary;
  if (!op.description.empty()) j["description"] = op.description;
  if (!op.parameters.empty()) {
    j["parameters"] = nlohmann::ordered_json::array();
    for (const auto& p : op.parameters) {
      nlohmann::ordered_json pj = {{"name", p.name}, {"in", p.in}};
      if (!p.description.empty()) pj["description"] = p.description;
      pj["required"] = p.required;
      pj["schema"] = p.schema;
      j["parameters"].push_back(std::move(pj));
    }
  }
  // Written even when there are no responses, unlike the optional keys above.
  j["responses"] = nlohmann::ordered_json::object();
  for (const auto& r : op.responses) {
    nlohmann::ordered_json rj = {{"description", r.description}};
    // A response without a media type gets no content key, so the null schema set by
    // empty_response never reaches the document.
    if (r.media_type) rj["content"] = {{*r.media_type, {{"schema", r.schema}}}};
    // Keyed by status, so a second response with the same status replaces the first.
    j["responses"][std::to_string(r.status)] = std::move(rj);
  }
  return j;
}

}  // namespace

nlohmann::ordered_json parameters_schema(const std::string& description,
                                         const std::vector<Parameter>& params) {
  using json = nlohmann::ordered_json;
  json properties = json::object();
  json required = json::array();
  for (const auto& p : params) {
    json s = p.schema;
    // Many readers ignore keywords placed beside a $ref. Wrapping it as {"allOf": [{"$ref": ...}]}
    // leaves room for the description next to it.
    if (s.contains("$ref")) s = {{"allOf", json::array({s})}};
    s["description"] = p.description;
    properties[p.name] = std::move(s);
    if (p.required) required.push_back(p.name);
  }
  return {{"type", "object"},
          {"description", description},
          {"required", std::move(required)},
          {"properties", std::move(properties)}};
}

DocumentedResponse json_response(int status, std::string description,
                                 nlohmann::ordered_json schema) {
  return {status, std::move(description), "application/json", std::move(schema)};
}

DocumentedResponse text_response(int status, std::string description) {
  return {status, std::move(description), "text/plain", {{"type", "string"}}};
}

DocumentedResponse empty_response(int status, std::string description) {
  return {status, std::move(description), std::nullopt, nullptr};
}

nlohmann::ordered_json array_of(nlohmann::ordered_json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

ApiRouter& ApiRouter::get(std::string path, Operation operation, http_router::Handler handler) {
  // Paths are compared as text, so "/a/{x}" and "/a/{y}" count as different.
  if (std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; })) {
    generation_error("path `" + path + "` is documented twice; the second route is dropped");
    return *this;
  }
  for (const auto& name : path_parameters(path)) {
    const bool documented =
        std::any_of(operation.parameters.begin(), operation.parameters.end(),
                    [&](const Parameter& p) { return p.in == "path" && p.name == name; });
    if (!documented) {
      // Only reported; the route is still added below.
      generation_error("path `" + path + "` has no documented parameter `" + name + "`");
    }
  }
  // The path is moved last, because the checks and messages above still need it.
  routes_.push_back({std::move(path), std::move(operation), std::move(handler)});
  return *this;
}

ApiRouter& ApiRouter::merge(ApiRouter other) {
  // With an empty prefix a route at "/" keeps its path.
  return nest("", std::move(other));
}

ApiRouter& ApiRouter::nest(const std::string& prefix, ApiRouter other) {
  for (auto& r : other.routes_) {
    // A route at "/" under a prefix answers at the prefix itself, not at the prefix and "/".
    std::string path = (r.path == "/" && !prefix.empty()) ? prefix : prefix + r.path;
    get(std::move(path), std::move(r.operation), std::move(r.handler));
  }
  // All of the other router's schemas are taken over, even if some of its routes were dropped as
  // duplicates.
  schemas_.merge(other.schemas_);
  return *this;
}

nlohmann::ordered_json document(const ApiRouter& api, const std::vector<std::string>& server_urls) {
  nlohmann::ordered_json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Trelvon API"}, {"version", "v1"}};
  doc["servers"] = nlohmann::ordered_json::array();
  for (const auto& url : server_urls) doc["servers"].push_back({{"url", url}});
  doc["paths"] = nlohmann::ordered_json::object();
  for (const auto& route : api.routes()) {
    doc["paths"][route.path]["get"] = operation_json(route.operation);
  }
  doc["components"] = {{"schemas", api.schemas().all()}};
  return doc;
}

http_router::Router router(ApiRouter api, const std::vector<std::string>& server_urls) {
  // Rendered before the two extra routes are added, so neither appears in it. The handler shares
  // this one string and outlives the call, hence the shared pointer.
  auto doc = std::make_shared<const std::string>(document(api, server_urls).dump());
  http_router::Router out;
  // routes() is read-only, so the loop runs over a copy whose handlers can be moved out.
  for (auto& route : std::vector<ApiRouter::Route>(api.routes())) {
    out.get(route.path, std::move(route.handler));
  }
  out.get("/openapi.json", [doc](const http_router::Request&) {
    http_router::Response r{200, {}, *doc};
    r.headers.add("content-type", "application/json");
    return r;
  });
  out.get("/docs", [](const http_router::Request&) {
    return http_router::Response::html(200, std::string(http_api_docs::page()));
  });
  return out;
}

void report_generation_errors() {
  generation_error_hook = [](const std::string& error) {
    logger.error("openapi generation error", {{"error", error}});
  };
}

void set_generation_error_hook(std::function<void(const std::string&)> hook) {
  generation_error_hook = std::move(hook);
}

}  // namespace trelvon::http_api
