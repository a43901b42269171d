/*
 * Picks an embedded file for a request path and decides how it may be cached. The fallback set by
 * router() passes the request to serve, which looks the file up, builds its tag and lets
 * if_none_match compare that tag with the client's before a body is copied. Nothing is kept
 * between requests.
 */
#include <trelvon/http_webapp/webapp.hpp>
#include <trelvon/webapp_assets/assets.hpp>

#include <string>

namespace trelvon::http_webapp {

namespace hr = http_router;
using webapp_assets::Assets;

namespace {

constexpr std::string_view asset_cache = "public, max-age=31536000, immutable";
constexpr std::string_view page_cache = "no-cache";

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) {
      // Tab passes although it lies below 0x20; trim strips it around an entry.
      if (c != '\t') return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t";
  const auto first = s.find_first_not_of(space);
  // An all-blank entry: substr would throw on npos, so an empty view is returned, which equals no
  // quoted tag.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

}  // namespace

bool if_none_match(const hr::Headers& headers, std::string_view etag) {
  for (std::string_view value : headers.get_all("if-none-match")) {
    if (!visible_ascii(value)) continue;
    while (!value.empty()) {
      const auto comma = value.find(',');
      auto entry = trim(value.substr(0, comma));
      // npos + 1 wraps to 0, so without this test the last entry would be read again for ever.
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (entry == "*") return true;
      while (entry.starts_with("W/")) entry.remove_prefix(2);
      if (entry == etag) return true;
    }
  }
  return false;
}

hr::Response serve(const hr::Request& request) {
  std::string_view path = request.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // Judged from the path before the lookup, so a missing script gives 404 rather than the index
  // page; "assetsx" is not an asset path.
  const bool asset = path == "assets" || path.starts_with("assets/");
  auto file = Assets::get(path);
  if (!file) {
    if (asset) return hr::Response::empty(404);
    file = Assets::get("index.html");
    if (!file) return hr::Response::empty(404);
  }
  const std::string etag = "\"" + std::string(file->sha256) + "\"";
  const std::string_view cache = asset ? asset_cache : page_cache;
  if (if_none_match(request.headers, etag)) {
    auto r = hr::Response::empty(304);
    r.headers.set("Cache-Control", std::string(cache));
    r.headers.set("ETag", etag);
    return r;
  }
  hr::Response r;
  r.status = 200;
  r.headers.set("Content-Type", std::string(file->media_type));
  r.headers.set("Cache-Control", std::string(cache));
  r.headers.set("ETag", etag);
  r.body = std::string(file->body());
  return r;
}

hr::Router router() {
  hr::Router r;
  r.fallback(serve);
  return r;
}

}  // namespace trelvon::http_webapp
