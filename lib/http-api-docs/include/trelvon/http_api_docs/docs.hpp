// The API documentation page: a fixed HTML text, built once.
//
//   router.get("/docs", [](const Request&) { return Response::html(200, std::string(page())); });
#pragma once

#include <string_view>

namespace trelvon::http_api_docs {

[[nodiscard]] std::string_view page();

}  // namespace trelvon::http_api_docs
