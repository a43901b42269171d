#include <trelvon/postgres_pool/error.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace trelvon::postgres_pool {

std::string Error::message() const {
  switch (kind_) {
    case Kind::invalid_url:
      return detail_.empty() ? "invalid database url" : "invalid database url: " + detail_;
    case Kind::connect:
      return fmt::format("connecting to the database: {}", detail_);
    case Kind::connection_lost:
      return fmt::format("database connection lost: {}", detail_);
    case Kind::server:
      return fmt::format("server error {}: {}", sqlstate_, detail_);
    case Kind::pool_timed_out:
      return "timed out waiting for a database connection";
    case Kind::pool_closed:
      return "the connection pool is closed";
    case Kind::decode:
      return fmt::format("decoding the result: {}", detail_);
    case Kind::encode:
      return fmt::format("encoding the parameters: {}", detail_);
  }
  return "unknown database error";
}

std::string Error::debug() const {
  static constexpr std::array names{"InvalidUrl",   "Connect",    "ConnectionLost", "Server",
                                    "PoolTimedOut", "PoolClosed", "Decode",         "Encode"};
  const char* name = names[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::server) {
    return fmt::format("{} {{ sqlstate: {:?}, detail: {:?} }}", name, sqlstate_, detail_);
  }
  if (outlived_statement_limit_) {
    return fmt::format("{} {{ detail: {:?}, outlived_statement_limit: true }}", name, detail_);
  }
  if (detail_.empty()) return name;
  return fmt::format("{}({:?})", name, detail_);
}

namespace {

void replace_all(std::string& text, std::string_view what) {
  if (what.size() < 2) return;  // one character would shred the text without hiding anything
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), "[redacted]");
    pos += 10;
  }
}

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// As `replace_all`, for a piece of the credentials: only where it stands as a word of its own
// (libpq echoes a piece between the URL's delimiters or quotes), so that a short piece does not
// shred the words around it.
void replace_word(std::string& text, std::string_view what) {
  if (what.size() < 2) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    const std::size_t end = pos + what.size();
    const bool alone =
        (pos == 0 || !word_character(text[pos - 1]) || !word_character(what.front())) &&
        (end == text.size() || !word_character(text[end]) || !word_character(what.back()));
    if (!alone) {
      ++pos;
      continue;
    }
    text.replace(pos, what.size(), "[redacted]");
    pos += 10;
  }
}

// Whether `name` is one of libpq's connection settings ("host", "port", "sslmode", ...).
bool libpq_keyword(std::string_view name) {
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> out;
    if (PQconninfoOption* defaults = PQconndefaults()) {
      for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) out.emplace_back(o->keyword);
      PQconninfoFree(defaults);
    }
    return out;
  }();
  return std::find(keywords.begin(), keywords.end(), name) != keywords.end();
}

bool scheme_character(char c) {
  return word_character(c) && c != '_';
}

}  // namespace

std::string_view url_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  for (const char c : url.substr(0, scheme_end)) {
    if (!scheme_character(c) && c != '+' && c != '-' && c != '.') return {};
  }
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  return rest.substr(0, at);
}

std::string describe_refused_url(std::string_view libpq_message) {
  std::string_view message = libpq_message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  if (message.starts_with("missing \"=\" after")) {
    return "a word of the keyword form has no \"=\" (it is keyword=value pairs separated by "
           "spaces)";
  }
  if (message.starts_with("unterminated quoted string")) {
    return "a quoted value of the keyword form has no closing quote (')";
  }
  if (constexpr std::string_view unknown = "invalid connection option \"";
      message.starts_with(unknown)) {
    const std::string_view rest = message.substr(unknown.size());
    const std::string_view keyword = rest.substr(0, rest.find('"'));
    const bool plain = !keyword.empty() && keyword.size() <= 64 &&
                       std::all_of(keyword.begin(), keyword.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return plain ? fmt::format("unknown keyword \"{}\"", keyword) : "an unknown keyword";
  }
  if (message.empty()) return "libpq cannot read it";
  // The URL form's errors: libpq's text with every quoted part hidden but a single character.
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('"', pos);
    if (open == std::string_view::npos) {
      out.append(message.substr(pos));
      break;
    }
    out.append(message.substr(pos, open - pos));
    const std::size_t close = message.find('"', open + 1);
    const std::string_view quoted = message.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    out += quoted.size() == 1 ? fmt::format("\"{}\"", quoted) : "[redacted]";
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  return out;
}

std::string sanitize_libpq_message(std::string_view message, std::string_view url) {
  std::string text(message);
  // The host names stay: they are no secret and they are what one needs to find the server.
  std::vector<std::string> hosts;
  // The credentials as written first, whole (their pieces once the values are gone).
  const std::string_view credentials = url_credentials(url);
  replace_all(text, credentials);
  // Values of the connection parameters first, so that unquoted echoes go too.
  std::string url_copy(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url_copy.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  std::fill(url_copy.begin(), url_copy.end(), '\0');
  if (opts != nullptr) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      std::string_view key = o->keyword;
      if (key == "user" || key == "password" || key == "dbname" || key == "options" ||
          key == "passfile" || key == "service" || key == "application_name") {
        replace_all(text, o->val);
      }
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      std::string_view key = o->keyword;
      if (key != "host" && key != "hostaddr") continue;
      // A list of hosts: libpq names the one it tried.
      std::string_view list = o->val;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        // A host that libpq read out of a password (an '@' in it) is no host to show.
        if (!one.empty() && one.find('@') == std::string_view::npos) hosts.emplace_back(one);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    PQconninfoFree(opts);
  }
  // Each piece of the credentials that libpq may have read as something else.
  for (std::string_view left = credentials; !left.empty();) {
    const std::size_t cut = left.find_first_of(":@/?#");
    replace_word(text, left.substr(0, cut));
    left = cut == std::string_view::npos ? std::string_view{} : left.substr(cut + 1);
  }
  // Then every double-quoted part but a host's.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('"', pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    const std::size_t close = text.find('"', open + 1);
    const std::string_view quoted = std::string_view(text).substr(
        open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    // A host, or the name of one of libpq's settings ("invalid integer value [redacted] for
    // connection option \"port\""): a value equal to a name was replaced above already.
    if (std::find(hosts.begin(), hosts.end(), quoted) != hosts.end() || libpq_keyword(quoted)) {
      out += '"';
      out += quoted;
      out += '"';
    } else {
      out += "[redacted]";
    }
    if (close == std::string::npos) break;
    pos = close + 1;
  }
  // One line: trim and join lines.
  std::string joined;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace trelvon::postgres_pool
