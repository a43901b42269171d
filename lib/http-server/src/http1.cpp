/*
 * Finds, parses and writes the heads of HTTP/1.x messages. A caller gathers bytes until head_end
 * gives the offset just past the blank line, passes that prefix to parse_head and keeps the bytes
 * behind it as the start of the next request. parse_head answers a filled Head, or a HeadError
 * whose status (400, 431 or 505) is meant for the client. response_head builds the answer's head.
 * No state is kept between calls.
 */
#include <trelvon/http_server/http1.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace trelvon::http_server {
namespace {

using http_router::iequals;

bool is_token_char(char c) {
  // Without the cast, a byte from 0x80 up could be a negative char, for which isalnum is
  // undefined.
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // all_of is true for an empty range, so the first test is what refuses a line like ": x", whose
  // name is empty.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated field value holds `token`, ignoring case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool valid_field_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // A lone CR is refused here too: parse_head strips just one before the newline, so "a:
    // b\r\r\n" still ends in CR.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

HeadError bad(std::string reason) {
  return HeadError{400, std::move(reason)};
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15, CR and LF follow at 16 and 17, and
    // the result is 18.
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

tl::expected<Head, HeadError> parse_head(std::string_view text, std::size_t max_fields) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Strip the terminating blank line(s) the caller may have left.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return tl::unexpected(bad("empty request"));

  Head head;
  const std::string_view request_line = lines.front();
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. With no first space sp2 is npos as well, so one test covers
  // both cases.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return tl::unexpected(bad("malformed request line"));
  }
  const auto method = request_line.substr(0, sp1);
  const auto target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = request_line.substr(sp2 + 1);
  if (!is_token(method)) return tl::unexpected(bad("malformed method"));
  if (version == "HTTP/1.1") {
    head.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.minor_version = 0;
  } else if (version.starts_with("HTTP/")) {
    return tl::unexpected(HeadError{505, "unsupported http version"});
  } else {
    return tl::unexpected(bad("malformed version"));
  }
  // Only a path is taken: "*" and absolute URLs get 400.
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return tl::unexpected(bad("malformed target"));
  }
  head.method = std::string(method);
  head.target = std::string(target);

  // The request line is not counted, and the bound is checked before any field is copied.
  if (lines.size() - 1 > max_fields)
    return tl::unexpected(HeadError{431, "too many header fields"});
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return tl::unexpected(bad("malformed header field"));
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    // The name is not trimmed, so "Host : a" and a continuation line starting with a space are
    // both refused.
    if (!is_token(name)) return tl::unexpected(bad("malformed header field name"));
    if (!valid_field_value(value)) return tl::unexpected(bad("malformed header field value"));
    head.headers.add(std::string(name), std::string(value));
  }

  head.keep_alive = head.minor_version == 1;
  for (auto v : head.headers.get_all("connection")) {
    if (has_token(v, "close")) head.keep_alive = false;
    if (head.minor_version == 0 && has_token(v, "keep-alive")) head.keep_alive = true;
  }
  if (!head.headers.get_all("transfer-encoding").empty()) head.has_body = true;
  // Repeated Content-Length fields must agree (as numbers): two lengths leave the request's
  // end in doubt, which a proxy in front may have read otherwise.
  std::optional<std::string_view> length;
  for (auto v : head.headers.get_all("content-length")) {
    if (v.empty() ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return tl::unexpected(bad("malformed content-length"));
    }
    // Leading zeros are cut and the digits compared as text, so no length can overflow: "007"
    // agrees with "7", and "000" becomes "0".
    const auto digits = v.find_first_not_of('0');
    const auto value = digits == std::string_view::npos ? std::string_view("0") : v.substr(digits);
    if (length && *length != value) return tl::unexpected(bad("conflicting content-length"));
    length = value;
    if (value != "0") head.has_body = true;
  }
  // The body is not read as part of the head. Were the connection kept, serve_http1 would take the
  // body's bytes for the next request.
  if (head.has_body) head.keep_alive = false;
  return head;
}

std::string response_head(const http_router::Response& response, std::size_t body_length,
                          bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                http_router::reason_phrase(response.status));
  for (const auto& [name, value] : response.headers.fields()) {
    // Length and connection fields are written below from the arguments. A value holding CR or LF
    // would start a header line of its own, so that field is dropped.
    if (iequals(name, "content-length") || iequals(name, "connection") ||
        iequals(name, "transfer-encoding") || value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool bodiless = (response.status >= 100 && response.status < 200) ||
                        response.status == 204 || response.status == 304;
  // The request method is unknown here: a HEAD answer states the length of the body its caller
  // leaves out.
  if (!bodiless) out += fmt::format("content-length: {}\r\n", body_length);
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace trelvon::http_server
