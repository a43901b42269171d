#include <trelvon/postgres_pool/pool.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelvon::postgres_pool {
namespace {

const log::Logger logger{"trelvon_postgres_pool"};

using Clock = std::chrono::steady_clock;

// Statements prepared on one connection: the server keeps them for the session, so they go
// with the connection when it is closed or replaced.
constexpr std::size_t max_prepared_statements = 256;

struct PreparedStatement {
  std::vector<std::uint32_t> types;
  std::string name;
};

// Looks SQL texts up without copying them into a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct RawConn {
  PGconn* conn = nullptr;
  Clock::time_point created;
  Clock::time_point idle_since;
  bool broken = false;
  // SQL text -> the statements prepared from it, one per list of parameter types.
  std::unordered_map<std::string, std::vector<PreparedStatement>, TextHash, std::equal_to<>>
      prepared;
  std::size_t prepared_count = 0;
  std::uint64_t prepared_counter = 0;
  // The session's planner settings for prepared statements are made.
  bool planner_set = false;
  // When the session's cached plans were last dropped, or its planner settings made.
  Clock::time_point plans_since;
  // Names of statements the server still holds but that are no longer used.
  std::vector<std::string> stale;
  // The session's lock timeout was set for one lease (`wait_for_locks_until`): the connection
  // is closed at the end of the lease rather than handed to another caller with it.
  bool lock_timeout_changed = false;
  // Why the server ended the session, as the SQLSTATE of what it said before it closed it: a
  // FATAL message that came while no statement ran (met by libpq as a notice), the warning an
  // immediate shutdown or a crash sends every session (57P01, 57P02), or the error that ended a
  // statement on a connection that then broke.
  std::string ended_by;

  RawConn() = default;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    if (conn != nullptr) PQfinish(conn);
  }
};

struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<RawConn> handed;  // a connection handed over by a release
  bool permit = false;              // a slot handed over: open a new connection
  bool closed = false;              // the pool was closed
};

// libpq's settings for a dead-peer timeout of `timeout` (whole seconds, at least 2): probes start
// after half of it and the remaining half is split over at most three probes, so that the last
// one fails no later than the timeout. Each value is kept within what the system takes (Linux:
// an idle time and an interval of at most 32,767 s, a user timeout of at most INT_MAX ms; libpq:
// a connect timeout of at most INT_MAX s): a longer timeout probes after those largest values,
// and so gives a dead peer up sooner than asked, never later.
struct DeadPeerSettings {
  std::vector<std::pair<const char*, std::string>> pairs;
};

constexpr std::int64_t max_keepalive_seconds = 32'767;

DeadPeerSettings dead_peer_settings(std::chrono::milliseconds timeout) {
  const std::int64_t total = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), 2, INT_MAX);
  const std::int64_t idle = std::min(max_keepalive_seconds, total / 2);
  const std::int64_t rest = total - total / 2;
  const std::int64_t count = std::min<std::int64_t>(3, rest);
  const std::int64_t interval = std::min(max_keepalive_seconds, rest / count);
  const std::int64_t user_timeout_ms = std::min<std::int64_t>(INT_MAX, total * 1000);
  return DeadPeerSettings{{
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(idle)},
      {"keepalives_interval", std::to_string(interval)},
      {"keepalives_count", std::to_string(count)},
      {"tcp_user_timeout", std::to_string(user_timeout_ms)},
      {"connect_timeout", std::to_string(total)},
  }};
}

void take_notice(void* arg, const PGresult* notice) {
  const char* message = PQresultErrorMessage(notice);
  logger.debug("server notice", {{"message", std::string_view(message != nullptr ? message : "")}});
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* sqlstate = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
  if (sqlstate == nullptr) return;
  const std::string_view code = sqlstate;
  if ((severity != nullptr && std::string_view(severity) == "FATAL") || code == "57P01" ||
      code == "57P02") {
    static_cast<RawConn*>(arg)->ended_by = code;
  }
}

// Why the session broke: the server's own reason when it said why it ended it (in the words of
// `connection_failure_reason`), else what libpq's text tells.
std::string lost_reason(const RawConn& raw) {
  if (raw.ended_by == "25P03") return "the server ended the session idle in a transaction";
  if (raw.ended_by == "57P01") return std::string(operator_ended_session);
  if (raw.ended_by == "57P02") return std::string(crash_ended_session);
  return std::string(
      connection_failure_reason(raw.conn != nullptr ? PQerrorMessage(raw.conn) : ""));
}

std::mutex application_name_mutex;
std::string application_name_value;  // guarded by application_name_mutex

std::string application_name() {
  const std::scoped_lock lock(application_name_mutex);
  return application_name_value;
}

// How often a connection attempt asks `PoolOptions::give_up_connecting`.
constexpr std::chrono::milliseconds give_up_connecting_poll{50};

// libpq's `connect_timeout` of an attempt (its effective settings: the URL's, the dead-peer
// settings, the environment's), as libpq reads it: zero or none waits as long as it takes, and
// less than 2 s counts as 2 s.
std::optional<std::chrono::seconds> connect_timeout_of(PGconn* conn) {
  PQconninfoOption* info = PQconninfo(conn);
  if (info == nullptr) return std::nullopt;
  std::optional<std::chrono::seconds> timeout;
  for (PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    char* end = nullptr;
    const long value = std::strtol(o->val, &end, 10);
    if (end != o->val && value > 0) timeout = std::chrono::seconds(std::max(2L, value));
  }
  PQconninfoFree(info);
  return timeout;
}

// Drives the attempt `conn` (from PQconnectStartParams) to its end, as PQconnectdbParams
// would, asking `give_up` every 50 ms: true when it connected, false when it failed or was
// given up (`given_up` set). Each address tried gets `connect_timeout` of its own, as libpq
// gives it.
bool drive_connect(PGconn* conn, const std::function<bool()>& give_up, bool& given_up) {
  const std::optional<std::chrono::seconds> timeout = connect_timeout_of(conn);
  int socket = -1;
  Clock::time_point deadline = Clock::time_point::max();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return true;
    if (state == PGRES_POLLING_FAILED) return false;
    if (PQsocket(conn) < 0) return false;  // libpq waits on a socket whenever it polls
    if (PQsocket(conn) != socket) {
      // A new address: its own time.
      socket = PQsocket(conn);
      deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::min<Clock::duration>(give_up_connecting_poll, deadline - now);
    pollfd p{socket, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      state = PQconnectPoll(conn);
      continue;
    }
    if (give_up && give_up()) {
      given_up = true;
      return false;
    }
  }
}

}  // namespace

void set_application_name(std::string name) {
  const std::scoped_lock lock(application_name_mutex);
  application_name_value = std::move(name);
}

struct Pool::State {
  secret_string::SecretString url;
  PoolOptions options;

  mutable std::mutex mutex;
  std::deque<std::unique_ptr<RawConn>> idle;  // back: most recently returned
  std::list<Waiter*> waiters;                 // front: first to arrive
  std::uint32_t open = 0;                     // idle + lent + being opened
  bool closed = false;

  // A connection slot is given up: the first waiter inherits it, else it is freed.
  void release_slot_locked() {
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->permit = true;
      w->cv.notify_one();
    } else {
      --open;
    }
  }

  bool expired(const RawConn& c, Clock::time_point now) const {
    return now - c.created >= options.max_lifetime;
  }

  // Moves idle connections past their idle or lifetime limit into `out`.
  void prune_locked(Clock::time_point now, std::vector<std::unique_ptr<RawConn>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idle_since >= options.idle_timeout || expired(**it, now)) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  // `give_up`: asked while the connection is being made (see `PoolOptions::give_up_connecting`).
  tl::expected<std::unique_ptr<RawConn>, Error> open_connection(
      const std::function<bool()>& give_up = {}) const {
    auto raw = std::make_unique<RawConn>();
    std::string dsn(url.expose_secret());
    // Later keys win: the dead-peer settings go before the URL (which expands in place of
    // dbname and may set its own), `options` after it. The application name is a fallback:
    // the URL's, or PGAPPNAME, wins.
    const DeadPeerSettings dead_peer = dead_peer_settings(options.dead_peer_timeout);
    const std::string app = application_name();
    std::vector<const char*> keys;
    std::vector<const char*> values;
    if (!app.empty()) {
      keys.push_back("fallback_application_name");
      values.push_back(app.c_str());
    }
    if (options.dead_peer_timeout.count() > 0) {
      for (const auto& [key, value] : dead_peer.pairs) {
        keys.push_back(key);
        values.push_back(value.c_str());
      }
    }
    keys.push_back("dbname");
    values.push_back(dsn.c_str());
    if (!options.server_options.empty()) {
      keys.push_back("options");
      values.push_back(options.server_options.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    bool given_up = false;
    if (give_up) {
      raw->conn = PQconnectStartParams(keys.data(), values.data(), 1);
      if (raw->conn != nullptr && PQstatus(raw->conn) != CONNECTION_BAD) {
        // A server's refusal then reads as its SQLSTATE alone (see `connection_failure_reason`);
        // back to the default once connected.
        PQsetErrorVerbosity(raw->conn, PQERRORS_SQLSTATE);
        (void)drive_connect(raw->conn, give_up, given_up);
      }
    } else {
      raw->conn = PQconnectdbParams(keys.data(), values.data(), 1);
    }
    secret_string::SecretString::wipe(dsn);
    raw->created = Clock::now();
    // Only what the URL shows of itself and a reason of our own, never libpq's text.
    const auto failed = [&](std::string_view why) {
      auto where = database_address(url.expose_secret());
      return tl::unexpected(
          Error::connect(fmt::format("{}: {}", where ? *where : "named by the database URL", why)));
    };
    if (raw->conn == nullptr) return failed("out of memory");
    if (given_up) return failed("the attempt was given up");
    if (PQstatus(raw->conn) != CONNECTION_OK && PQstatus(raw->conn) != CONNECTION_BAD) {
      return failed("timed out");  // an attempt of `drive_connect` that ran out of time
    }
    if (PQstatus(raw->conn) != CONNECTION_OK) {
      return failed(connection_failure_reason(PQerrorMessage(raw->conn),
                                              PQconnectionNeedsPassword(raw->conn) != 0));
    }
    PQsetErrorVerbosity(raw->conn, PQERRORS_DEFAULT);
    PQsetNoticeReceiver(raw->conn, take_notice, raw.get());
    if (options.lock_timeout.count() > 0) {
      // The server takes at most INT_MAX ms: a longer timeout waits that long.
      const std::string set =
          "SET lock_timeout = '" +
          std::to_string(std::min<std::int64_t>(options.lock_timeout.count(), INT_MAX)) + "ms'";
      PGresult* r = PQexec(raw->conn, set.c_str());
      const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return failed(connection_failure_reason(PQerrorMessage(raw->conn)));
    }
    // A statement with a time limit is sent without blocking, so that a server that takes no
    // more input cannot hold the sender past the limit either.
    if (options.statement_timeout.count() > 0 && PQsetnonblocking(raw->conn, 1) != 0) {
      return failed(connection_failure_reason(PQerrorMessage(raw->conn)));
    }
    return raw;
  }

  // Whether an idle connection is still alive. A server that ends a session sends its error
  // and closes the socket, and an idle session otherwise has nothing to say, so a socket with
  // nothing to read belongs to a live session: the check then costs no round trip. Whatever
  // did arrive is read, and a socket the server closed fails the check. Input that keeps
  // coming is settled by an empty query.
  bool check(RawConn& c) const {
    if (PQstatus(c.conn) != CONNECTION_OK) return false;
    const int fd = PQsocket(c.conn);
    if (fd < 0) return false;
    constexpr int max_reads = 4;
    for (int reads = 0; reads < max_reads;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
      if (ready == 0) return true;
      if (PQconsumeInput(c.conn) == 0 || PQstatus(c.conn) != CONNECTION_OK) return false;
      ++reads;
    }
    return ping(c);
  }

  // The round-trip check: an empty query.
  static bool ping(RawConn& c) {
    PGresult* r = PQexec(c.conn, "");
    bool ok = r != nullptr && PQresultStatus(r) == PGRES_EMPTY_QUERY;
    PQclear(r);
    return ok;
  }

  void give_back(std::unique_ptr<RawConn> raw) {
    std::unique_ptr<RawConn> to_close;
    std::vector<std::unique_ptr<RawConn>> stale;
    {
      std::lock_guard lock(mutex);
      auto now = Clock::now();
      prune_locked(now, stale);
      bool reusable = !closed && !raw->broken && !raw->lock_timeout_changed &&
                      PQstatus(raw->conn) == CONNECTION_OK &&
                      PQtransactionStatus(raw->conn) == PQTRANS_IDLE && !expired(*raw, now);
      if (!reusable) {
        to_close = std::move(raw);
        release_slot_locked();
      } else if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->handed = std::move(raw);
        w->cv.notify_one();
      } else {
        raw->idle_since = now;
        idle.push_back(std::move(raw));
      }
    }
    // `to_close` and `stale` end here, outside the lock.
  }
};

// How often a statement's wait asks its caller's `give_up_when` and `cancel_when`.
constexpr std::chrono::milliseconds give_up_poll{50};

// What another session sees a statement's server process do.
enum class Seen : std::uint8_t {
  waiting_for_lock,  // waiting for a lock another session holds
  not_taken,         // idle: it has not taken the statement (hung, or gone)
  busy,              // anything else (running, waiting on I/O), or the look failed
};

// The server process `$1` as `pg_stat_activity` shows it, and how many sessions it waits behind.
constexpr const char* look_at_backend = R"sql(
SELECT a.state, a.wait_event_type, cardinality(pg_blocking_pids(a.pid))::int8 AS blockers
FROM pg_stat_activity a WHERE a.pid = $1::int4)sql";

struct Connection::Impl {
  std::shared_ptr<Pool::State> state;
  std::unique_ptr<RawConn> raw;
  std::function<bool()> give_up;
  std::function<bool()> interrupt;
  // Set by `wait_for_locks_until`: a lock held elsewhere is waited for until then, and the
  // server process is looked at while its statement goes unanswered.
  std::optional<Clock::time_point> lock_until;
  // The connection the looks are made from, opened at the first look of the lease.
  std::unique_ptr<RawConn> looker;
  // Set while the lease's own settings statement runs (no look, no second setting).
  bool setting = false;
  // When set, the limit of this lease's statements instead of the pool's (the looks').
  std::chrono::milliseconds limit_override{0};
  // Whether the statement awaited last was cancelled at its limit (not at its caller's request).
  bool cancelled_at_limit = false;

  ~Impl() {
    if (raw) state->give_back(std::move(raw));
  }

  // How often an unanswered statement's server process is looked at: a quarter of the
  // statement limit, between 50 ms and 1 s.
  std::chrono::milliseconds look_every() const {
    return std::clamp<std::chrono::milliseconds>(state->options.statement_timeout / 4,
                                                 std::chrono::milliseconds(50),
                                                 std::chrono::milliseconds(1000));
  }

  // Looks, from a connection of its own, at what the server process of `raw` does. A look that
  // fails (no connection, no answer within the look interval) sees it `busy`, which leaves the
  // statement its own limit.
  Seen look() {
    const int pid = PQbackendPID(raw->conn);
    if (pid == 0) return Seen::busy;
    if (!looker) {
      auto opened = state->open_connection();
      if (!opened) {
        logger.debug("no connection to look at a waiting statement from",
                     {{"error", opened.error().message()}});
        return Seen::busy;
      }
      looker = std::move(*opened);
    }
    Impl side;
    side.state = state;
    side.raw = std::move(looker);
    side.limit_override = look_every();
    // The pid as a text parameter, the result in binary as every other.
    const std::string pid_text = std::to_string(pid);
    const char* values[] = {pid_text.c_str()};
    PGconn* c = side.raw->conn;
    auto rows = side.exec(
        [&] { return PQexecParams(c, look_at_backend, 1, nullptr, values, nullptr, nullptr, 1); },
        [&] {
          return PQsendQueryParams(c, look_at_backend, 1, nullptr, values, nullptr, nullptr, 1);
        });
    if (!side.raw->broken) looker = std::move(side.raw);
    side.raw.reset();
    if (!rows) return Seen::busy;
    if (rows->size() == 0) return Seen::not_taken;
    auto state_col = rows->column("state", oid::text);
    auto wait_col = rows->column("wait_event_type", oid::text);
    auto blockers_col = rows->column("blockers", oid::int8);
    if (!state_col || !wait_col || !blockers_col) return Seen::busy;
    auto activity = rows->opt_text(0, *state_col);
    auto wait = rows->opt_text(0, *wait_col);
    auto blockers = rows->int8(0, *blockers_col);
    if (!activity || !wait || !blockers) return Seen::busy;
    if (*activity && (*activity)->rfind("idle", 0) == 0) return Seen::not_taken;
    if (*wait && **wait == "Lock" && *blockers > 0) return Seen::waiting_for_lock;
    return Seen::busy;
  }

  // Sets the session's lock timeout to what is left until `lock_until` (at least 1 ms).
  tl::expected<void, Error> set_lock_timeout() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*lock_until - Clock::now());
    // The server takes at most INT_MAX ms.
    const std::int64_t ms = std::clamp<std::int64_t>(left.count(), 1, INT_MAX);
    const std::string set = "SET lock_timeout = '" + std::to_string(ms) + "ms'";
    setting = true;
    raw->lock_timeout_changed = true;
    auto done = exec([&] { return PQexec(raw->conn, set.c_str()); },
                     [&] { return PQsendQuery(raw->conn, set.c_str()); });
    setting = false;
    if (!done) return tl::unexpected(std::move(done.error()));
    return {};
  }

  // Deallocates the statements in `raw->stale`; false if the connection broke doing so. Runs only
  // outside a transaction block: a failure there would abort the caller's transaction.
  bool drop_stale() {
    for (const std::string& name : raw->stale) {
      std::string deallocate = "DEALLOCATE " + name;
      (void)exec([&] { return PQexec(raw->conn, deallocate.c_str()); },
                 [&] { return PQsendQuery(raw->conn, deallocate.c_str()); });
      if (raw->broken) return false;
    }
    raw->stale.clear();
    return true;
  }

  // One statement: through `blocking` (libpq's PQexec family) when statements have no time
  // limit, else sent by `send` (the matching PQsend call) and awaited within the limit.
  template <typename Blocking, typename Send>
  tl::expected<Rows, Error> exec(Blocking&& blocking, Send&& send) {
    // A lease that waits for locks until its own instant says so before each statement.
    if (lock_until && !setting) {
      if (auto set = set_lock_timeout(); !set) return tl::unexpected(std::move(set.error()));
    }
    const std::chrono::milliseconds limit =
        limit_override.count() > 0 ? limit_override : state->options.statement_timeout;
    if (limit.count() <= 0) return finish(blocking());
    if (send() == 0) {
      raw->broken = true;
      return tl::unexpected(failure("the statement could not be sent"));
    }
    cancelled_at_limit = false;
    auto answer = await_answer(limit);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    auto rows = finish(*answer);
    // The cancel sent at the limit was taken: the statement is slower than its limit.
    if (!rows && cancelled_at_limit && rows.error().kind() == Error::Kind::server &&
        rows.error().sqlstate() == "57014") {
      return tl::unexpected(Error::cancelled_at_statement_limit(std::move(rows.error())));
    }
    return rows;
  }

  // Waits for the answer to the statement sent last, as PQexec does: its last result, or its
  // first error. Past `limit` the statement is cancelled; a server that answers neither it nor
  // the cancel within `cancel_timeout` loses the connection. On a lease that waits for locks
  // until its own instant, the server process is looked at while the answer does not come: one
  // waiting for a lock another session holds is waited for on, and its limit counts from the
  // last look that found it waiting; one that has not taken the statement at two looks in a
  // row (hung, or gone) costs the connection at once.
  tl::expected<PGresult*, Error> await_answer(std::chrono::milliseconds limit) {
    PGconn* c = raw->conn;
    const bool looking = lock_until.has_value() && limit_override.count() == 0;
    const Clock::time_point sent = Clock::now();
    Clock::time_point limit_at = sent + limit;
    Clock::time_point deadline = looking ? std::min(limit_at, sent + look_every()) : limit_at;
    int idle_looks = 0;
    bool cancelled = false;
    // Whether the server took the cancel request: it was up and taking connections, so a
    // statement that still goes unanswered is slower than the limit (or its process hung), not
    // cut off by a restart or the network.
    bool cancel_delivered = false;
    // The deadline has passed: the first time the statement is cancelled and the deadline
    // moved on; false the second time.
    auto cancel = [&](bool asked) {
      if (cancelled) return false;
      cancelled = true;
      if (asked) {
        logger.debug("statement cancelled at its caller's request");
      } else {
        cancelled_at_limit = true;
        logger.warn("statement not answered in time; cancelling it",
                    {{"statement_timeout_ms", limit.count()}});
      }
      if (PGcancel* request = PQgetCancel(c)) {
        std::array<char, 256> error{};
        cancel_delivered = PQcancel(request, error.data(), static_cast<int>(error.size())) == 1;
        PQfreeCancel(request);
      }
      deadline = Clock::now() + state->options.cancel_timeout;
      return true;
    };
    auto lost = [&]() -> tl::unexpected<Error> {
      raw->broken = true;
      logger.warn("statement and its cancel not answered in time; closing the connection",
                  {{"statement_timeout_ms", limit.count()},
                   {"cancel_timeout_ms", state->options.cancel_timeout.count()},
                   {"cancel_delivered", cancel_delivered}});
      std::string detail = "the server answered neither the statement within " +
                           std::to_string(limit.count()) + " ms nor its cancel within " +
                           std::to_string(state->options.cancel_timeout.count()) + " ms";
      if (!cancel_delivered) return tl::unexpected(Error::connection_lost(std::move(detail)));
      return tl::unexpected(Error::statement_limit_outlived(std::move(detail)));
    };
    auto broke = [&]() -> tl::unexpected<Error> {
      raw->broken = true;
      return tl::unexpected(failure("no result"));
    };
    // The caller stopped waiting: the statement's effect is unknown, and the connection is not
    // used again (whatever its server process answers later goes nowhere).
    auto abandoned = [&]() -> tl::unexpected<Error> {
      raw->broken = true;
      logger.warn("statement given up unanswered at its caller's deadline; closing the connection");
      return tl::unexpected(
          Error::connection_lost("the statement was given up unanswered at its caller's deadline"));
    };
    // A server process that has not taken the statement: whatever it does once it goes on goes
    // nowhere, its connection is closed.
    auto hung = [&]() -> tl::unexpected<Error> {
      raw->broken = true;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
      logger.warn("server process has not taken the statement; closing the connection",
                  {{"waited_ms", waited}});
      return tl::unexpected(
          Error::connection_lost("the server process had not taken the "
                                 "statement after " +
                                 std::to_string(waited) + " ms"));
    };
    // 1: the socket is ready, 0: the deadline passed, -1: it failed, -2: the caller gave up,
    // -3: the caller asks for a cancel.
    auto wait_socket = [&](short events) {
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return 0;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (give_up || interrupt) left = std::min<std::int64_t>(left, give_up_poll.count());
        pollfd p{PQsocket(c), events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready > 0) return 1;
        if (give_up && give_up()) return -2;
        if (interrupt && !cancelled && interrupt()) return -3;
      }
    };
    // The deadline has passed (or the caller asks for a cancel): the wait goes on (the deadline
    // moved), the statement is cancelled (its deadline moved to the cancel's), or it is lost.
    enum class Next : std::uint8_t { wait, cancelled, lost, hung };
    auto passed = [&](bool asked) -> Next {
      if (asked) {
        (void)cancel(true);
        return Next::cancelled;
      }
      if (looking && !cancelled) {
        const Clock::time_point now = Clock::now();
        // Past the lease's instant (and a look) the server has ended any wait for a lock.
        const bool may_look = now < *lock_until || now - *lock_until < look_every();
        if (may_look) {
          switch (look()) {
            case Seen::waiting_for_lock:
              limit_at = now + limit;
              idle_looks = 0;
              break;
            case Seen::not_taken:
              if (++idle_looks >= 2) return Next::hung;
              break;
            case Seen::busy:
              idle_looks = 0;
              break;
          }
        }
        if (now < limit_at) {
          // A process seen idle is taken for hung only at the next look, a whole interval later:
          // its answer may have been on its way, or the machine too busy to run it.
          deadline = may_look ? std::min(limit_at, now + look_every()) : limit_at;
          return Next::wait;
        }
      }
      return cancel(false) ? Next::cancelled : Next::lost;
    };
    // What the send left in libpq's buffer.
    for (;;) {
      const int flushed = PQflush(c);
      if (flushed == 0) break;
      if (flushed < 0) return broke();
      const int ready = wait_socket(POLLIN | POLLOUT);
      if (ready == -2) return abandoned();
      if (ready == -1) return broke();
      if (ready <= 0) {
        // Not yet sent whole: no look (the process has not had it), the plain limit.
        const Next next =
            ready == -3 ? passed(true) : (cancel(false) ? Next::cancelled : Next::lost);
        if (next == Next::lost) return lost();
        continue;
      }
      if (PQconsumeInput(c) == 0) return broke();
    }
    auto is_error = [](const PGresult* r) {
      const ExecStatusType status = PQresultStatus(r);
      return status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR;
    };
    PGresult* kept = nullptr;
    for (;;) {
      while (PQisBusy(c) != 0) {
        const int ready = wait_socket(POLLIN);
        if (ready == 0 || ready == -3) {
          const Next next = passed(ready == -3);
          if (next == Next::wait || next == Next::cancelled) continue;
          PQclear(kept);
          return next == Next::hung ? hung() : lost();
        }
        if (ready < 0) {
          PQclear(kept);
          if (ready == -2) return abandoned();
          return broke();
        }
        if (PQconsumeInput(c) == 0) {
          PQclear(kept);
          return broke();
        }
      }
      PGresult* r = PQgetResult(c);
      if (r == nullptr) break;
      const ExecStatusType status = PQresultStatus(r);
      if (kept != nullptr && is_error(kept)) {
        PQclear(r);
      } else {
        PQclear(kept);
        kept = r;
      }
      // Never started by this pool; `finish` gives such a connection up.
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    return kept;
  }

  Error failure(const char* fallback) {
    if (raw->conn == nullptr || PQstatus(raw->conn) == CONNECTION_BAD) {
      raw->broken = true;
      return Error::connection_lost(lost_reason(*raw));
    }
    return Error::connection_lost(fallback);
  }

  tl::expected<Rows, Error> finish(PGresult* r) {
    if (r == nullptr) {
      raw->broken = true;
      return tl::unexpected(failure("no result"));
    }
    Rows rows(r);
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      return rows;
    }
    if (PQstatus(raw->conn) == CONNECTION_BAD) {
      raw->broken = true;
      // The error the server ended the statement with says why it ended the session.
      if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
          code != nullptr && raw->ended_by.empty()) {
        raw->ended_by = code;
      }
      return tl::unexpected(Error::connection_lost(lost_reason(*raw)));
    }
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      return tl::unexpected(Error::server(code != nullptr ? code : "",
                                          primary != nullptr ? primary : "unknown error"));
    }
    // COPY and other modes are never started by this pool; a connection in one is unusable.
    raw->broken = true;
    return tl::unexpected(
        Error::decode(std::string("unexpected result status ") + PQresStatus(status)));
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

static_assert(std::is_same_v<Oid, std::uint32_t>, "parameter types are passed as they are");

// Errors of a prepared statement that the server raises before running it: the statement is gone
// (DEALLOCATE, DISCARD), or the tables it reads changed the shape of its result.
bool prepared_statement_outdated(const Error& e) {
  return e.kind() == Error::Kind::server &&
         (e.sqlstate() == "26000" ||
          (e.sqlstate() == "0A000" &&
           e.detail().find("cached plan must not change result type") != std::string::npos));
}

// The parameters as libpq takes them: binary, NULL as a null pointer.
struct BoundParams {
  explicit BoundParams(const Params& params)
      : n(static_cast<int>(params.size())),
        values(params.size()),
        lengths(params.size()),
        formats(params.size(), 1) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      values[i] = params.nulls()[i] ? nullptr : params.values()[i].data();
      lengths[i] = static_cast<int>(params.values()[i].size());
    }
  }
  int n;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

tl::expected<Rows, Error> Connection::query(const char* sql, const Params& params) {
  const BoundParams b(params);
  PGconn* c = impl_->raw->conn;
  return impl_->exec(
      [&] {
        return PQexecParams(c, sql, b.n, params.types().data(), b.values.data(), b.lengths.data(),
                            b.formats.data(), 1);
      },
      [&] {
        return PQsendQueryParams(c, sql, b.n, params.types().data(), b.values.data(),
                                 b.lengths.data(), b.formats.data(), 1);
      });
}

tl::expected<Rows, Error> Connection::query_prepared(const char* sql, const Params& params) {
  RawConn& raw = *impl_->raw;
  const BoundParams b(params);
  const bool own_transaction = PQtransactionStatus(raw.conn) == PQTRANS_IDLE;
  if (own_transaction && !impl_->drop_stale()) return tl::unexpected(impl_->failure("no result"));
  // Set outside a transaction block only, so that no rollback takes it back; until then a
  // statement runs as `query` does (an unnamed statement is always planned per call).
  auto set_planner = [&]() -> tl::expected<void, Error> {
    if (raw.planner_set) return {};
    static constexpr const char* settings =
        "SET plan_cache_mode = auto; SET random_page_cost = 1.1";
    auto set = impl_->exec([&] { return PQexec(raw.conn, settings); },
                           [&] { return PQsendQuery(raw.conn, settings); });
    if (!set) return tl::unexpected(set.error());
    raw.planner_set = true;
    raw.plans_since = Clock::now();
    return {};
  };
  if (!raw.planner_set && !own_transaction) return query(sql, params);
  if (auto set = set_planner(); !set) return tl::unexpected(set.error());
  const Clock::time_point now = Clock::now();
  if (own_transaction && now - raw.plans_since >= impl_->state->options.plan_lifetime) {
    // The session's plans are as old as allowed: every statement is planned afresh on its next
    // call, for the tables as they are now.
    if (auto dropped = impl_->exec([&] { return PQexec(raw.conn, "DISCARD PLANS"); },
                                   [&] { return PQsendQuery(raw.conn, "DISCARD PLANS"); });
        !dropped) {
      return tl::unexpected(dropped.error());
    }
    raw.plans_since = now;
  }
  const std::string_view text(sql);
  const std::vector<std::uint32_t>& types = params.types();
  auto find = [&]() -> const PreparedStatement* {
    auto same_text = raw.prepared.find(text);
    if (same_text == raw.prepared.end()) return nullptr;
    for (const PreparedStatement& p : same_text->second) {
      if (p.types == types) return &p;
    }
    return nullptr;
  };
  auto forget = [&](const PreparedStatement* p) {
    auto same_text = raw.prepared.find(text);
    auto& list = same_text->second;
    list.erase(list.begin() + (p - list.data()));
    if (list.empty()) raw.prepared.erase(same_text);
    --raw.prepared_count;
  };
  const PreparedStatement* found = find();
  if (found == nullptr && raw.prepared_count >= max_prepared_statements) {
    // A full cache leaves statements it has not seen to the unnamed statement.
    return query(sql, params);
  }
  // A statement is prepared on its first use on this connection. One that turns out outdated is
  // prepared again and, when it ran in a transaction of its own (so nothing of it took effect),
  // run once more.
  for (int attempt = 0;; ++attempt) {
    if (found == nullptr) {
      std::string name = "trelvon_" + std::to_string(++raw.prepared_counter);
      auto prepared = impl_->exec(
          [&] { return PQprepare(raw.conn, name.c_str(), sql, b.n, types.data()); },
          [&] { return PQsendPrepare(raw.conn, name.c_str(), sql, b.n, types.data()); });
      if (!prepared) return tl::unexpected(prepared.error());
      auto& list = raw.prepared.try_emplace(std::string(text)).first->second;
      list.push_back(PreparedStatement{types, std::move(name)});
      ++raw.prepared_count;
      found = &list.back();
    }
    auto rows = impl_->exec(
        [&] {
          return PQexecPrepared(raw.conn, found->name.c_str(), b.n, b.values.data(),
                                b.lengths.data(), b.formats.data(), 1);
        },
        [&] {
          return PQsendQueryPrepared(raw.conn, found->name.c_str(), b.n, b.values.data(),
                                     b.lengths.data(), b.formats.data(), 1);
        });
    if (rows || !prepared_statement_outdated(rows.error())) return rows;
    // A statement the server no longer knows needs no DEALLOCATE; the session may have been
    // reset (DISCARD ALL), settings included.
    if (rows.error().sqlstate() != "26000") {
      raw.stale.push_back(found->name);
    } else {
      raw.planner_set = false;
    }
    forget(found);
    found = nullptr;
    if (!own_transaction || attempt > 0 || !impl_->drop_stale()) return rows;
    if (auto set = set_planner(); !set) return tl::unexpected(set.error());
  }
}

void Connection::give_up_when(std::function<bool()> when) {
  impl_->give_up = std::move(when);
}

void Connection::wait_for_locks_until(std::chrono::steady_clock::time_point until) {
  impl_->lock_until = until;
}

void Connection::cancel_when(std::function<bool()> when) {
  impl_->interrupt = std::move(when);
}

struct Canceller::Impl {
  PGcancel* cancel = nullptr;
  ~Impl() {
    if (cancel != nullptr) PQfreeCancel(cancel);
  }
};

bool Canceller::cancel() const {
  if (!impl_ || impl_->cancel == nullptr) return false;
  std::array<char, 256> error{};
  return PQcancel(impl_->cancel, error.data(), static_cast<int>(error.size())) == 1;
}

Canceller Connection::canceller() const {
  Canceller c;
  c.impl_ = std::make_shared<Canceller::Impl>();
  c.impl_->cancel = PQgetCancel(impl_->raw->conn);
  return c;
}

tl::expected<void, Error> Connection::execute_script(const char* sql) {
  PGconn* c = impl_->raw->conn;
  return impl_->exec([&] { return PQexec(c, sql); }, [&] { return PQsendQuery(c, sql); })
      .map([](Rows&&) {});
}

tl::expected<std::string, Error> Connection::quote_identifier(std::string_view name) {
  char* quoted = PQescapeIdentifier(impl_->raw->conn, name.data(), name.size());
  if (quoted == nullptr) {
    return tl::unexpected(Error::encode("the identifier cannot be quoted"));
  }
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

tl::expected<Pool, Error> Pool::connect(const secret_string::SecretString& url,
                                        PoolOptions options) {
  // Each time limit is counted on the steady clock from the moment it starts: one longer than
  // `longest_time_limit` waits that long, so that no instant computed from it overflows.
  for (std::chrono::milliseconds* limit :
       {&options.acquire_timeout, &options.idle_timeout, &options.max_lifetime,
        &options.plan_lifetime, &options.dead_peer_timeout, &options.lock_timeout,
        &options.statement_timeout, &options.cancel_timeout}) {
    *limit = std::min(*limit, longest_time_limit);
  }
  // A string libpq cannot read is refused before any connection.
  if (auto address = database_address(url.expose_secret()); !address) {
    return tl::unexpected(std::move(address).error());
  }
  if (options.max_connections == 0) options.max_connections = 1;
  // For this first connection only: not kept with the pool.
  const std::function<bool()> give_up = std::move(options.give_up_connecting);
  options.give_up_connecting = nullptr;
  auto state = std::make_shared<State>();
  state->url = url;
  state->options = options;
  auto first = state->open_connection(give_up);
  if (!first) return tl::unexpected(first.error());
  (*first)->idle_since = Clock::now();
  state->idle.push_back(std::move(*first));
  state->open = 1;
  return Pool(std::move(state));
}

tl::expected<Connection, Error> Pool::acquire() const {
  return acquire(false);
}

tl::expected<Connection, Error> Pool::acquire_fresh() const {
  return acquire(true);
}

tl::expected<Connection, Error> Pool::acquire(bool fresh) const {
  State& s = *state_;
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  std::vector<std::unique_ptr<RawConn>> to_close;
  std::unique_ptr<RawConn> raw;
  bool own_slot = false;  // a slot is counted for us; open a connection into it
  {
    std::unique_lock lock(s.mutex);
    if (s.closed) return tl::unexpected(Error::pool_closed());
    s.prune_locked(Clock::now(), to_close);
    if (s.waiters.empty() && !s.idle.empty()) {
      raw = std::move(s.idle.back());
      s.idle.pop_back();
    } else if (s.waiters.empty() && s.open < s.options.max_connections) {
      ++s.open;
      own_slot = true;
    } else {
      Waiter w;
      s.waiters.push_back(&w);
      bool woken =
          w.cv.wait_until(lock, deadline, [&] { return w.handed || w.permit || w.closed; });
      if (!woken) {
        s.waiters.remove(&w);
        return tl::unexpected(Error::pool_timed_out());
      }
      if (w.closed) return tl::unexpected(Error::pool_closed());
      raw = std::move(w.handed);
      own_slot = w.permit;
    }
  }
  // A fresh connection takes the slot of the one it would have been given, which is closed.
  if (raw && fresh) to_close.push_back(std::move(raw));
  to_close.clear();

  if (raw && s.options.test_before_acquire && !s.check(*raw)) {
    logger.debug("discarding a connection that failed its check");
    raw.reset();
    own_slot = true;  // its slot is ours: replace it
  }
  if (!raw) {
    auto fresh = s.open_connection();
    if (!fresh) {
      std::lock_guard lock(s.mutex);
      s.release_slot_locked();
      return tl::unexpected(fresh.error());
    }
    raw = std::move(*fresh);
  }
  (void)own_slot;
  auto impl = std::make_unique<Connection::Impl>();
  impl->state = state_;
  impl->raw = std::move(raw);
  return Connection(std::move(impl));
}

std::uint32_t Pool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::uint32_t Pool::idle() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint32_t>(state_->idle.size());
}

std::uint32_t Pool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint32_t>(state_->waiters.size());
}

const PoolOptions& Pool::options() const {
  return state_->options;
}

void Pool::close() const {
  std::deque<std::unique_ptr<RawConn>> to_close;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    to_close.swap(state_->idle);
    state_->open -= static_cast<std::uint32_t>(to_close.size());
    for (Waiter* w : state_->waiters) {
      w->closed = true;
      w->cv.notify_one();
    }
    state_->waiters.clear();
  }
}

}  // namespace trelvon::postgres_pool
