/*
 * Searches the page text for pieces that must or must not occur.
 */
#include <trelvon/http_api_docs/docs.hpp>

#include <gtest/gtest.h>

#include <string>

namespace trelvon::http_api_docs {
namespace {

TEST(DocsPage, LoadsTheDocumentRelativelyAndShowsTextOnly) {
  const std::string html(page());
  struct Case {
    std::string part;
    bool present;
  };
  // The last three entries are ways to insert strings as markup; their absence keeps fetched
  // descriptions plain text.
  const Case cases[] = {
      {"<title>Trelvon API</title>", true},
      {"fetch(\"openapi.json\"", true},  // relative: /api/docs reads /api/openapi.json
      {"fetch(\"/openapi.json\"", false},
      {"<script src=", false},  // scripts and styles inline, nothing fetched
      {"<link ", false},
      {"innerHTML", false},
      {"insertAdjacentHTML", false},
      {"document.write", false},
  };
  for (const auto& c : cases) {
    // Names the searched piece when an expectation fails inside the loop.
    SCOPED_TRACE(c.part);
    EXPECT_EQ(html.find(c.part) != std::string::npos, c.present);
  }
}

}  // namespace
}  // namespace trelvon::http_api_docs
