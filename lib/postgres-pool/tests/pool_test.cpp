#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::postgres_pool {
namespace {

using secret_string::SecretString;
using namespace std::chrono_literals;

class PoolTest : public pg_test_support::PgTest {
 protected:
  Pool open(PoolOptions options = {}) {
    auto pool = Pool::connect(SecretString::from_str(db_url()), options);
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return std::move(*pool);
  }
};

TEST_F(PoolTest, BinaryRoundTripOfScalarsAndArrays) {
  Pool pool = open();
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  Uuid::Bytes raw{};
  raw[0] = 0x01;
  raw[15] = 0xff;
  const Uuid u(raw);
  std::vector<std::uint8_t> blob{0, 1, 2, 255};
  Params p;
  p.add_uuid(u).add_int8(-42).add_bool(true).add_text("héllo").add_bytea(blob).add_timestamptz(
      UtcMicros{1'700'000'000'123'456});
  p.add_null(oid::uuid).add_float8(-0.1);
  auto rows = conn->query(
      "SELECT $1::uuid AS u, $2::bigint AS i, $3::boolean AS b, $4::text AS t, $5::bytea AS y, "
      "$6::timestamptz AS ts, $7::uuid AS nu, $8::float8 AS f, $8::float8 = -0.1 AS f_exact, "
      "to_char($6::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') AS ts_text",
      p);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*rows->uuid(0, *rows->column("u", oid::uuid)), u);
  EXPECT_EQ(*rows->int8(0, *rows->column("i", oid::int8)), -42);
  EXPECT_EQ(*rows->boolean(0, *rows->column("b", oid::boolean)), true);
  EXPECT_EQ(*rows->text(0, *rows->column("t", oid::text)), "héllo");
  EXPECT_EQ(*rows->bytea(0, *rows->column("y", oid::bytea)), blob);
  EXPECT_EQ(rows->timestamptz(0, *rows->column("ts", oid::timestamptz))->micros,
            1'700'000'000'123'456);
  EXPECT_EQ(*rows->text(0, *rows->column("ts_text", oid::text)), "2023-11-14 22:13:20.123456");
  EXPECT_EQ(*rows->opt_uuid(0, *rows->column("nu", oid::uuid)), std::nullopt);
  EXPECT_EQ(*rows->float8(0, *rows->column("f", oid::float8)), -0.1);
  EXPECT_TRUE(*rows->boolean(0, *rows->column("f_exact", oid::boolean)));
  auto null_read = rows->uuid(0, *rows->column("nu", oid::uuid));
  ASSERT_FALSE(null_read.has_value());
  EXPECT_EQ(null_read.error().message(), "decoding the result: column nu is NULL in row 0");

  auto missing = rows->column("nope", oid::uuid);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "decoding the result: no column nope");
  auto wrong = rows->column("i", oid::uuid);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::decode);

  // Parallel arrays, with NULL elements and empty arrays.
  std::vector<Uuid> ids{u, Uuid{}};
  std::vector<std::int64_t> nums{7, INT64_MIN};
  std::vector<std::optional<std::span<const std::uint8_t>>> blobs{std::span(blob), std::nullopt};
  std::vector<std::string> texts{"a", ""};
  std::vector<UtcMicros> times{UtcMicros{0}, UtcMicros{-1}};
  std::vector<bool> flags{true, false};
  Params arrays;
  arrays.add_uuid_array(ids).add_int8_array(nums).add_bytea_array(blobs).add_text_array(texts);
  arrays.add_timestamptz_array(times).add_bool_array(flags);
  auto unnested = conn->query(
      "SELECT * FROM UNNEST($1::uuid[], $2::bigint[], $3::bytea[], $4::text[], "
      "$5::timestamptz[], $6::boolean[]) WITH ORDINALITY AS t(u, n, y, s, ts, f, pos) "
      "ORDER BY pos",
      arrays);
  ASSERT_TRUE(unnested.has_value()) << unnested.error().message();
  ASSERT_EQ(unnested->size(), 2u);
  auto n = *unnested->column("n", oid::int8);
  auto y = *unnested->column("y", oid::bytea);
  auto ts = *unnested->column("ts", oid::timestamptz);
  EXPECT_EQ(*unnested->int8(1, n), INT64_MIN);
  EXPECT_EQ(*unnested->opt_bytea(1, y), std::nullopt);
  EXPECT_EQ(unnested->timestamptz(1, ts)->micros, -1);
  EXPECT_EQ(*unnested->boolean(0, *unnested->column("f", oid::boolean)), true);

  std::vector<std::int64_t> empty;
  Params e;
  e.add_int8_array(empty);
  auto none = conn->query("SELECT * FROM UNNEST($1::bigint[]) AS t(x)", e);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->size(), 0u);

  auto quoted = conn->quote_identifier("obs\"ervability");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted, "\"obs\"\"ervability\"");
}

TEST_F(PoolTest, NullableTextTimesAndJsonb) {
  Pool pool = open();
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  auto rows = conn->query(
      "SELECT * FROM (VALUES ('a'::text, '1970-01-01T00:00:01Z'::timestamptz, "
      "'{\"b\": [1, \"\u00e9\"], \"a\": null}'::jsonb), (NULL, NULL, NULL)) AS t(s, ts, j)");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto s = *rows->column("s", oid::text);
  auto ts = *rows->column("ts", oid::timestamptz);
  auto j = *rows->column("j", oid::jsonb);
  EXPECT_EQ(*rows->opt_text(0, s), std::optional<std::string>("a"));
  EXPECT_EQ(*rows->opt_text(1, s), std::nullopt);
  EXPECT_EQ(*rows->opt_timestamptz(0, ts), std::optional<UtcMicros>(UtcMicros{1'000'000}));
  EXPECT_EQ(*rows->opt_timestamptz(1, ts), std::nullopt);
  // jsonb normalises: keys sorted by length then bytes, one blank after ':' and ','.
  EXPECT_EQ(*rows->jsonb(0, j), "{\"a\": null, \"b\": [1, \"\u00e9\"]}");
  auto null_json = rows->jsonb(1, j);
  ASSERT_FALSE(null_json.has_value());
  EXPECT_EQ(null_json.error().message(), "decoding the result: column j is NULL in row 1");
  auto missing_row = rows->opt_text(2, s);
  ASSERT_FALSE(missing_row.has_value());
  EXPECT_EQ(missing_row.error().message(), "decoding the result: no row 2");
}

TEST_F(PoolTest, ReadsDoublesBigintArraysAndNullableInstants) {
  Pool pool = open();
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  Params p;
  p.add_float8(-0.125).add_float8(1e300);
  auto rows = conn->query(
      "SELECT $1::float8 AS d, $2 * 1 AS big, NULL::timestamptz AS nt, "
      "'1970-01-01T00:00:01Z'::timestamptz AS t, ARRAY[3, -1, 9223372036854775807]::bigint[] AS "
      "a, '{}'::bigint[] AS empty, ARRAY[1, NULL]::bigint[] AS holed, "
      "ARRAY[[1, 2], [3, 4]]::bigint[] AS square",
      p);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows->float8(0, *rows->column("d", oid::float8)), -0.125);
  EXPECT_EQ(*rows->float8(0, *rows->column("big", oid::float8)), 1e300);
  EXPECT_EQ(*rows->opt_timestamptz(0, *rows->column("nt", oid::timestamptz)), std::nullopt);
  EXPECT_EQ(rows->opt_timestamptz(0, *rows->column("t", oid::timestamptz))->value().micros,
            1'000'000);
  EXPECT_EQ(*rows->int8_array(0, *rows->column("a", oid::int8_array)),
            (std::vector<std::int64_t>{3, -1, INT64_MAX}));
  EXPECT_TRUE(rows->int8_array(0, *rows->column("empty", oid::int8_array))->empty());
  EXPECT_EQ(rows->int8_array(0, *rows->column("holed", oid::int8_array)).error().message(),
            "decoding the result: column holed holds a NULL element in row 0");
  EXPECT_EQ(rows->int8_array(0, *rows->column("square", oid::int8_array)).error().message(),
            "decoding the result: column square holds a malformed array");
}

TEST_F(PoolTest, ServerErrorsCarrySqlstateAndTheConnectionStaysUsable) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  {
    auto conn = pool.acquire();
    auto r = conn->query("SELECT 1/0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::server);
    EXPECT_EQ(r.error().sqlstate(), "22012");
    EXPECT_EQ(r.error().message(), "server error 22012: division by zero");
  }
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->query("SELECT 1").has_value());
}

TEST_F(PoolTest, ConnectErrorsNeverShowTheUrl) {
  std::string admin = pg_test_support::TestDatabase::admin_url();
  std::string base = admin.substr(0, admin.rfind('/'));
  const std::string port = base.substr(base.rfind(':') + 1);
  const std::string at = "cannot connect to the database at host 127.0.0.1, port " + port;
  struct Case {
    std::string name;
    std::string url;
    Error::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"missing database", base + "/no_such_database_x7", Error::Kind::connect,
       at + ", database no_such_database_x7: the database does not exist"},
      {"unknown user", "postgresql://nobody_user_x7:hunter22@127.0.0.1:" + port + "/postgres",
       Error::Kind::connect, at + ", database postgres: authentication failed"},
      {"refused port", "postgresql://trelvon:hunter22@127.0.0.1:1/postgres", Error::Kind::connect,
       "cannot connect to the database at host 127.0.0.1, port 1, database postgres: connection "
       "refused"},
      {"malformed", "postgresql://trelvon:hunter22@127.0.0.1:notaport?bad=x7/db",
       Error::Kind::invalid_url, "invalid database url: an unknown query parameter"},
      {"an unencoded @ in the password",
       "postgresql://trelvon:hunter22@retPw7x@127.0.0.1:" + port + "/postgres",
       Error::Kind::connect,
       "cannot connect to the database named by the database URL (its address is not shown, as it "
       "cannot be told from the password: percent-encode any '@', '/' or ',' in the password): "
       "host name not resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::connect(SecretString::from_str(c.url));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), c.kind);
    EXPECT_EQ(pool.error().message(), c.message);
    // The user and the password never; the database only as the address shows it.
    const std::string text = pool.error().message() + pool.error().debug();
    for (std::string_view secret : {"nobody_user_x7", "hunter22", "retPw"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(PoolTest, AcquireTimesOutAndServesWaitersInArrivalOrder) {
  Pool pool = open(PoolOptions{.max_connections = 1, .acquire_timeout = 200ms});
  auto held = pool.acquire();
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  auto timed_out = pool.acquire();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "timed out waiting for a database connection");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  Pool fifo = open(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  auto first = fifo.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Start each waiter only once the previous one is queued, so arrival order is known.
    threads.emplace_back([&, i] {
      auto c = fifo.acquire();
      std::lock_guard lock(m);
      order.push_back(c.has_value() ? i : -1);
    });
    while (fifo.waiting() <= static_cast<std::uint32_t>(i)) std::this_thread::yield();
  }
  { auto released = std::move(*first); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(fifo.size(), 1u);
}

std::int64_t backend_pid(Connection& conn) {
  auto rows = conn.query("SELECT pg_backend_pid()::bigint AS pid");
  return rows.value().int8(0, rows->column("pid", oid::int8).value()).value();
}

TEST_F(PoolTest, BrokenConnectionIsReportedAndReplaced) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  {
    auto conn = pool.acquire();
    auto killed = conn->query("SELECT pg_terminate_backend(pg_backend_pid())");
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().kind(), Error::Kind::connection_lost);
    // An operator's end, told apart from a broken connection.
    EXPECT_EQ(killed.error().detail(), operator_ended_session);
    EXPECT_EQ(killed.error().outage(), Error::Outage::lost);
  }
  EXPECT_EQ(pool.size(), 0u);  // not put back

  // An idle connection killed from outside fails its check once the server has closed it, and
  // is replaced. The server ends the session before it closes the socket: a check in between
  // cannot see the end yet, and the statement on that connection then fails as lost, once.
  std::int64_t victim = 0;
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    victim = backend_pid(*conn);
  }
  auto other = open();
  Params p;
  p.add_int8(victim);
  auto terminated =
      other.acquire()->query("SELECT pg_terminate_backend($1::int, 30000) AS done", p);
  ASSERT_TRUE(terminated.has_value()) << terminated.error().message();
  ASSERT_TRUE(*terminated->boolean(0, *terminated->column("done", oid::boolean)))
      << "the session did not end";
  int lost = 0;
  for (;;) {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto rows = conn->query("SELECT pg_backend_pid()::bigint AS pid");
    if (!rows) {
      EXPECT_EQ(rows.error().kind(), Error::Kind::connection_lost);
      EXPECT_EQ(rows.error().detail(), operator_ended_session);
      ASSERT_EQ(++lost, 1) << "the killed connection was handed out again";
      continue;
    }
    EXPECT_NE(*rows->int8(0, *rows->column("pid", oid::int8)), victim);
    break;
  }
}

// The keepalive timer the kernel runs on a connection's socket right after a statement: when
// it next probes the peer, from /proc/net/tcp (IPv4 only), or nothing when the established
// socket is not found or runs another timer.
std::optional<std::chrono::milliseconds> keepalive_timer(Connection& conn) {
  auto rows = conn.query(
      "SELECT client_port::bigint AS port, inet_server_port()::bigint AS server_port "
      "FROM pg_stat_activity WHERE pid = pg_backend_pid()");
  if (!rows) return std::nullopt;
  const std::int64_t port = *rows->int8(0, *rows->column("port", oid::int8));
  const std::int64_t server_port = *rows->int8(0, *rows->column("server_port", oid::int8));
  // A local port names a socket only together with its peer: connections to other servers may
  // use the same one.
  auto port_of = [](const std::string& address) -> std::int64_t {
    const auto colon = address.find(':');
    return colon == std::string::npos ? -1 : std::stol(address.substr(colon + 1), nullptr, 16);
  };
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const long ticks = sysconf(_SC_CLK_TCK);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (port_of(local) != port || port_of(remote) != server_port || state != "01") continue;
    // "tr:when": timer kind (2: keepalive) and the ticks until it fires, both in hex.
    const auto split = timer.find(':');
    if (timer.substr(0, split) != "02") return std::nullopt;
    const long when = std::stol(timer.substr(split + 1), nullptr, 16);
    return std::chrono::milliseconds(when * 1000 / ticks);
  }
  return std::nullopt;
}

// A dead-peer timeout makes the kernel probe a silent connection after half of it, so that a
// statement on a connection whose server vanished fails within it (the pool then replaces the
// connection); without it the system's keepalive leaves such a statement waiting for hours.
TEST_F(PoolTest, ADeadPeerTimeoutProbesASilentConnectionWithinIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds first_probe_after;  // at most
  };
  const Case cases[] = {
      {"4 s", 4000ms, 2000ms},
      {"2.5 s: whole seconds, at least two", 2500ms, 1000ms},
      {"14 s", 14'000ms, 7000ms},
      // Linux takes a keepalive idle time of at most 32,767 s: longer ones probe after it.
      {"a day", 86'400'000ms, 32'767s},
      {"the longest", std::chrono::milliseconds::max(), 32'767s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = open(PoolOptions{.max_connections = 1, .dead_peer_timeout = c.timeout});
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const auto timer = keepalive_timer(*conn);
    ASSERT_TRUE(timer.has_value()) << "no keepalive timer on the connection's socket";
    EXPECT_LE(*timer, c.first_probe_after);
  }
  // The system's keepalive probes only after far longer.
  Pool pool = open(PoolOptions{.max_connections = 1});
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  const auto timer = keepalive_timer(*conn);
  if (timer) {
    EXPECT_GT(*timer, 60s);
  }
}

// Every time limit at its largest: the pool opens, its connections take statements, and a
// statement waits as long as the limit allows (longer than the server or the system takes is
// taken as the longest they take).
TEST_F(PoolTest, EveryTimeLimitAtItsLargestStillConnects) {
  using Options = PoolOptions;
  constexpr auto longest = std::chrono::milliseconds::max();
  struct Case {
    const char* name;
    Options options;
  };
  const Case cases[] = {
      {"dead peer", Options{.max_connections = 1, .dead_peer_timeout = longest}},
      {"lock timeout", Options{.max_connections = 1, .lock_timeout = longest}},
      {"statement and cancel timeouts",
       Options{.max_connections = 1, .statement_timeout = longest, .cancel_timeout = longest}},
      {"every one", Options{.max_connections = 1,
                            .acquire_timeout = longest,
                            .idle_timeout = longest,
                            .max_lifetime = longest,
                            .plan_lifetime = longest,
                            .dead_peer_timeout = longest,
                            .lock_timeout = longest,
                            .statement_timeout = longest,
                            .cancel_timeout = longest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::connect(SecretString::from_str(db_url()), c.options);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto rows = conn->query_prepared("SELECT 1");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
  }
}

// A lock timeout bounds each statement's wait for a lock held elsewhere, on every connection
// of the pool (also those opened later): the statement fails with 55P03 and the connection
// stays usable. Without one the same statement waits until the lock goes.
TEST_F(PoolTest, ALockTimeoutEndsAWaitBehindATableLockOnEveryConnection) {
  Pool other = open(PoolOptions{.max_connections = 1});
  auto holder = other.acquire();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_script("CREATE TABLE locked_here (v int)").has_value());
  ASSERT_TRUE(
      holder->execute_script("BEGIN; LOCK TABLE locked_here IN ACCESS EXCLUSIVE MODE").has_value());
  Pool pool = open(PoolOptions{.max_connections = 2, .lock_timeout = 200ms});
  auto first = pool.acquire();
  auto second = pool.acquire();  // opened after the first statement's connection
  ASSERT_TRUE(first.has_value() && second.has_value());
  for (Connection* conn : {&*first, &*second}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = conn->query_prepared("INSERT INTO locked_here VALUES (1)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::server);
    EXPECT_EQ(r.error().sqlstate(), "55P03");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);  // did not give up early
    auto after = conn->query("SELECT 1");
    EXPECT_TRUE(after.has_value()) << after.error().message();
  }
  // Without the setting the wait outlasts it: the lock goes after 1 s, and the insert then
  // lands.
  Pool unbounded = open(PoolOptions{.max_connections = 1});
  std::thread unlock([&] {
    std::this_thread::sleep_for(1s);
    (void)holder->execute_script("ROLLBACK");
  });
  auto conn = unbounded.acquire();
  ASSERT_TRUE(conn.has_value());
  auto waited = conn->query_prepared("INSERT INTO locked_here VALUES (1)");
  unlock.join();
  EXPECT_TRUE(waited.has_value()) << waited.error().message();
}

// Stops a server process (SIGSTOP: its host's kernel still acknowledges the connection, as for
// a hung process) until destroyed.
class StoppedBackend {
 public:
  explicit StoppedBackend(std::int64_t pid) : pid_(static_cast<pid_t>(pid)) {
    stopped_ = ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedBackend() { resume(); }
  StoppedBackend(const StoppedBackend&) = delete;
  StoppedBackend& operator=(const StoppedBackend&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) (void)::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// A statement time limit bounds the wait for every kind of statement. A server that answers
// the cancel has cancelled the statement (57014, nothing written, the connection usable); a
// server process that answers nothing (stopped) costs the connection, which the pool then
// replaces. Without the limit the stopped server's statement waits until it is resumed.
TEST_F(PoolTest, AStatementTimeLimitEndsASlowStatementAndAHungServer) {
  const PoolOptions bounded{.max_connections = 1,
                            .dead_peer_timeout = 30s,
                            .statement_timeout = 300ms,
                            .cancel_timeout = 300ms};
  struct Case {
    const char* name;
    std::function<tl::expected<void, Error>(Connection&)> statement;
  };
  const std::vector<Case> cases{
      {"query", [](Connection& c) { return c.query("SELECT pg_sleep(30)").map([](Rows&&) {}); }},
      {"query_prepared",
       [](Connection& c) { return c.query_prepared("SELECT pg_sleep(30)").map([](Rows&&) {}); }},
      {"execute_script", [](Connection& c) { return c.execute_script("SELECT pg_sleep(30)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = open(bounded);
    {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      const std::int64_t pid = backend_pid(*conn);
      const auto started = std::chrono::steady_clock::now();
      auto slow = c.statement(*conn);
      ASSERT_FALSE(slow.has_value());
      EXPECT_EQ(slow.error().kind(), Error::Kind::server) << slow.error().message();
      EXPECT_EQ(slow.error().sqlstate(), "57014");
      // Cancelled at the limit: a writer tells it from its caller's own cancel.
      EXPECT_TRUE(slow.error().outlived_statement_limit()) << slow.error().debug();
      EXPECT_EQ(slow.error().outage(), Error::Outage::gave_up);
      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // did not give up early
      // Cancelled, not lost: the same session goes on.
      auto after = conn->query("SELECT 1");
      EXPECT_TRUE(after.has_value()) << after.error().message();
      EXPECT_EQ(backend_pid(*conn), pid);
    }
    std::int64_t hung_pid = 0;
    {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      hung_pid = backend_pid(*conn);
      StoppedBackend stopped(hung_pid);
      ASSERT_TRUE(stopped.stopped());
      const auto started = std::chrono::steady_clock::now();
      auto hung = c.statement(*conn);
      ASSERT_FALSE(hung.has_value());
      EXPECT_EQ(hung.error().kind(), Error::Kind::connection_lost) << hung.error().message();
      EXPECT_EQ(hung.error().message(),
                "database connection lost: the server answered neither the statement within "
                "300 ms nor its cancel within 300 ms");
      // The server took the cancel: the pool gave the statement up, nothing broke the connection.
      EXPECT_TRUE(hung.error().outlived_statement_limit()) << hung.error().debug();
      EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    }
    // The lost connection was given up: the next one is a new session.
    auto next = pool.acquire();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_NE(backend_pid(*next), hung_pid);
  }
  // Without the limit the hung server's statement waits until the process goes on.
  Pool unbounded = open(PoolOptions{.max_connections = 1});
  auto conn = unbounded.acquire();
  ASSERT_TRUE(conn.has_value());
  StoppedBackend stopped(backend_pid(*conn));
  ASSERT_TRUE(stopped.stopped());
  std::thread resume([&] {
    std::this_thread::sleep_for(1s);
    stopped.resume();
  });
  auto waited = conn->query("SELECT 1");
  resume.join();
  EXPECT_TRUE(waited.has_value()) << waited.error().message();
}

// A connection the server ends while its statement runs (a killed server process; a restart
// ends every one the same way) is lost, and no statement that outlived its limit, whether the
// end comes inside the limit or while the cancel is awaited.
TEST_F(PoolTest, AConnectionTheServerEndsIsNoStatementThatOutlivedItsLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds statement_timeout;
    const char* waits_in;  // the `state` of the session at which it is ended
  };
  const Case cases[] = {
      {"inside the limit", 20s, "active"},
      // Stopped, the server process sleeps through the limit and its cancel, and is ended while
      // the cancel is awaited: the server answers with the end of the session.
      {"after the cancel", 300ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = open(PoolOptions{.max_connections = 1,
                                 .dead_peer_timeout = 30s,
                                 .statement_timeout = c.statement_timeout,
                                 .cancel_timeout = 10s});
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const std::int64_t pid = backend_pid(*conn);
    Pool other = open();
    std::thread killer([&] {
      auto watcher = other.acquire();
      ASSERT_TRUE(watcher.has_value());
      Params p;
      p.add_int8(pid);
      if (*c.waits_in != '\0') {
        // Until the statement runs.
        for (;;) {
          auto rows = watcher->query(
              "SELECT count(*)::bigint AS n FROM pg_stat_activity "
              "WHERE pid = $1::int AND state = 'active' AND query LIKE '%pg_sleep%'",
              p);
          ASSERT_TRUE(rows.has_value()) << rows.error().message();
          if (*rows->int8(0, *rows->column("n", oid::int8)) == 1) break;
          std::this_thread::sleep_for(10ms);
        }
      } else {
        // Until the limit has passed and the cancel is sent.
        std::this_thread::sleep_for(c.statement_timeout + 500ms);
      }
      ASSERT_TRUE(watcher->query("SELECT pg_terminate_backend($1::int)", p).has_value());
    });
    std::optional<StoppedBackend> stopped;
    if (*c.waits_in == '\0') {
      stopped.emplace(pid);
      ASSERT_TRUE(stopped->stopped());
    }
    std::thread resume([&] {
      // A stopped process ends once it runs again: it takes SIGTERM only then.
      if (!stopped) return;
      std::this_thread::sleep_for(c.statement_timeout + 1s);
      stopped->resume();
    });
    auto killed = conn->query("SELECT pg_sleep(30)");
    killer.join();
    resume.join();
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().kind(), Error::Kind::connection_lost) << killed.error().message();
    EXPECT_FALSE(killed.error().outlived_statement_limit()) << killed.error().debug();
  }
}

// The check before a connection is handed out runs nothing on a live session: the session's
// last statement, as the server shows it, stays the caller's own.
TEST_F(PoolTest, LiveIdleConnectionIsCheckedWithoutARoundTrip) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  std::int64_t pid = 0;
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    pid = backend_pid(*conn);
    ASSERT_TRUE(conn->query("SELECT 'last statement'").has_value());
  }
  for (int i = 0; i < 3; ++i) {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
  }
  auto other = open();
  Params p;
  p.add_int8(pid);
  auto activity =
      other.acquire()->query("SELECT query FROM pg_stat_activity WHERE pid = $1::int", p);
  ASSERT_TRUE(activity.has_value()) << activity.error().message();
  ASSERT_EQ(activity->size(), 1u) << "the pooled session is gone";
  EXPECT_EQ(*activity->text(0, *activity->column("query", oid::text)), "SELECT 'last statement'");
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(backend_pid(*conn), pid);
}

TEST_F(PoolTest, IdleAndLifetimeLimitsRetireConnections) {
  struct Case {
    const char* name;
    PoolOptions options;
    bool replaced;
  };
  const Case cases[] = {
      {"young and busy", PoolOptions{.max_connections = 1}, false},
      {"idle too long", PoolOptions{.max_connections = 1, .idle_timeout = 50ms}, true},
      {"too old", PoolOptions{.max_connections = 1, .max_lifetime = 50ms}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = open(c.options);
    std::int64_t first = 0;
    {
      auto conn = pool.acquire();
      first = backend_pid(*conn);
    }
    std::this_thread::sleep_for(100ms);
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(backend_pid(*conn) != first, c.replaced);
    EXPECT_EQ(pool.size(), 1u);
  }
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterAcquires) {
  Pool pool = open(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  auto held = pool.acquire();
  std::optional<Error> waiter_error;
  std::thread waiter([&] {
    auto c = pool.acquire();
    if (!c) waiter_error = c.error();
  });
  std::this_thread::sleep_for(50ms);
  pool.close();
  waiter.join();
  ASSERT_TRUE(waiter_error.has_value());
  EXPECT_EQ(waiter_error->kind(), Error::Kind::pool_closed);
  EXPECT_EQ(pool.acquire().error().kind(), Error::Kind::pool_closed);
}

std::int64_t prepared_count(Connection& conn) {
  auto rows = conn.query("SELECT count(*)::bigint AS n FROM pg_prepared_statements");
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows ? *rows->int8(0, *rows->column("n", oid::int8)) : -1;
}

// Statements are prepared once per connection and kept with it; a statement whose table changed
// shape under it, or that the session dropped, is prepared again. Outside a transaction block
// the caller never sees that; inside one the statement fails as the server reports it (the
// transaction is aborted anyway) and the next use prepares it afresh.
TEST_F(PoolTest, PreparedStatementsFollowSchemaChangesAndDroppedStatements) {
  struct Case {
    const char* name;
    const char* change;  // run between two uses of the cached statement
    bool in_transaction;
    const char* error;  // of the second use, or empty
  };
  const Case cases[] = {
      {"a column added", "ALTER TABLE shapes ADD COLUMN extra text", false, ""},
      {"a column type changed", "ALTER TABLE shapes ALTER COLUMN b TYPE text", false, ""},
      {"the statements deallocated", "DEALLOCATE ALL", false, ""},
      {"the session discarded", "DISCARD ALL", false, ""},
      {"a column added, in a transaction", "ALTER TABLE shapes ADD COLUMN extra text", true,
       "server error 0A000: cached plan must not change result type"},
      {"the statements deallocated, in a transaction", "DEALLOCATE ALL", true,
       "server error 26000: prepared statement \"trelvon_1\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = open(PoolOptions{.max_connections = 1});
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ASSERT_TRUE(conn->execute_script("DROP TABLE IF EXISTS shapes; "
                                     "CREATE TABLE shapes (a bigint, b bigint); "
                                     "INSERT INTO shapes VALUES (1, 2)")
                    .has_value());
    const char* select = "SELECT * FROM shapes WHERE a = $1";
    Params p;
    p.add_int8(1);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conn->query_prepared(select, p).has_value());
    }
    ASSERT_TRUE(conn->execute_script(c.change).has_value());
    if (c.in_transaction) {
      ASSERT_TRUE(conn->execute_script("BEGIN").has_value());
    }
    auto second = conn->query_prepared(select, p);
    if (*c.error != '\0') {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message(), c.error);
      ASSERT_TRUE(conn->execute_script("ROLLBACK").has_value());
      second = conn->query_prepared(select, p);
    } else if (c.in_transaction) {
      ASSERT_TRUE(conn->execute_script("COMMIT").has_value());
    }
    ASSERT_TRUE(second.has_value()) << second.error().message();
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(*second->int8(0, *second->column("a", oid::int8)), 1);
    // The outdated statement is dropped on the server too: the session holds the live one.
    EXPECT_EQ(prepared_count(*conn), 1);
  }
}

// The scans of `table` by every session so far: {sequential, by index}. Each of `sessions`
// reports the counts it still holds before they are read (a session reports its counts only
// about once a second, and the view of those it has not reported empties when it does), so two
// readings around one session's calls differ by that session's scans.
std::pair<std::int64_t, std::int64_t> scans_of(const std::vector<Connection*>& sessions,
                                               const std::string& table) {
  for (Connection* session : sessions) {
    EXPECT_TRUE(session->query("SELECT pg_stat_force_next_flush()").has_value());
  }
  Params name;
  name.add_text(table);
  auto r = sessions.front()->query(
      "SELECT seq_scan, idx_scan FROM pg_stat_user_tables WHERE relname = $1", name);
  EXPECT_TRUE(r.has_value() && r->size() == 1u) << table;
  if (!r || r->size() != 1u) return {-1, -1};
  return {*r->int8(0, *r->column("seq_scan", oid::int8)),
          *r->int8(0, *r->column("idx_scan", oid::int8))};
}

// The generic plan the server settles on after five calls, made while the table was empty (as
// a vacuum left it), scans it whole, and a session whose plans are younger than `plan_lifetime`
// goes on doing so after the table has grown; one whose plans are older drops them before its
// next call, which then reads the keys through the index. A session reset under the pool's feet
// takes the settings with it; they are made again. The statement stays prepared throughout.
TEST_F(PoolTest, PreparedStatementsAreReplannedOnceTheirPlansAreOld) {
  Pool kept = open(PoolOptions{.max_connections = 1, .plan_lifetime = std::chrono::hours(1)});
  Pool renewed = open(PoolOptions{.max_connections = 1, .plan_lifetime = {}});
  auto old_plans = kept.acquire();
  ASSERT_TRUE(old_plans.has_value()) << old_plans.error().message();
  auto conn = renewed.acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(conn->execute_script("CREATE TABLE grows (k bigint PRIMARY KEY, v bigint) "
                                   "WITH (autovacuum_enabled = off)")
                  .has_value());
  ASSERT_TRUE(conn->execute_script("VACUUM grows").has_value());
  const char* join = "SELECT g.k, g.v FROM grows g JOIN UNNEST($1::bigint[]) AS b(k) ON b.k = g.k";
  std::vector<std::int64_t> keys;
  for (std::int64_t k = 1; k <= 200; ++k) keys.push_back(k * 500);
  Params batch;
  batch.add_int8_array(keys);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(old_plans->query_prepared(join, batch).has_value());
    ASSERT_TRUE(conn->query_prepared(join, batch).has_value());
  }
  ASSERT_TRUE(
      conn->execute_script("INSERT INTO grows SELECT g, g FROM generate_series(1, 100000) g")
          .has_value());
  const std::vector<Connection*> both{&*old_plans, &*conn};
  auto before = scans_of(both, "grows");
  ASSERT_TRUE(old_plans->query_prepared(join, batch).has_value());
  EXPECT_EQ(scans_of(both, "grows").first, before.first + 1) << "the old generic plan";

  auto check = [&](const char* what) {
    before = scans_of(both, "grows");
    for (int i = 0; i < 8; ++i) {
      auto r = conn->query_prepared(join, batch);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->size(), 200u);
    }
    const auto after = scans_of(both, "grows");
    EXPECT_EQ(after.first, before.first) << what;
    EXPECT_GT(after.second, before.second) << what;
  };
  check("planned afresh");
  ASSERT_TRUE(conn->execute_script("DISCARD ALL").has_value());
  check("after the reset");
  EXPECT_EQ(prepared_count(*conn), 1);
  auto price = conn->query("SELECT current_setting('random_page_cost') AS v");
  ASSERT_TRUE(price.has_value());
  EXPECT_EQ(*price->text(0, *price->column("v", oid::text)), "1.1");
}

// A batch of keys against a table that churned since its last vacuum (19 of every 20 rows
// deleted, still on its pages) is read through the primary key, not by scanning the table whole
// as the server's default price of a page read out of order plans it.
TEST_F(PoolTest, PreparedStatementsReadABatchOfKeysThroughTheIndex) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(
      conn->execute_script("CREATE TABLE churned (k bigint PRIMARY KEY, v bigint) "
                           "WITH (autovacuum_enabled = off); "
                           "INSERT INTO churned SELECT g, g FROM generate_series(1, 20000) g; "
                           "DELETE FROM churned WHERE k > 1000")
          .has_value());
  const char* join =
      "SELECT c.k, c.v FROM churned c JOIN UNNEST($1::bigint[]) AS b(k) ON b.k = c.k";
  std::vector<std::int64_t> keys;
  for (std::int64_t k = 1; k <= 200; ++k) keys.push_back(k * 5);
  Params batch;
  batch.add_int8_array(keys);
  // The first call sets the session up; the next ones are counted.
  ASSERT_TRUE(conn->query_prepared(join, batch).has_value());
  const auto before = scans_of({&*conn}, "churned");
  for (int i = 0; i < 8; ++i) {
    auto rows = conn->query_prepared(join, batch);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), 200u);
  }
  const auto after = scans_of({&*conn}, "churned");
  EXPECT_EQ(after.first, before.first);
  EXPECT_GT(after.second, before.second);
}

// The same text with other parameter types is another statement; a statement the server rejects
// is not kept; beyond the cache's bound statements still run, without being kept.
TEST_F(PoolTest, PreparedStatementsAreKeyedByTypesAndBounded) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Params number;
  number.add_int8(41);
  Params text;
  text.add_text("forty-one");
  const char* echo = "SELECT $1 AS v, pg_typeof($1)::text AS t";
  for (int i = 0; i < 2; ++i) {
    auto n = conn->query_prepared(echo, number);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n->text(0, *n->column("t", oid::text)), "bigint");
    EXPECT_EQ(*n->int8(0, *n->column("v", oid::int8)), 41);
    auto t = conn->query_prepared(echo, text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(*t->text(0, *t->column("v", oid::text)), "forty-one");
  }
  auto bad = conn->query_prepared("SELECT FROM nowhere_at_all");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "server error 42P01: relation \"nowhere_at_all\" does not exist");
  ASSERT_TRUE(conn->execute_script("CREATE TABLE nowhere_at_all ()").has_value());
  EXPECT_TRUE(conn->query_prepared("SELECT FROM nowhere_at_all").has_value());

  for (std::int64_t i = 0; i < 400; ++i) {
    const std::string sql = "SELECT " + std::to_string(i) + "::bigint + $1 AS v";
    Params p;
    p.add_int8(1);
    auto r = conn->query_prepared(sql.c_str(), p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(*r->int8(0, *r->column("v", oid::int8)), i + 1);
  }
  EXPECT_LE(prepared_count(*conn), 256);
}

// A connection that is replaced takes its statements with it: the new one prepares them anew.
TEST_F(PoolTest, ReplacedConnectionPreparesItsStatementsAgain) {
  Pool pool = open(PoolOptions{.max_connections = 1});
  const char* twice = "SELECT $1 * 2 AS v";
  Params p;
  p.add_int8(21);
  std::int64_t first_pid = 0;
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    first_pid = backend_pid(*conn);
    ASSERT_TRUE(conn->query_prepared(twice, p).has_value());
    ASSERT_FALSE(conn->query("SELECT pg_terminate_backend(pg_backend_pid())").has_value());
  }
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_NE(backend_pid(*conn), first_pid);
  auto r = conn->query_prepared(twice, p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r->int8(0, *r->column("v", oid::int8)), 42);
}

// Threads sharing one pool run the same statements with their own parameters; each connection's
// statements serve whichever thread holds it.
TEST_F(PoolTest, ConcurrentUsersShareConnectionsAndTheirStatements) {
  Pool pool = open(PoolOptions{.max_connections = 3});
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(
        conn->execute_script("CREATE TABLE tallies (k bigint PRIMARY KEY, n bigint)").has_value());
  }
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> users;
  for (int t = 0; t < threads; ++t) {
    users.emplace_back([&, t] {
      auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
      };
      for (int i = 0; i < rounds; ++i) {
        auto conn = pool.acquire();
        if (!conn) return fail(conn.error().message());
        Params p;
        p.add_int8(t).add_int8(i);
        auto r = conn->query_prepared(
            "INSERT INTO tallies VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET n = EXCLUDED.n "
            "RETURNING k, n",
            p);
        if (!r) return fail(r.error().message());
        if (*r->int8(0, *r->column("k", oid::int8)) != t ||
            *r->int8(0, *r->column("n", oid::int8)) != i) {
          return fail("another thread's row came back");
        }
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto conn = pool.acquire();
  auto sum = conn->query("SELECT count(*)::bigint AS rows, sum(n)::bigint AS total FROM tallies");
  ASSERT_TRUE(sum.has_value()) << sum.error().message();
  EXPECT_EQ(*sum->int8(0, *sum->column("rows", oid::int8)), threads);
  EXPECT_EQ(*sum->int8(0, *sum->column("total", oid::int8)), threads * (rounds - 1));
}

// A caller whose own end comes before the statement's limits: once `give_up_when` says so, a
// statement to a hung server process is waited for no longer (the connection goes), and a
// fresh connection takes the slot of the idle one, hung as well, that `acquire` would hand out.
TEST_F(PoolTest, ACallerGivesAHungStatementUpAndRetriesOnAFreshConnection) {
  Pool pool = open(PoolOptions{.max_connections = 2,
                               .dead_peer_timeout = 30s,
                               .statement_timeout = 20s,
                               .cancel_timeout = 5s});
  std::int64_t lent_pid = 0;
  std::int64_t idle_pid = 0;
  {
    auto lent = pool.acquire();
    auto idle = pool.acquire();
    ASSERT_TRUE(lent.has_value() && idle.has_value());
    lent_pid = backend_pid(*lent);
    idle_pid = backend_pid(*idle);
  }
  ASSERT_EQ(pool.idle(), 2u);
  StoppedBackend hung_lent(lent_pid);
  StoppedBackend hung_idle(idle_pid);
  ASSERT_TRUE(hung_lent.stopped() && hung_idle.stopped());
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value());
    const auto until = std::chrono::steady_clock::now() + 300ms;
    conn->give_up_when([until] { return std::chrono::steady_clock::now() >= until; });
    const auto started = std::chrono::steady_clock::now();
    auto r = conn->query_prepared("SELECT 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::connection_lost) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "database connection lost: the statement was given up unanswered at its caller's "
              "deadline");
    EXPECT_FALSE(r.error().outlived_statement_limit()) << "the caller's end, not the limit";
    // Given up near its caller's end, well before the statement's own limits (20 s + 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  auto fresh = pool.acquire_fresh();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  const std::int64_t fresh_pid = backend_pid(*fresh);
  EXPECT_NE(fresh_pid, lent_pid);
  EXPECT_NE(fresh_pid, idle_pid);
  // Its slot was the idle one's: the pool holds no more than its size.
  EXPECT_LE(pool.size(), 2u);
}

// A lease that waits for locks until its own instant, on a pool whose lock timeout and statement
// limit are far shorter: a lock held elsewhere is waited for until it goes or until the instant
// (whatever the pool's limits), a caller's cancel ends the wait at once, and a server process that
// has not taken the statement costs the connection within two looks, not at the instant.
TEST_F(PoolTest, ALeaseWaitsForALockHeldElsewhereUntilItsInstantAndNotForAHungProcess) {
  const PoolOptions options{.max_connections = 2,
                            .dead_peer_timeout = 30s,
                            .lock_timeout = 100ms,
                            .statement_timeout = 400ms,
                            .cancel_timeout = 400ms};
  Pool holders = open(PoolOptions{.max_connections = 1});
  auto holder = holders.acquire();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_script("CREATE TABLE locked_here (v int)").has_value());
  struct Case {
    const char* name;
    std::chrono::milliseconds until;      // the lease's instant, from the statement's start
    std::chrono::milliseconds held;       // how long the lock stays after the statement's start
    std::chrono::milliseconds cancel_at;  // the caller's cancel (zero: none)
    std::optional<std::string> sqlstate;  // the statement's failure (none: it lands)
    std::chrono::milliseconds at_least;   // it did not end earlier
  };
  const std::vector<Case> cases{
      {"released after the pool's limits", 10s, 1500ms, 0ms, std::nullopt, 1500ms},
      {"held past the instant", 1200ms, 2500ms, 0ms, "55P03", 1200ms},
      {"cancelled by its caller", 10s, 2500ms, 300ms, "57014", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(holder->execute_script("BEGIN; LOCK TABLE locked_here IN ACCESS EXCLUSIVE MODE")
                    .has_value());
    Pool pool = open(options);
    {
      // Without the instant the pool's lock timeout ends the wait.
      auto plain = pool.acquire();
      ASSERT_TRUE(plain.has_value());
      auto r = plain->query_prepared("INSERT INTO locked_here VALUES (1)");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().sqlstate(), "55P03");
    }
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value());
    const auto started = std::chrono::steady_clock::now();
    conn->wait_for_locks_until(started + c.until);
    if (c.cancel_at.count() > 0) {
      conn->cancel_when([&] { return std::chrono::steady_clock::now() >= started + c.cancel_at; });
    }
    std::thread unlock([&] {
      std::this_thread::sleep_until(started + c.held);
      (void)holder->execute_script("ROLLBACK");
    });
    auto r = conn->query_prepared("INSERT INTO locked_here VALUES (1)");
    const auto took = std::chrono::steady_clock::now() - started;
    unlock.join();
    if (c.sqlstate) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::server) << r.error().message();
      EXPECT_EQ(r.error().sqlstate(), *c.sqlstate) << r.error().message();
      EXPECT_FALSE(r.error().outlived_statement_limit()) << "the caller's cancel, not the limit";
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_GE(took, c.at_least);
    // The session's lock timeout was changed for the lease: the connection is not handed on.
    const std::uint32_t open_before = pool.size();
    conn = tl::unexpected(Error::pool_closed());
    EXPECT_EQ(pool.size(), open_before - 1);
  }

  // A hung server process: given up at the second look (looks come every quarter of the limit, at
  // most 1 s), long before the instant and the limit; a new connection's statement lands.
  Pool pool = open(PoolOptions{.max_connections = 1,
                               .dead_peer_timeout = 30s,
                               .lock_timeout = 100ms,
                               .statement_timeout = 20s,
                               .cancel_timeout = 5s});
  std::int64_t hung_pid = 0;
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value());
    hung_pid = backend_pid(*conn);
    StoppedBackend stopped(hung_pid);
    ASSERT_TRUE(stopped.stopped());
    const auto started = std::chrono::steady_clock::now();
    conn->wait_for_locks_until(started + 60s);
    auto r = conn->query_prepared("SELECT 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::connection_lost) << r.error().message();
    EXPECT_NE(r.error().message().find("the server process had not taken the statement after"),
              std::string::npos)
        << r.error().message();
    // Two looks a second apart (a quarter of the 20-s limit, at most 1 s), not the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  auto next = pool.acquire();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(backend_pid(*next), hung_pid);
  next->wait_for_locks_until(std::chrono::steady_clock::now() + 5s);
  auto landed = next->query_prepared("SELECT 1");
  EXPECT_TRUE(landed.has_value()) << landed.error().message();
}

}  // namespace
}  // namespace trelvon::postgres_pool
