// The error of every PostgreSQL call: what failed, and, for server errors, the SQLSTATE.
//
// Messages never contain the database URL or the connection parameters: libpq's own
// connection texts are passed through `sanitize_libpq_message` first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelvon::postgres_pool {

class Error {
 public:
  enum class Kind {
    invalid_url,      // the URL could not be parsed
    connect,          // a new connection could not be made
    connection_lost,  // the connection broke during a statement
    server,           // the server rejected the statement (SQLSTATE set)
    pool_timed_out,   // no connection became free within the acquire timeout
    pool_closed,      // the pool was closed
    decode,           // a result column was missing, NULL or of another type
    encode,  // parameters could not be bound (for example parallel arrays of unequal length)
  };

  // `detail`: what is wrong with it, without any part of it but a keyword.
  static Error invalid_url(std::string detail = {}) {
    return Error(Kind::invalid_url, std::move(detail), "");
  }
  static Error connect(std::string detail) { return Error(Kind::connect, std::move(detail), ""); }
  static Error connection_lost(std::string detail) {
    return Error(Kind::connection_lost, std::move(detail), "");
  }
  // The `connection_lost` of a statement the pool gave up itself (see
  // `outlived_statement_limit`).
  static Error statement_limit_outlived(std::string detail) {
    Error e(Kind::connection_lost, std::move(detail), "");
    e.outlived_statement_limit_ = true;
    return e;
  }
  static Error server(std::string sqlstate, std::string detail) {
    return Error(Kind::server, std::move(detail), std::move(sqlstate));
  }
  static Error pool_timed_out() { return Error(Kind::pool_timed_out, "", ""); }
  static Error pool_closed() { return Error(Kind::pool_closed, "", ""); }
  static Error decode(std::string detail) { return Error(Kind::decode, std::move(detail), ""); }
  static Error encode(std::string detail) { return Error(Kind::encode, std::move(detail), ""); }

  Kind kind() const { return kind_; }
  // A statement that gave up waiting, for a lock (`PoolOptions::lock_timeout`, SQLSTATE 55P03)
  // or for its answer (cancelled at `PoolOptions::statement_timeout`, 57014): it took no
  // effect, and running it again later is safe.
  bool gave_up_waiting() const {
    return kind_ == Kind::server && (sqlstate_ == "55P03" || sqlstate_ == "57014");
  }
  // A `connection_lost` that the pool decided, not the server or the network: the statement
  // outlived `PoolOptions::statement_timeout`, its cancel reached the server (which was therefore
  // up and taking connections) but was not answered within `cancel_timeout` either, and the pool
  // closed the connection. The statement's effect is unknown as for any lost connection; unlike a
  // server restart, a killed server process or a vanished peer, it says the statement is slower
  // than the limit (or its server process hung), so trying it again the same way may well fail
  // the same way.
  bool outlived_statement_limit() const { return outlived_statement_limit_; }
  // Five characters for server errors, else empty.
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& detail() const { return detail_; }

  // "invalid database url" (": {}" with a detail), "connecting to the database: {}", "database
  // connection lost: {}", "server error {sqlstate}: {}", "timed out waiting for a database
  // connection", "the connection pool is closed", "decoding the result: {}", "encoding the
  // parameters: {}"
  std::string message() const;
  std::vector<std::string> causes() const { return {}; }
  // "Server { sqlstate: \"23505\", detail: \"...\" }"
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail, std::string sqlstate)
      : kind_(kind), detail_(std::move(detail)), sqlstate_(std::move(sqlstate)) {}
  Kind kind_;
  std::string detail_;
  std::string sqlstate_;
  bool outlived_statement_limit_ = false;
};

// The credentials of a database URL as written: the text between "://" and the URL's last '@',
// whatever '?', '#' or '/' it holds (a password may hold them unencoded, and libpq then reads
// part of it as the host, the port, the database or a parameter); empty when the text has no
// scheme ("name://") or no '@' after it (libpq's keyword form, a URL without a user). An '@'
// further on (in the query) makes all before it count: where a text cannot be told from a
// password, it is hidden. Every printer of a database address hides this text (the removal
// script has the same rule, tested on the same table of cases).
std::string_view url_credentials(std::string_view url);

// What is wrong with a connection string that libpq's parser refused, from the parser's text
// (`PQconninfoParse`'s error), without any part of the string but a keyword: for the keyword
// form "a word of the keyword form has no \"=\" (...)", "unknown keyword \"{keyword}\"" (a
// keyword of lower-case letters and '_'; else "an unknown keyword"), "a quoted value of the
// keyword form has no closing quote (')"; for the URL form libpq's text with each quoted part
// but a single character replaced by "[redacted]" ("invalid percent-encoded token: [redacted]").
// The detail of `Error::invalid_url`.
std::string describe_refused_url(std::string_view libpq_message);

// Makes a libpq error text safe to show: every occurrence of a connection parameter value of
// `url` other than its hosts (user, password, database, options, ...), of `url_credentials` and
// of each piece of it between ':', '@', '/', '?' and '#' (one that libpq read partly as the host,
// the port or the database) that stands as a word of its own, and every double-quoted part that
// is not one of its hosts (user and database names) is replaced by "[redacted]"; lines are
// joined with "; ". The hosts stay (not one holding an '@'), so that one can tell which server
// failed.
std::string sanitize_libpq_message(std::string_view message, std::string_view url);

}  // namespace trelvon::postgres_pool
