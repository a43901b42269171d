// The web console's router: a fallback that serves the embedded console files.
//
//   Router top;
//   top.merge(healthz).nest("/api", api).merge(http_webapp::router());
//
// For a request path P (verbatim, leading "/" removed): an asset path ("assets" or below)
// answers its file or 404 with an empty body; any other path answers its file, else
// "index.html". Answers carry ETag (the quoted SHA-256 of the file) and Cache-Control (a year
// and immutable for assets, "no-cache" otherwise); a request whose If-None-Match matches the
// tag answers 304 with those two headers and no body. Read-only; any thread.
#pragma once

#include <trelvon/http_router/message.hpp>
#include <trelvon/http_router/router.hpp>

#include <string_view>

namespace trelvon::http_webapp {

[[nodiscard]] http_router::Router router();

// The fallback's handler.
[[nodiscard]] http_router::Response serve(const http_router::Request& request);

// True when an If-None-Match field of `headers` matches `etag`: each field of visible ASCII
// split at ",", each entry trimmed; "*" matches, else the entry without its leading "W/"
// prefixes equals the tag byte for byte.
[[nodiscard]] bool if_none_match(const http_router::Headers& headers, std::string_view etag);

}  // namespace trelvon::http_webapp
