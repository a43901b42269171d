// Router: which handler answers a request.
//
//   Router api;
//   api.get("/nodes/{node_id}/series", [](const Request& r) { ... r.path_param("node_id") ... });
//   Router top;
//   top.merge(healthz_router()).nest("/api", std::move(api)).fallback(console_handler);
//   Response res = top.handle(request);
//
// Matching, in this order:
// 1. Routes of this router (and of routers merged into it): the pattern's segments against the
//    path's segments split at '/'; a `{name}` segment takes one non-empty segment, which is
//    percent-decoded into `Request::path_params` (a malformed escape answers 400). A route
//    answers GET and HEAD (the server sends a HEAD answer without its body). A path that a
//    route matches asked with another method answers 405 with `Allow: GET, HEAD`.
// 2. Nested routers, longest prefix first: the path equal to the prefix (seen as "/" inside)
//    or starting with the prefix and '/'; the nested router then answers, also with its 404.
// 3. The fallback, if set: GET and HEAD go to its handler, other methods answer 405.
// 4. 404 with an empty body.
// A handler that throws answers 500 with an empty body; the exception is logged at ERROR.
//
// Build a router on one thread, then share it: `handle` is const and may run on many threads.
#pragma once

#include <trelvon/http_router/message.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::http_router {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // Adds a GET (and HEAD) route. A pattern starts with '/'; adding a pattern twice keeps the
  // first.
  Router& get(std::string pattern, Handler handler);
  // Takes every route, nested router and (when this one has none) the fallback of `other`.
  Router& merge(Router other);
  // Mounts `other` under `prefix` ("/api": the path /api and every path below it).
  Router& nest(std::string prefix, Router other);
  // The handler of GET and HEAD requests that no route and no nested router takes.
  Router& fallback(Handler handler);

  [[nodiscard]] Response handle(const Request& request) const;

  // The patterns of this router's own routes, in the order they were added.
  [[nodiscard]] std::vector<std::string> patterns() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct Nested {
    std::string prefix;
    std::shared_ptr<const Router> router;
  };
  [[nodiscard]] Response dispatch(const Request& request, std::string_view path) const;

  std::vector<Route> routes_;
  std::vector<Nested> nested_;
  std::optional<Handler> fallback_;
};

// True for GET and HEAD, the methods the node's routes answer.
[[nodiscard]] bool is_read_method(std::string_view method);

}  // namespace trelvon::http_router
