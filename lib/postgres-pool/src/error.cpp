#include <trelvon/postgres_pool/error.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::postgres_pool {

std::string Error::message() const {
  switch (kind_) {
    case Kind::invalid_url:
      return detail_.empty() ? "invalid database url" : "invalid database url: " + detail_;
    case Kind::connect:
      return fmt::format("cannot connect to the database {}", detail_);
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

namespace {

// The reasons of a connection that no wait makes: the server refuses it for its credentials or
// its database, or libpq cannot use what the URL says. A setting to correct, not an outage.
bool refused_for_good(std::string_view detail) {
  static constexpr std::string_view reasons[] = {
      "authentication failed",
      "the database does not exist",
      "the server asks for a password and none was given",
      "the port is not a number",
      "a setting that takes a number holds something else",
      "the server does not support SSL",
  };
  return std::any_of(std::begin(reasons), std::end(reasons),
                     [&](std::string_view reason) { return detail.ends_with(reason); });
}

}  // namespace

Error::Outage Error::outage() const {
  switch (kind_) {
    case Kind::connect:
      return refused_for_good(detail_) ? Outage::none : Outage::unreachable;
    case Kind::connection_lost:
      return Outage::lost;
    case Kind::pool_timed_out:
      return Outage::gave_up;
    case Kind::server:
      if (gave_up_waiting()) return Outage::gave_up;
      if (sqlstate_ == "57P01" || sqlstate_ == "57P02" || sqlstate_ == "57P03" ||
          sqlstate_.starts_with("08")) {
        return Outage::unreachable;
      }
      return Outage::none;
    case Kind::invalid_url:
    case Kind::pool_closed:
    case Kind::decode:
    case Kind::encode:
      return Outage::none;
  }
  return Outage::none;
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

// The texts shown in place of an address that cannot be told from the password.
constexpr std::string_view hidden_address =
    "named by the database URL (its address is not shown, as it cannot be told from the "
    "password: percent-encode any '@', '/' or ',' in the password)";
constexpr std::string_view keyword_named_twice =
    "named by the database URL (its address is not shown, as the URL names one keyword twice)";
constexpr std::string_view after_open_password =
    "named by the database URL (its address is not shown, as it may hold a piece of the "
    "password: quote the password ('like this'), writing a quote in it as \\')";

// libpq's URL prefixes: any other text is read as the keyword form.
bool url_form(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

// Whether the host, port and database libpq reads from a URL may hold a piece of its password.
bool address_ambiguous(std::string_view url) {
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    // libpq takes the credentials up to the first '@' before any '/', and reads the rest as
    // the address: one more '@' (or an '@' after a '/') means the password ran further.
    if (rest.find('@', at + 1) != std::string_view::npos) return true;
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash < at) return true;
  }
  // A password in the query runs to the next '&', wherever the user meant it to end.
  const std::size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
      const std::size_t amp = params.find('&');
      const std::string_view param = params.substr(0, amp);
      if (param.substr(0, param.find('=')) == "password") return true;
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    }
  }
  return false;
}

// One keyword=value pair of the keyword form: its keyword, where it starts, whether its value is
// quoted.
struct Pair {
  std::string_view keyword;
  std::size_t start = 0;
  bool quoted = false;
};

// The pairs of a keyword-form string libpq has read, split as libpq splits them: blanks
// between pairs and around '=', a value unquoted up to a blank or quoted up to the next
// unescaped quote, a backslash taking the character after it in both.
std::vector<Pair> keyword_pairs(std::string_view s) {
  const auto blank = [&](std::size_t i) {
    return i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0;
  };
  std::vector<Pair> pairs;
  std::size_t i = 0;
  while (i < s.size()) {
    if (blank(i)) {
      ++i;
      continue;
    }
    Pair pair;
    pair.start = i;
    while (i < s.size() && s[i] != '=' && !blank(i)) ++i;
    pair.keyword = s.substr(pair.start, i - pair.start);
    while (blank(i)) ++i;
    if (i >= s.size() || s[i] != '=') break;  // libpq refuses such a string
    ++i;
    while (blank(i)) ++i;
    pair.quoted = i < s.size() && s[i] == '\'';
    if (pair.quoted) {
      ++i;
      while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      while (i < s.size() && !blank(i)) i += s[i] == '\\' ? 2 : 1;
    }
    i = std::min(i, s.size());
    pairs.push_back(pair);
  }
  return pairs;
}

bool address_keyword(std::string_view keyword) {
  return keyword == "host" || keyword == "hostaddr" || keyword == "port" || keyword == "dbname";
}

// Why the address a keyword-form string gives may hold a piece of its password, if it may.
// A password's value ends at the first blank, or, quoted, at the first quote: one that held a
// blank (or a quote) goes on as pairs of its own, and any keyword of them is read as the address
// (a second "dbname" wins over the first). So no address is shown when the string names a
// keyword twice, or an address keyword after an unquoted password, or after a quoted one but
// before the string's last quote (where the password may have ended).
std::optional<std::string_view> keyword_form_hides(std::string_view s) {
  const std::vector<Pair> pairs = keyword_pairs(s);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (pairs[i].keyword == pairs[j].keyword) return keyword_named_twice;
    }
  }
  const auto password = std::find_if(pairs.begin(), pairs.end(),
                                     [](const Pair& p) { return p.keyword == "password"; });
  if (password == pairs.end()) return std::nullopt;
  const std::size_t last_quote = s.rfind('\'');
  for (auto p = password + 1; p != pairs.end(); ++p) {
    const bool may_be_password =
        !password->quoted || (last_quote != std::string_view::npos && p->start < last_quote);
    if (may_be_password && address_keyword(p->keyword)) return after_open_password;
  }
  return std::nullopt;
}

// A value as it is shown: a control character (a line break, say) as an escape, so that the
// message stays one line.
std::string shown(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

bool sqlstate_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// The SQLSTATE of a server's refusal in libpq's text when it was asked for with
// PQERRORS_SQLSTATE ("...failed: FATAL:  28P01"): a line ending in ":  " and five characters.
std::string_view sqlstate_of(std::string_view message) {
  while (!message.empty()) {
    const std::size_t newline = message.find('\n');
    std::string_view line = message.substr(0, newline);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 8 && line.substr(line.size() - 8, 3) == ":  ") {
      const std::string_view code = line.substr(line.size() - 5);
      if (std::all_of(code.begin(), code.end(), sqlstate_character)) return code;
    }
    message = newline == std::string_view::npos ? std::string_view{} : message.substr(newline + 1);
  }
  return {};
}

}  // namespace

tl::expected<std::string, Error> database_address(std::string_view url) {
  // libpq would read it as part of the last value (the database's name, say): a URL read from
  // a file or a secret store with its line's end still on it.
  if (url_form(url) && (url.ends_with('\n') || url.ends_with('\r'))) {
    return tl::unexpected(Error::invalid_url("it ends with a line break"));
  }
  std::string copy(url);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(copy.c_str(), &err);
  std::fill(copy.begin(), copy.end(), '\0');
  // libpq's text may echo the string: only its kind is kept.
  std::string why = describe_refused_url(err != nullptr ? err : "");
  if (err != nullptr) {
    std::fill(err, err + std::strlen(err), '\0');
    PQfreemem(err);
  }
  if (parsed == nullptr) return tl::unexpected(Error::invalid_url(std::move(why)));
  std::string host, hostaddr, port, dbname;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string_view key = o->keyword;
    if (key == "host") host = o->val;
    if (key == "hostaddr") hostaddr = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(parsed);
  if (url_form(url) && address_ambiguous(url)) return std::string(hidden_address);
  if (!url_form(url)) {
    if (const auto hides = keyword_form_hides(url)) return std::string(*hides);
  }
  // A value that looks like credentials or a connection string of its own (a URL given as the
  // keyword form's dbname is not read again) is not shown either.
  for (const std::string* value : {&host, &hostaddr, &port, &dbname}) {
    if (value->find_first_of("@=") != std::string::npos ||
        value->find("://") != std::string::npos) {
      return std::string(hidden_address);
    }
  }
  if (host.empty()) host = hostaddr;
  if (host.empty()) host = env_or("PGHOST", "the local socket");
  if (port.empty()) port = env_or("PGPORT", "5432");
  if (dbname.empty()) dbname = env_or("PGDATABASE", "(the user's name)");
  return fmt::format("at host {}, port {}, database {}", shown(host), shown(port), shown(dbname));
}

std::string describe_refused_url(std::string_view libpq_message) {
  // libpq's texts (fe-connect.c) and what each means, in our own words.
  struct Kind {
    std::string_view libpq;
    std::string_view says;
  };
  static constexpr Kind kinds[] = {
      {"missing \"=\" after",
       "a word of the keyword form has no \"=\" (it is keyword=value pairs separated by spaces)"},
      {"unterminated quoted string", "a quoted value of the keyword form has no closing quote (')"},
      {"invalid connection option",
       "an unknown keyword (quote a value holding spaces: 'like this')"},
      {"invalid percent-encoded token",
       "a '%' not followed by two hexadecimal digits (write a '%' as %25)"},
      {"forbidden value %00", "a percent-encoded zero byte (%00)"},
      {"missing key/value separator", "a query parameter without \"=\""},
      {"extra key/value separator", "a query parameter with more than one \"=\""},
      {"invalid URI query parameter", "an unknown query parameter"},
      {"end of string reached when looking for matching \"]\"",
       "an IPv6 host address without its closing \"]\""},
      {"IPv6 host address may not be empty", "an empty IPv6 host address"},
      {"unexpected character", "an unexpected character after a host (\":\" or \"/\" expected)"},
      {"out of memory", "out of memory"},
  };
  for (const Kind& kind : kinds) {
    if (libpq_message.find(kind.libpq) != std::string_view::npos) return std::string(kind.says);
  }
  return "libpq cannot read it";
}

std::string_view connection_failure_reason(std::string_view libpq_message, bool needs_password) {
  if (needs_password) return "the server asks for a password and none was given";
  struct Code {
    std::string_view sqlstate;
    std::string_view says;
  };
  static constexpr Code codes[] = {
      {"28P01", "authentication failed"},
      {"28000", "authentication failed"},
      {"3D000", "the database does not exist"},
      {"53300", "the server has no free connection slot"},
      {"57P03", "the server does not take connections now (starting, stopping or recovering)"},
      {"57P01", "the server is shutting down"},
      {"57P02", "the server is shutting down"},
  };
  if (const std::string_view sqlstate = sqlstate_of(libpq_message); !sqlstate.empty()) {
    for (const Code& code : codes) {
      if (code.sqlstate == sqlstate) return code.says;
    }
    return "the server refused the connection";
  }
  // libpq's own texts and the system's errors (libpq, like the programs, runs in the C locale's
  // messages), then the server's when no SQLSTATE was asked for.
  struct Phrase {
    std::string_view libpq;
    std::string_view says;
    std::string_view also = {};  // a second text the message must hold, when not empty
  };
  static constexpr Phrase phrases[] = {
      {"could not translate host name", "host name not resolved"},
      {"Connection refused", "connection refused"},
      {"timeout expired", "timed out"},
      {"Connection timed out", "timed out"},
      {"No such file or directory", "no server socket at that path"},
      {"Network is unreachable", "host unreachable"},
      {"No route to host", "host unreachable"},
      {"for connection option \"port\"", "the port is not a number"},
      {"invalid port number", "the port is not a number"},
      {"invalid integer value", "a setting that takes a number holds something else"},
      {"no password supplied", "the server asks for a password and none was given"},
      {"does not exist", "the database does not exist", "database \""},
      {"does not exist", "authentication failed", "role \""},
      {"password authentication failed", "authentication failed"},
      {"authentication failed", "authentication failed"},
      {"no pg_hba.conf entry", "authentication failed"},
      {"too many clients", "the server has no free connection slot"},
      {"remaining connection slots are reserved", "the server has no free connection slot"},
      {"server does not support SSL", "the server does not support SSL"},
      // The server's own words for the session it ends (its FATAL comes before libpq's text
      // for the closed socket).
      {"idle-in-transaction timeout", "the server ended the session idle in a transaction"},
      {"terminating connection due to administrator command", operator_ended_session},
      {"terminating connection due to immediate shutdown command", operator_ended_session},
      {"terminating connection because of crash of another server process", crash_ended_session},
      {"the database system is",
       "the server does not take connections now (starting, stopping or recovering)"},
      {"server closed the connection unexpectedly", "the server closed the connection"},
      {"terminating connection", "the server ended the session"},
      {"Connection reset by peer", "the connection was reset"},
      {"Broken pipe", "the connection was reset"},
      {"SSL", "SSL failed"},
      {"out of memory", "out of memory"},
  };
  for (const Phrase& phrase : phrases) {
    if (libpq_message.find(phrase.libpq) != std::string_view::npos &&
        libpq_message.find(phrase.also) != std::string_view::npos) {
      return phrase.says;
    }
  }
  return "the connection failed";
}

}  // namespace trelvon::postgres_pool
