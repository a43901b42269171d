/*
 * Implements the HTTP message values and the text helpers around them: header lookup, target
 * splitting, ready-made responses, percent-decoding and escaping for display. Header names go
 * through one ASCII-only comparison, so results do not depend on the locale. Decoding answers
 * malformed input with no value, while the printable form accepts any bytes and escapes what it
 * does not keep.
 */
#include <trelvon/http_router/message.hpp>

#include <algorithm>

namespace trelvon::http_router {
namespace {

// Unlike std::tolower this ignores the locale and accepts negative `char` values, leaving
// non-ASCII bytes unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The size check must come first: std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The new field goes to the end of the list, even when the old one stood earlier.
void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

// The view points into the stored value, so it lasts only until the headers change or are
// destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

Request Request::make(std::string method, std::string target, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  // Without a '?', `q` is npos and the whole target becomes the path. The first '?' splits:
  // "/a?b=1?c" gives path "/a" and query "b=1?c".
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

// Names compare exactly here, unlike header names.
std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (const auto& [n, v] : path_params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.add("content-type", "text/plain; charset=utf-8");
  return r;
}

Response Response::json(int status, const nlohmann::ordered_json& body) {
  // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  Response r{
      status, {}, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  r.headers.add("content-type", "application/json");
  return r;
}

Response Response::html(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.add("content-type", "text/html; charset=utf-8");
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails because i + 2 equals the size 2, while
      // "%41" passes and gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the '%'. Output is not decoded again, so
      // "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// sequence is invalid (overlong, a surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // Leads C0 and C1 could only begin overlong forms, and those above F4 would exceed U+10FFFF, so
  // they fall through to 0 like stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  // The lead byte alone cannot rule these out: E0 80 80 would decode to 0, and F4 90 80 80 to
  // 0x110000.
  const bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return n;
}

}  // namespace

std::string printable(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t n = utf8_sequence(text, code);
    const bool control = n > 0 && (code < 0x20 || (code >= 0x7F && code <= 0x9F));
    if (n > 0 && !control) {
      out.append(text.substr(0, n));
    } else {
      // An invalid sequence gives up one byte only, so a valid character right after it is still
      // kept.
      if (n == 0) n = 1;
      // A control character can take two bytes: U+0085 is C2 85 and comes out as "\xC2\x85".
      for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0x0F];
      }
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace trelvon::http_router
