/*
 * Checks that the compiled-in table agrees with itself: digests are recomputed from the bytes,
 * then compared with the table and the hashed names, and the page must refer to the other files.
 * Script and stylesheet paths are read from the table, since their names change with their
 * content.
 */
#include <trelvon/webapp_assets/assets.hpp>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <regex>
#include <string>

namespace trelvon::webapp_assets {
namespace {

std::string sha256_hex(std::span<const unsigned char> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so byte 0x0a gives "0a"; 32 bytes make the 64 digits the table holds.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The console's script, whatever its hash.
std::string script_path() {
  for (const auto& f : Assets::all()) {
    if (f.media_type == "text/javascript") return std::string(f.path);
  }
  return {};
}

TEST(Assets, SortedTableWithMediaTypesAndDigestsOfTheBytes) {
  const auto files = Assets::all();
  ASSERT_EQ(files.size(), 3u);
  const std::regex js(R"(assets/index-([0-9a-f]{12})\.js)");
  const std::regex css(R"(assets/index-([0-9a-f]{12})\.css)");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(std::string(f.path));
    if (i > 0) {
      // Strictly less, so a repeated path fails too; the binary search in get relies on this
      // order.
      EXPECT_LT(files[i - 1].path, f.path);
    }
    EXPECT_EQ(f.sha256, sha256_hex(f.bytes));
    std::smatch m;
    // The match results point into this string, so it must outlive the reads of m[1] below.
    const std::string path(f.path);
    if (std::regex_match(path, m, js)) {
      EXPECT_EQ(f.media_type, "text/javascript");
      EXPECT_EQ(m[1].str(), f.sha256.substr(0, 12));  // the name names the content
    } else if (std::regex_match(path, m, css)) {
      EXPECT_EQ(f.media_type, "text/css");
      EXPECT_EQ(m[1].str(), f.sha256.substr(0, 12));
    } else {
      // A name fitting neither pattern, such as one with an 11-digit hash, fails here unless it is
      // the page.
      EXPECT_EQ(f.path, "index.html");
      EXPECT_EQ(f.media_type, "text/html");
    }
  }
}

TEST(Assets, TheIndexPageNamesItsAssets) {
  auto index = Assets::get("index.html");
  ASSERT_TRUE(index.has_value());
  const std::string html(index->body());
  for (const char* part : {"<html lang=\"en\"", "<title>Trelvon</title>", "<div id=\"app\"></div>",
                           "<noscript>Please enable JavaScript to use Trelvon.</noscript>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  for (const auto& f : Assets::all()) {
    if (f.path == "index.html") continue;
    // Table paths have no leading slash, while the page quotes them from the root: a.js is sought
    // as "/a.js" with its quotes.
    const std::string ref = "\"/" + std::string(f.path) + "\"";
    EXPECT_NE(html.find(ref), std::string::npos) << ref;
  }
  EXPECT_NE(html.find("<script type=\"module\" src=\"/assets/index-"), std::string::npos);
}

TEST(Assets, TheConsoleNeverParsesDataAsHtml) {
  for (const auto& f : Assets::all()) {
    if (f.media_type != "text/javascript") continue;
    const std::string js(f.body());
    // This is a plain text search, so one of these names inside a string literal of the script
    // fails as well.
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                             "eval(", "new Function"}) {
      EXPECT_EQ(js.find(sink), std::string::npos) << sink;
    }
  }
}

TEST(Assets, GetLooksUpExactPaths) {
  struct Case {
    std::string path;
    bool found;
  };
  const std::string js = script_path();
  // substr(7) drops "assets/" so that the same script is asked for with a backslash; it throws if
  // script_path() found nothing.
  const Case cases[] = {
      {"index.html", true},
      {js, true},
      {"assets\\" + js.substr(7), true},
      {"/index.html", false},
      {"index.htm", false},
      {"assets/missing.js", false},
      {"", false},
      {"assets", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Assets::get(c.path).has_value(), c.found);
  }
}

}  // namespace
}  // namespace trelvon::webapp_assets
