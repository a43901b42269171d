// The request and response of one HTTP exchange, independent of the protocol version.
//
//   Response r = Response::json(200, {{"status", "ok"}});   // Content-Type application/json
//   Response t = Response::text(400, "missing field `from`");
//   auto accept = request.headers.get("accept");            // case-insensitive, first value
//
// Plain values (the abandonment token is shared with the server); any thread.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvon::http_router {

// Header fields in arrival order; names compare case-insensitively (ASCII).
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  // The first value of the field, or none.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in arrival order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when both texts are equal ignoring ASCII case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target up to '?', verbatim (not percent-decoded)
  std::string query;   // the text after '?', empty when there is none
  Headers headers;
  // The `{name}` segments of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Cancelled by the server once the request's connection is closed (its client gone, or
  // evicted to make room): a handler may skip work whose answer nobody will read. None when
  // the server does not tell.
  std::optional<task_kit::CancellationToken> abandoned;

  // Splits `target` into `path` and `query`.
  [[nodiscard]] static Request make(std::string method, std::string target, Headers headers);
  [[nodiscard]] std::optional<std::string_view> path_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  [[nodiscard]] static Response empty(int status);
  // Content-Type "text/plain; charset=utf-8".
  [[nodiscard]] static Response text(int status, std::string body);
  // Compact JSON, Content-Type "application/json".
  [[nodiscard]] static Response json(int status, const nlohmann::ordered_json& body);
  // Content-Type "text/html; charset=utf-8".
  [[nodiscard]] static Response html(int status, std::string body);
};

// The reason phrase of a status code ("Not Found"), "Unknown" for codes it does not know.
[[nodiscard]] std::string_view reason_phrase(int status);

// Percent-decoding of one path segment or query component; none when a '%' is not followed by
// two hexadecimal digits. `plus_as_space` decodes '+' as a blank (form encoding).
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

// `text` made safe to show in an answer: valid UTF-8 is kept except control characters (U+0000
// to U+001F, U+007F to U+009F); every byte of those and of invalid sequences becomes "\xHH".
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace trelvon::http_router
