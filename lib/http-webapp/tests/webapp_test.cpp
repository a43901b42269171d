/*
 * Checks tag matching on its own, then whole answers from serve, then the router's choice by
 * method. Expected tags, bodies and media types are read from the embedded assets at run time, so
 * a rebuilt console with new hashes needs no change here. The assets must hold index.html and a
 * script below "assets/".
 */
#include <trelvon/http_webapp/webapp.hpp>
#include <trelvon/webapp_assets/assets.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvon::http_webapp {
namespace {

namespace hr = http_router;
using webapp_assets::Assets;

// `path` must name an embedded file, as the lookup result is dereferenced directly. The quotes are
// part of the tag, just as serve sends it.
std::string tag_of(std::string_view path) {
  return "\"" + std::string(Assets::get(path)->sha256) + "\"";
}

hr::Request get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  hr::Headers h;
  for (auto& [k, v] : headers) h.add(k, v);
  return hr::Request::make("GET", std::move(target), std::move(h));
}

// The console's script, whatever its hash.
std::string script_path() {
  // The first file of this media type wins; with none the path is empty and the substr(7) calls in
  // the Serve table would throw.
  for (const auto& f : Assets::all()) {
    if (f.media_type == "text/javascript") return std::string(f.path);
  }
  return {};
}

TEST(IfNoneMatch, MatchesAnyEntryOfAnyField) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    bool match;
  };
  // Prefix stripping is exact: W/W/"abc" loses two prefixes and equals the tag, while w/"abc"
  // loses none and does not. A quoted star is compared like an ordinary tag, since only a bare *
  // matches everything.
  const Case cases[] = {
      {"the tag", {"\"abc\""}, true},
      {"weak", {"W/\"abc\""}, true},
      {"weak twice", {"W/W/\"abc\""}, true},
      {"star", {"*"}, true},
      {"second of a list", {"\"x\", \"abc\""}, true},
      {"list without blanks", {"\"x\",W/\"abc\""}, true},
      {"second field", {"\"x\"", "\"abc\""}, true},
      {"another tag", {"\"abd\""}, false},
      {"unquoted", {"abc"}, false},
      {"lower-case weak prefix", {"w/\"abc\""}, false},
      {"not visible ASCII is skipped", {"\"abc\"\x01"}, false},
      {"non-ASCII field skipped, next one read", {"\"abc\"\xc3\xa9", "\"abc\""}, true},
      {"star inside a longer entry", {"\"*\""}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hr::Headers h;
    // Each string is added as a field of its own, so the two-field rows exercise the outer loop of
    // if_none_match and the comma rows the inner one.
    for (const auto& f : c.fields) h.add("If-None-Match", f);
    EXPECT_EQ(if_none_match(h, tag), c.match);
  }
}

TEST(Serve, PagesAssetsAndRevalidation) {
  const std::string js = script_path();
  const std::string index_tag = tag_of("index.html");
  struct Case {
    std::string name;
    hr::Request request;
    int status;
    std::string served;  // the file whose tag is sent; empty: none
    std::string cache;
  };
  const std::string page = "no-cache";
  const std::string asset = "public, max-age=31536000, immutable";
  // js.substr(7) drops the seven characters of "assets/", so a row can join the rest with another
  // separator. With %2F the path neither starts with "assets/" nor names a file, so the index page
  // is served; "//assets//x" becomes "assets//x", still an asset path, hence 404.
  const Case cases[] = {
      {"the root", get("/"), 200, "index.html", page},
      {"a page path", get("/instances/abc"), 200, "index.html", page},
      {"a page path with a query", get("/fleet?x=1"), 200, "index.html", page},
      {"index.html itself", get("/index.html"), 200, "index.html", page},
      {"an asset", get("/" + js), 200, js, asset},
      {"leading slashes are removed", get("///" + js), 200, js, asset},
      // Found through the backslash, but not an asset path: revalidated like a page.
      {"a backslash reads as a slash", get("/assets\\" + js.substr(7)), 200, js, page},
      {"a missing asset", get("/assets/missing.js"), 404, "", ""},
      {"the bare assets path", get("/assets"), 404, "", ""},
      {"only leading slashes go", get("//assets//x"), 404, "", ""},
      {"not percent-decoded", get("/assets%2F" + js.substr(7)), 200, "index.html", page},
      {"revalidated page", get("/index.html", {{"If-None-Match", index_tag}}), 304, "index.html",
       page},
      {"revalidated weak", get("/fleet", {{"If-None-Match", "W/" + index_tag}}), 304, "index.html",
       page},
      {"revalidated star", get("/index.html", {{"If-None-Match", "*"}}), 304, "index.html", page},
      {"revalidated from a list", get("/index.html", {{"If-None-Match", "\"x\", " + index_tag}}),
       304, "index.html", page},
      {"another tag", get("/index.html", {{"If-None-Match", "\"x\""}}), 200, "index.html", page},
      {"revalidated asset", get("/" + js, {{"If-None-Match", tag_of(js)}}), 304, js, asset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve(c.request);
    EXPECT_EQ(r.status, c.status);
    // The 404 rows: no tag is expected, and the loop moves on before looking up a file name that
    // is empty.
    if (c.served.empty()) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.get("ETag"), std::nullopt);
      continue;
    }
    const auto file = Assets::get(c.served);
    EXPECT_EQ(r.headers.get("ETag"), tag_of(c.served));
    EXPECT_EQ(r.headers.get("Cache-Control"), c.cache);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.get("Content-Type"), std::nullopt);
    } else {
      EXPECT_EQ(r.body, file->body());
      EXPECT_EQ(r.headers.get("Content-Type"), file->media_type);
    }
  }
}

TEST(Router, AnswersEveryOtherPathButOnlyForReads) {
  auto r = router();
  EXPECT_EQ(r.handle(get("/instances")).status, 200);
  // serve does not look at the method, so the 405 has to come from the router's handling of its
  // fallback.
  auto post = hr::Request::make("POST", "/anything", {});
  EXPECT_EQ(r.handle(post).status, 405);
}

}  // namespace
}  // namespace trelvon::http_webapp
