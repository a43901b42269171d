/*
 * Keeps routes, mounted routers and a fallback, and picks by path which of them answers a request.
 * A request enters through handle and goes to dispatch, which calls itself for a mounted router
 * with the prefix cut off the path. The request itself is passed on unchanged, so a handler inside
 * a mounted router still sees the full path. Handlers run inside a wrapper that logs an exception
 * and answers 500.
 */
#include <trelvon/http_router/router.hpp>

#include <trelvon/log/log.hpp>

#include <algorithm>
#include <exception>

namespace trelvon::http_router {
namespace {

const log::Logger logger{"trelvon_http_router"};

// Empty segments are kept: "/a/" gives "a" and "", so it does not match the route "/a", and "/"
// gives one empty segment. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Needs at least one character between the braces; "{}" is an ordinary literal segment.
bool is_capture(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

Response method_not_allowed() {
  Response r = Response::empty(405);
  r.headers.add("allow", "GET, HEAD");
  return r;
}

Response call(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    logger.error("request handler failed",
                 {{"path", request.path}, {"error", std::string(e.what())}});
  } catch (...) {
    logger.error("request handler failed",
                 {{"path", request.path}, {"error", "unknown exception"}});
  }
  return Response::empty(500);
}

}  // namespace

bool is_read_method(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

Router& Router::get(std::string pattern, Handler handler) {
  const bool known = std::any_of(routes_.begin(), routes_.end(),
                                 [&](const Route& r) { return r.pattern == pattern; });
  if (known) return *this;
  Route route;
  // The segments are copied before `pattern` is moved, because the split views point into it.
  for (auto s : split_path(pattern)) route.segments.emplace_back(s);
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::merge(Router other) {
  // Going through get() applies the duplicate rule, so this router's handler wins over one of the
  // same pattern in `other`.
  for (auto& r : other.routes_) get(std::move(r.pattern), std::move(r.handler));
  for (auto& n : other.nested_) nested_.push_back(std::move(n));
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::nest(std::string prefix, Router other) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  nested_.push_back({std::move(prefix), std::make_shared<const Router>(std::move(other))});
  // Longer prefixes go first, so that "/api/v1" is tried before "/api", which would also match its
  // paths.
  std::stable_sort(nested_.begin(), nested_.end(), [](const Nested& a, const Nested& b) {
    return a.prefix.size() > b.prefix.size();
  });
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

Response Router::handle(const Request& request) const {
  return dispatch(request, request.path);
}

Response Router::dispatch(const Request& request, std::string_view path) const {
  const auto segments = split_path(path);
  // The first match in insertion order wins, with no preference for literals: "/n/{id}" added
  // before "/n/all" answers both.
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      matched =
          is_capture(route.segments[i]) ? !segments[i].empty() : route.segments[i] == segments[i];
    }
    if (!matched) continue;
    if (!is_read_method(request.method)) return method_not_allowed();
    // The incoming request is const and shared, so the parameters go into a copy.
    Request routed = request;
    routed.path_params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!is_capture(route.segments[i])) continue;
      const auto& pattern = route.segments[i];
      // Decoding comes after splitting, so "%2F" stays within its segment and reaches the handler
      // as '/'. A '+' is left as it is.
      auto decoded = percent_decode(segments[i], false);
      if (!decoded) {
        return Response::text(400, "Invalid URL: malformed percent-encoding in the path");
      }
      routed.path_params.emplace_back(pattern.substr(1, pattern.size() - 2), std::move(*decoded));
    }
    return call(route.handler, routed);
  }
  for (const auto& nested : nested_) {
    if (path == nested.prefix) return nested.router->dispatch(request, "/");
    // The character after the prefix must be '/': "/api" takes "/api/x", passed on as "/x", but
    // not "/apix". The prefix "/" takes the path whole, since cutting it would lose the leading
    // slash.
    if (path.size() > nested.prefix.size() && path.starts_with(nested.prefix) &&
        (nested.prefix == "/" || path[nested.prefix.size()] == '/')) {
      return nested.router->dispatch(
          request, nested.prefix == "/" ? path : path.substr(nested.prefix.size()));
    }
  }
  if (fallback_) {
    if (!is_read_method(request.method)) return method_not_allowed();
    return call(*fallback_, request);
  }
  return Response::empty(404);
}

}  // namespace trelvon::http_router
