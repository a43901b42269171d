// Pool: a thread-safe pool of libpq connections whose statements block the calling thread.
//
//   auto pool = Pool::connect(url, PoolOptions{.max_connections = 25});
//   auto conn = pool->acquire();                 // waits at most `acquire_timeout`
//   auto rows = conn->query("SELECT ...", params);
//   // `conn` goes back to the pool when it is destroyed.
//
// Settings: at most `max_connections` connections, none kept open by force; callers waiting
// for a connection are served strictly in arrival order and give up after `acquire_timeout`;
// an idle connection is closed once it has been idle `idle_timeout`, and any connection once
// it is `max_lifetime` old (both checked when a connection is released or handed out); a
// connection is checked before it is handed out: one that the server closed or reported an
// error on is replaced (the check reads the socket without a round trip; only input that keeps
// arriving on an idle connection costs an empty query). Opening the pool makes
// one connection, so a bad URL or an unreachable server fails at once. A connection that broke,
// or that comes back inside a transaction, is closed instead of being put back.
//
// Lifecycle: `Pool` is a cheap handle (copies share one pool). `close()` fails every waiter
// and later acquire with `pool_closed` and closes idle connections; connections in use are
// closed when they are returned. The pool state lives until its last handle and connection
// are gone.
//
// Threads: `Pool` may be used from any thread; a `Connection` belongs to one thread at a time.
// Errors never contain the URL.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/params.hpp>
#include <trelvon/postgres_pool/rows.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace trelvon::postgres_pool {

// The longest any time limit of `PoolOptions` counts (about 68 years): `Pool::connect` takes a
// longer one as this.
inline constexpr std::chrono::milliseconds longest_time_limit =
    std::chrono::seconds(std::int64_t{INT32_MAX});

struct PoolOptions {
  std::uint32_t max_connections = 25;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  // How long the server keeps the plans of a connection's prepared statements (`query_prepared`)
  // before they are dropped, each to be made again on its statement's next call.
  std::chrono::milliseconds plan_lifetime{1'000};
  // libpq's `options`: server settings sent at connection start ("-c name=value ...").
  // When set, it replaces any `options` the URL carries.
  std::string server_options{};
  // How long a silent peer may keep a connection before it counts as dead. When set (whole
  // seconds, at least 2), each connection's TCP keepalive probes an idle socket after half of it
  // and gives up within it, sent data left unacknowledged that long fails the socket, and a
  // connection attempt gives up after it: a statement on a connection whose server vanished
  // (host gone, network cut) fails with `connection_lost` within this time, and the pool
  // replaces the connection. A server that is alive but slow is never cut off by it. Zero
  // leaves the system's settings (keepalive after two hours of silence). Settings of the same
  // names in the URL win.
  std::chrono::milliseconds dead_peer_timeout{0};
  // The longest a statement waits for a lock (the session's `lock_timeout`, set when each
  // connection opens): one that waits longer, behind a table lock an open transaction or a
  // schema change holds or behind a row lock, fails with a server error of SQLSTATE 55P03 and
  // takes no effect. Zero leaves the server's setting (by default, no limit).
  std::chrono::milliseconds lock_timeout{0};
  // The longest the client waits for the answer to one statement. Once it has passed, the
  // statement is cancelled (a cancel request, as psql's Ctrl+C sends) and the server is given
  // `cancel_timeout` more to answer: a server that answers has cancelled it, and it fails with
  // a server error of SQLSTATE 57014 and takes no effect (the connection stays usable). A server
  // process that answers neither (stopped or hung, while its host's kernel still acknowledges
  // the connection, which keepalive and the TCP user timeout therefore never notice) loses the
  // connection: the statement fails with `connection_lost`, its effect unknown as for a server
  // that vanished, and the pool replaces the connection. When the server took the cancel (it was
  // up and taking connections), that failure says so (`Error::outlived_statement_limit`): the
  // statement is slower than the limit, or its server process hung, and nothing broke the
  // connection. So no statement keeps its caller longer than the sum of the two. Zero waits as
  // long as the server takes (as `dead_peer_timeout` allows).
  std::chrono::milliseconds statement_timeout{0};
  std::chrono::milliseconds cancel_timeout{1'000};
  // Asked every 50 ms while `Pool::connect` makes its first connection (a server that does not
  // answer keeps it until libpq's `connect_timeout`, or for good without one): true gives the
  // attempt up, and `connect` fails with `Error::Kind::connect` ("connecting to the database:
  // the attempt was given up"). For a program's start-up, which a stop must end at once. The
  // connections opened later are made as if it were unset.
  std::function<bool()> give_up_connecting{};
};

// The name every connection of this process gives the server as its `application_name` (shown
// in `pg_stat_activity`, and so in what another program says it waits for) when neither its URL
// nor PGAPPNAME sets one (libpq's `fallback_application_name`). Empty (the default): none. Set it
// once at start, before the first pool connects; any thread.
void set_application_name(std::string name);

// Cancels the statement a connection runs when `cancel` is called (libpq's PQcancel, as psql's
// Ctrl+C): from any thread, also while the connection's own thread waits in the statement, and
// after the connection was returned or closed (the request then reaches a session that runs
// nothing, or none, and does nothing). The statement fails with SQLSTATE 57014 and takes no
// effect; a request that arrives between two statements cancels neither.
class Canceller {
 public:
  // Sends the request (a connection of its own to the server, answered at once); false when it
  // could not be sent.
  bool cancel() const;

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Pool;

// A connection lent by the pool; returns itself on destruction. A moved-from Connection must
// not be used.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One statement with binary parameters and binary results, parsed and planned on each call.
  [[nodiscard]] tl::expected<Rows, Error> query(const char* sql, const Params& params = {});
  // The same through a statement prepared on this connection on the first call with this text
  // and these parameter types, for the fixed statements a caller runs again and again (a text
  // built per call would only fill the cache): the server parses and analyses it once. It plans
  // the first five calls for their values and then, as long as that is no dearer, settles on a
  // generic plan, made for the tables' sizes of that moment and kept until their statistics
  // change: one made while a table was small or empty scans it whole long after it has grown.
  // So the session's plans are dropped (DISCARD PLANS) once they are `PoolOptions::plan_lifetime`
  // old (1 s by default), at the first call outside a transaction block after that: a generic
  // plan lasts about that long and is then made again for the tables as they are. The session
  // also prices a page read out of order nearly as one in order
  // (`random_page_cost` 1.1 instead of 4; both settings are made before the first prepared
  // statement): these statements read their rows by key from tables that stay in memory, and
  // at the default price a batch of keys against a small table, or one whose deleted rows no
  // vacuum has cleared yet (the planner counts them as rows), is planned as a whole scan of it,
  // several times dearer than the index. The statements go with the
  // connection when it is closed or replaced; at most 256 are kept per connection, and beyond
  // them a statement runs as `query` does. A kept statement that the server dropped, or whose
  // result shape a schema change altered, is prepared again and, outside a transaction block,
  // run again (it had no effect); inside one the server's error is returned.
  [[nodiscard]] tl::expected<Rows, Error> query_prepared(const char* sql,
                                                         const Params& params = {});
  // One or more statements in the simple protocol, no parameters, results discarded.
  [[nodiscard]] tl::expected<void, Error> execute_script(const char* sql);
  // From now on (for this lease), a statement whose answer has not come once `when()` returns
  // true (asked about every 50 ms while it waits) is waited for no longer: the connection is
  // given up and the statement fails with `connection_lost`, its effect unknown as for a server
  // that vanished. For a caller whose own end comes before the statement's limits (a stop's
  // grace). Only on a pool with a `statement_timeout` (without one a statement blocks in libpq).
  void give_up_when(std::function<bool()> when);
  // From now on (for this lease), a statement waits for a lock another session holds until
  // `until`, instead of `PoolOptions::lock_timeout`: before each statement the session's
  // `lock_timeout` is set to what is left until then (at least 1 ms), so the connection is
  // closed at the end of the lease instead of being handed to another caller. On a pool with a
  // `statement_timeout`, while a statement goes unanswered its server process is looked at,
  // from a connection the lease opens for the purpose, every quarter of the limit (50 ms to
  // 1 s): waiting for a lock another session holds, it is waited for on, and the statement's
  // limit counts from the last look that found it so; found idle at two looks in a row (it has
  // not taken the statement: hung, or gone), the connection is given up at once and the
  // statement fails with `connection_lost`, its effect unknown; doing anything else, or when the
  // look cannot be made, the statement keeps its limit. So a lock held elsewhere costs no caller
  // its place in the lock's queue before `until`, and a hung server process still costs only
  // its connection. A lock wait ends on the server at `until` (55P03).
  void wait_for_locks_until(std::chrono::steady_clock::time_point until);
  // From now on (for this lease), a statement still unanswered once `when()` returns true (asked
  // about every 50 ms while it waits) is cancelled as at its limit: it fails with 57014 unless it
  // ended first, and a server that answers not even the cancel within `cancel_timeout` costs the
  // connection. Only on a pool with a `statement_timeout`.
  void cancel_when(std::function<bool()> when);

  // A handle that cancels, from another thread, the statement this connection runs then.
  [[nodiscard]] Canceller canceller() const;
  // libpq's escaping of an identifier (a schema name) into a double-quoted SQL identifier.
  [[nodiscard]] tl::expected<std::string, Error> quote_identifier(std::string_view name);

 private:
  friend class Pool;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Pool {
 public:
  [[nodiscard]] static tl::expected<Pool, Error> connect(const secret_string::SecretString& url,
                                                         PoolOptions options = {});

  [[nodiscard]] tl::expected<Connection, Error> acquire() const;
  // As `acquire`, but the connection is opened for this call: one that was idle (or handed back)
  // is closed in its place. For a retry after a statement went unanswered: the server processes
  // of the pool's other connections may hang as that one's did, while a new one is answered.
  [[nodiscard]] tl::expected<Connection, Error> acquire_fresh() const;

  // Connections open now (idle and lent).
  std::uint32_t size() const;
  std::uint32_t idle() const;
  // Callers waiting for a connection now.
  std::uint32_t waiting() const;
  const PoolOptions& options() const;
  void close() const;

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] tl::expected<Connection, Error> acquire(bool fresh) const;
  std::shared_ptr<State> state_;
};

}  // namespace trelvon::postgres_pool
