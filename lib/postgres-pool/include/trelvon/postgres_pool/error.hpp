// The error of every PostgreSQL call: what failed, and, for server errors, the SQLSTATE.
//
// Messages never contain the database URL or any part of its credentials: what they say about a
// connection is built from the parts of the URL chosen to be shown (`database_address`) and a
// reason of our own (`connection_failure_reason`), never from libpq's texts.
#pragma once

#include <tl/expected.hpp>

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
  // `detail`: where (`database_address`), then ": " and why (`connection_failure_reason`).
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
  // The server error (57014) of a statement the pool cancelled at its limit, marked so (see
  // `outlived_statement_limit`).
  static Error cancelled_at_statement_limit(Error cancelled) {
    cancelled.outlived_statement_limit_ = true;
    return cancelled;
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
  // The statement outlived `PoolOptions::statement_timeout`, and the server took the cancel the
  // pool sent then: either it cancelled the statement (a `server` error of SQLSTATE 57014, no
  // effect), or it answered neither the statement nor the cancel within `cancel_timeout`, and
  // the pool closed the connection (a `connection_lost`, effect unknown as for any lost
  // connection). Unlike a cancel its caller asked for, a server restart, a killed server process
  // or a vanished peer, it says the statement is slower than the limit (or its server process
  // hung), so trying it again the same way may well fail the same way: a writer sends less.
  bool outlived_statement_limit() const { return outlived_statement_limit_; }
  // What a failed statement says about the database, for a caller that answers for it or sends
  // it again (one classification for every caller):
  enum class Outage {
    // The statement itself failed (its text, its data, a constraint), the pool is closed, or
    // the server refuses a connection for good (its credentials, a missing database, a setting
    // libpq cannot use: a setting to correct, which no wait mends).
    none,
    // It gave up waiting (`gave_up_waiting`), or no connection came free within the acquire
    // timeout: it took no effect.
    gave_up,
    // The database could not be reached: no connection could be made (`Kind::connect`:
    // refused, failed, timed out, the server starting, stopping or recovering or out of
    // connection slots, the host name not resolved), or the server
    // refused the statement as it ended the session or could not serve it (SQLSTATE 57P01 an
    // operator's terminate or a shutdown, 57P02 a crash of another server process, 57P03 it
    // cannot take connections now, class 08 a connection exception). It took no effect.
    unreachable,
    // The connection broke, or the server ended the session, under the statement (a restart, a
    // crash, an operator, the network), or the pool gave the statement up unanswered: whether
    // it took effect is unknown.
    lost,
  };
  Outage outage() const;
  // A session that ended under its statement, by the server's or the network's doing, not the
  // pool's: `Outage::lost` but for `outlived_statement_limit`.
  bool session_ended() const {
    return kind_ == Kind::connection_lost && !outlived_statement_limit_;
  }

  // Five characters for server errors, else empty.
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& detail() const { return detail_; }

  // "invalid database url" (": {}" with a detail), "cannot connect to the database {}", "database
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

// What the programs print about a database URL is built from this, never from libpq's texts:
//
// `database_address`: where a URL points, as "at host H, port P, database D" from the values libpq
// reads for them (a host list as it is written; a part the URL leaves out is the environment's
// PGHOST, PGPORT or PGDATABASE, else "the local socket", "5432", "(the user's name)"; a control
// character as an escape, "\n"). Never the user or any part of the password: where the address
// cannot be told from the password, it is not shown ("named by the database URL (...)", saying
// why). In a URL: more than one '@' (an unencoded '@' in the password: libpq reads the rest of it
// as the host, a ',' in it as a host list), an '@' after a '/' (libpq then reads no credentials,
// and the password as port and database), or a password in the query (an unencoded '&' makes
// the rest of it a parameter). In the keyword form: a keyword named twice (the last one wins),
// or an address keyword after an unquoted password or after a quoted one but before the
// string's last quote (a password holding a blank or a quote goes on as pairs of its own:
// "password=Tr0ub4 dbname=Zq9Wx7"). A string libpq cannot read fails with `Error::invalid_url`
// and `describe_refused_url`'s detail, and so does a URL ending with a line break (libpq would
// take it into the last value), by name. The removal script has the same rule, tested on the
// same table of cases.
[[nodiscard]] tl::expected<std::string, Error> database_address(std::string_view url);

// What is wrong with a connection string that libpq's parser refused, as one of a fixed set of
// texts picked by the kind of libpq's error (`PQconninfoParse`'s text), never any part of the
// string: an unknown keyword is not named (with a password holding a space, libpq reads the
// word after it as a keyword). The detail of `Error::invalid_url`.
std::string describe_refused_url(std::string_view libpq_message);

// Why the server ended a session, as `connection_failure_reason` and a lost connection's detail
// say it: an operator's end (57P01: `pg_terminate_backend`, or the server's shutdown or restart,
// fast or immediate), distinct from a broken connection; the end a crash of another server
// process brings (57P02).
inline constexpr std::string_view operator_ended_session =
    "an operator ended the session (57P01: a terminate, or a shutdown or restart of the server)";
inline constexpr std::string_view crash_ended_session =
    "the server ended the session after another of its processes crashed (57P02)";

// Why a connection failed or broke, as one of a fixed set of texts ("connection refused", "host
// name not resolved", "authentication failed", "timed out", ...) picked from libpq's facts: the
// SQLSTATE of the server's refusal, the system's error, whether the server asked for a password
// (`needs_password`). Never any part of libpq's text; "the connection failed" when nothing is
// known.
std::string_view connection_failure_reason(std::string_view libpq_message,
                                           bool needs_password = false);

}  // namespace trelvon::postgres_pool
