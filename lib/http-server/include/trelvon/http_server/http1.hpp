// The HTTP/1.1 request head: parsing what a client sent up to the blank line, and writing a
// response head.
//
//   auto head = parse_head(buffer.substr(0, end));   // request line and header fields
//   if (!head) answer(head.error().status);          // 400, 414, 431, 501 or 505
//
// Only what the node serves is read: the method, the target, the version and the header fields;
// a request that announces a body (Content-Length above 0 or any Transfer-Encoding) is
// answered and its connection closed, so its body is never read.
#pragma once

#include <trelvon/http_router/message.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trelvon::http_server {

inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Head {
  std::string method;
  std::string target;     // origin form, starting with '/'
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  http_router::Headers headers;
  bool keep_alive = true;  // per version and Connection field
  bool has_body = false;   // the client announced a body
};

struct HeadError {
  int status;  // the answer before closing
  std::string reason;
};

// The offset just past the head's terminating blank line (CRLF CRLF, or LF LF), or none.
[[nodiscard]] std::optional<std::size_t> head_end(std::string_view buffer);

// `text` is the head without its terminating blank line.
[[nodiscard]] tl::expected<Head, HeadError> parse_head(std::string_view text,
                                                       std::size_t max_fields);

// "HTTP/1.1 200 OK\r\n" + fields + "content-length" (except 1xx, 204 and 304) + "connection:
// close" when `close` + CRLF. `body_length` is the length of the body a GET would carry (also
// for HEAD, which sends no body).
[[nodiscard]] std::string response_head(const http_router::Response& response,
                                        std::size_t body_length, bool close);

}  // namespace trelvon::http_server
