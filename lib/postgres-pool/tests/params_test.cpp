#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/params.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace trelvon::postgres_pool {
namespace {

std::string hex(const std::string& s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

TEST(Params, BinaryEncodings) {
  Params p;
  std::vector<std::int64_t> ints{1, -1};
  std::vector<std::int64_t> none;
  std::vector<std::uint8_t> a{0xab};
  std::vector<std::optional<std::span<const std::uint8_t>>> blobs{std::span(a), std::nullopt};
  p.add_int8(258)
      .add_int8_array(ints)
      .add_int8_array(none)
      .add_bytea_array(blobs)
      .add_timestamptz(UtcMicros{946'684'800'000'001})
      .add_null(oid::uuid)
      .add_float8(1.5);
  struct Case {
    std::size_t index;
    std::uint32_t oid;
    std::string hex;
  };
  const Case cases[] = {
      {0, oid::int8, "0000000000000102"},
      {1, oid::int8_array,
       "00000001"
       "00000000"
       "00000014"
       "00000002"
       "00000001"
       "00000008"
       "0000000000000001"
       "00000008"
       "ffffffffffffffff"},
      {2, oid::int8_array,
       "00000000"
       "00000000"
       "00000014"},
      {3, oid::bytea_array,
       "00000001"
       "00000001"
       "00000011"
       "00000002"
       "00000001"
       "00000001"
       "ab"
       "ffffffff"},
      {4, oid::timestamptz, "0000000000000001"},
      {6, oid::float8, "3ff8000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(p.types()[c.index], c.oid);
    EXPECT_EQ(hex(p.values()[c.index]), c.hex);
    EXPECT_FALSE(p.nulls()[c.index]);
  }
  EXPECT_TRUE(p.nulls()[5]);
}

TEST(Params, CheckParallel) {
  EXPECT_TRUE(check_parallel({3, 3, 3}).has_value());
  EXPECT_TRUE(check_parallel({}).has_value());
  auto bad = check_parallel({3, 2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::encode);
  EXPECT_EQ(bad.error().message(),
            "encoding the parameters: parallel arrays of unequal length: 3, 2, 3");
}

// The shared table: each connection string and what every program prints of it (its address,
// or why it is refused).
TEST(DatabaseAddress, OnlyThePartsChosenToBeShown) {
  std::ifstream table(DATABASE_URL_CASES);
  ASSERT_TRUE(table) << DATABASE_URL_CASES;
  int cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    SCOPED_TRACE(line);
    std::string url = line.substr(0, tab);
    for (const auto& [escape, character] : {std::pair{"\\n", '\n'}, std::pair{"\\r", '\r'}}) {
      for (std::size_t at = url.find(escape); at != std::string::npos; at = url.find(escape, at)) {
        url.replace(at, 2, 1, character);
      }
    }
    auto address = database_address(url);
    EXPECT_EQ(address ? *address : address.error().message(), line.substr(tab + 1));
    ++cases;
  }
  EXPECT_GT(cases, 10);
}

// The reason of a failed connection is one of our own texts, whatever libpq's text holds: the
// shared table.
TEST(ConnectionFailureReason, PickedFromTheKindOfFailureOnly) {
  std::ifstream table(CONNECTION_FAILURE_CASES);
  ASSERT_TRUE(table) << CONNECTION_FAILURE_CASES;
  int cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    SCOPED_TRACE(fields[0]);
    std::string message;
    for (std::size_t i = 0; i < fields[1].size(); ++i) {
      if (fields[1][i] == '\\' && i + 1 < fields[1].size() &&
          (fields[1][i + 1] == 'n' || fields[1][i + 1] == 't')) {
        message += fields[1][++i] == 'n' ? '\n' : '\t';
      } else {
        message += fields[1][i];
      }
    }
    EXPECT_EQ(connection_failure_reason(message, fields[2] == "1"), fields[3]);
    ++cases;
  }
  EXPECT_GT(cases, 10);
}

// Every error of the pool falls in one outage class, the one every caller answers and retries
// by: a server that cannot be reached or ends its sessions (a restart) is an outage whatever
// the statement, and a statement's own failure is none.
TEST(ErrorOutage, EveryKindOfFailureFallsInOneClass) {
  using O = Error::Outage;
  struct Case {
    const char* name;
    Error error;
    O outage;
    bool session_ended;
  };
  const Case cases[] = {
      {"connection refused", Error::connect("at host h, port 1, database d: connection refused"),
       O::unreachable, false},
      {"server starting",
       Error::connect("at host h, port 1, database d: the server does not take connections now "
                      "(starting, stopping or recovering)"),
       O::unreachable, false},
      {"no reason known", Error::connect("at host h, port 1, database d: the connection failed"),
       O::unreachable, false},
      {"credentials refused",
       Error::connect("at host h, port 1, database d: authentication failed"), O::none, false},
      {"a missing database",
       Error::connect("at host h, port 1, database d: the database does not exist"), O::none,
       false},
      {"an operator's end of a statement", Error::server("57P01", "terminating connection"),
       O::unreachable, false},
      {"a crash's end of a statement", Error::server("57P02", "terminating connection"),
       O::unreachable, false},
      {"cannot connect now", Error::server("57P03", "the database system is starting up"),
       O::unreachable, false},
      {"a connection exception", Error::server("08006", "connection failure"), O::unreachable,
       false},
      {"a protocol violation", Error::server("08P01", "protocol violation"), O::unreachable, false},
      {"a lock not granted", Error::server("55P03", "lock timeout"), O::gave_up, false},
      {"a statement cancelled at its limit", Error::server("57014", "canceling statement"),
       O::gave_up, false},
      {"no free connection", Error::pool_timed_out(), O::gave_up, false},
      {"a broken connection", Error::connection_lost("the server closed the connection"), O::lost,
       true},
      {"a statement the pool gave up", Error::statement_limit_outlived("unanswered"), O::lost,
       false},
      {"a constraint", Error::server("23505", "duplicate key"), O::none, false},
      {"a statement's own error", Error::server("42P01", "no such table"), O::none, false},
      {"a closed pool", Error::pool_closed(), O::none, false},
      {"a bad URL", Error::invalid_url("x"), O::none, false},
      {"a column of another type", Error::decode("x"), O::none, false},
      {"unequal arrays", Error::encode("x"), O::none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.outage(), c.outage);
    EXPECT_EQ(c.error.session_ended(), c.session_ended);
  }
}

// A connection string libpq cannot read is refused before any connection, saying what is wrong
// and showing no part of it.
TEST(Connect, ARefusedUrlSaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"a word without =", "host=db.internal password hunter2x",
       "invalid database url: a word of the keyword form has no \"=\" (it is keyword=value pairs "
       "separated by spaces)"},
      {"an unknown keyword", "host=db.internal hunter2x=1",
       "invalid database url: an unknown keyword (quote a value holding spaces: 'like this')"},
      {"an unquoted password holding a space", "password=hunter2x horse=battery host=h",
       "invalid database url: an unknown keyword (quote a value holding spaces: 'like this')"},
      {"an unclosed quote", "host=db.internal password='hunter2x",
       "invalid database url: a quoted value of the keyword form has no closing quote (')"},
      {"a bad percent code", "postgresql://u:hunter2x%zz@db.internal/db",
       "invalid database url: a '%' not followed by two hexadecimal digits (write a '%' as %25)"},
      {"a query parameter without =", "postgresql://u:hunter2x@db.internal/db?sslmode",
       "invalid database url: a query parameter without \"=\""},
      {"an unknown query parameter", "postgresql://u:hunter2x@db.internal/db?hunter2y=1",
       "invalid database url: an unknown query parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::connect(secret_string::SecretString::from_str(c.url));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), Error::Kind::invalid_url);
    EXPECT_EQ(pool.error().message(), c.message);
  }
}

// Passwords as users write them, from a fixed seed: 8 to 16 letters and digits with one to three
// of the characters that mean something to libpq's parsers, anywhere (first and last too); three
// in seven also hold a keyword libpq knows after a blank or a quote ("Tr0ub4 dbname=Zq9Wx7",
// "Ab'port=Rt7Yz"), which the keyword form, with the password unquoted or quoted, reads as a pair
// of its own.
std::vector<std::string> generated_passwords(std::size_t count) {
  static constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view special = " ,@:/?#='\\%&;";
  static constexpr std::array<std::string_view, 6> keywords{
      "host", "hostaddr", "port", "dbname", "user", "application_name"};
  std::mt19937 random(20261217);
  // Its own stream, so that the rest of each password is drawn as before.
  std::mt19937 keyword_random(20261218);
  const auto pick_from = [](std::mt19937& from, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(from);
  };
  const auto pick = [&](std::size_t n) { return pick_from(random, n); };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string password(8 + pick(9), ' ');
    for (char& c : password) c = plain[pick(plain.size())];
    const std::size_t specials = 1 + pick(3);
    for (std::size_t k = 0; k < specials; ++k) {
      // The ends first, in turn, then anywhere.
      std::size_t at = pick(password.size());
      if (k == 0 && i % 3 == 0) at = 0;
      if (k == 0 && i % 3 == 1) at = password.size() - 1;
      password[at] = special[pick(special.size())];
    }
    if (i % 7 < 3) {
      std::string piece = pick_from(keyword_random, 2) == 0 ? " " : "'";
      piece += keywords[pick_from(keyword_random, keywords.size())];
      piece += '=';
      for (std::size_t n = 1 + pick_from(keyword_random, 6); n > 0; --n) {
        piece += plain[pick_from(keyword_random, plain.size())];
      }
      password.insert(1 + pick_from(keyword_random, password.size()), piece);
    }
    out.push_back(std::move(password));
  }
  return out;
}

// The password in each form a user may write it: a URL (unencoded), the keyword form unquoted and
// quoted (first or last), for a server at `host` and `port`.
std::vector<std::string> url_forms(const std::string& password, const std::string& host,
                                   const std::string& port, bool password_first) {
  const std::string rest = "host=" + host + " port=" + port + " dbname=appdb user=someone";
  const auto keyword = [&](const std::string& value) {
    return password_first ? "password=" + value + " " + rest : rest + " password=" + value;
  };
  return {"postgresql://someone:" + password + "@" + host + ":" + port + "/appdb",
          keyword(password), keyword("'" + password + "'")};
}

// Plain passwords of the shapes the generated ones take (an '@', two, a '/', a space before a
// word with "=" or without, a quote first, a keyword after a space or a quote, a '%', a
// backslash last): what a program prints for them is its own words.
constexpr std::array<std::string_view, 10> innocent_shapes{
    "Qq", "Q@q@q", "Q/q", "Q q=q", "Q q", "'Q", "Q host=q", "Q'host=q", "Q%q", "Q\\"};

// Every text the programs print of their own about a connection string (the shared tables' last
// column but the addresses shown: the hidden addresses, the refusals, the reasons of failed
// connections): a piece of a password that is also a piece of one of them ("tio" of
// "connection") tells nothing.
std::string own_words() {
  std::string words;
  for (const char* path : {DATABASE_URL_CASES, CONNECTION_FAILURE_CASES}) {
    std::ifstream table(path);
    for (std::string line; std::getline(table, line);) {
      if (line.empty() || line.front() == '#') continue;
      const std::string text = line.substr(line.rfind('\t') + 1);
      if (!text.starts_with("at host ")) words += text + "\n";
    }
  }
  return words;
}

// The pieces of three characters of `secret` that `printed` shows and `innocent` (what is
// printed for the same string with plain passwords, and the programs' own words) does not.
std::vector<std::string> leaked_pieces(const std::string& secret, const std::string& printed,
                                       const std::string& innocent) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, 3);
    if (printed.find(piece) != std::string::npos && innocent.find(piece) == std::string::npos) {
      out.push_back(piece);
    }
  }
  return out;
}

// What a program prints of a connection string whatever the password holds: the pool's error
// for every generated password in every form, against a closed port and a host name that does
// not resolve (an empty label: refused without asking a name server), shows no piece of three
// characters of it. Also the passwords users met.
TEST(Connect, NoPieceOfAPasswordIsPrintedWhateverItHolds) {
  // Pieces of a password that libpq reads as host names go to the name server: a lost answer
  // costs a second, not five.
  ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  std::vector<std::string> passwords = generated_passwords(240);
  for (const char* met :
       {"Secr3t@Hid3n,Wrd9x", "correct horse=battery", "hunter two_factor=yes",
        "Tr0ub4dor@Home9:5432,Garden8", "a@b@cdefPw", "se?cr@etPw", "p/assWord",
        "Tr0ub4 dbname=Zq9Wx7", "Xy7k2 port=Rt7Yz", "Xy7k2 host=Kv8Qm2", "Ab'dbname=Wv3Kq8"}) {
    passwords.emplace_back(met);
  }
  struct Server {
    std::string host;
    std::string port;
  };
  const Server servers[] = {{"127.0.0.1", "1"}, {"unresolvable..invalid", "5432"}};
  const auto print = [](const std::string& url) {
    auto pool = Pool::connect(secret_string::SecretString::from_str(url),
                              PoolOptions{.max_connections = 1});
    return pool ? std::string("connected") : pool.error().message() + "\n" + pool.error().debug();
  };
  // What is printed for plain passwords, per server, placement and form.
  std::map<std::tuple<std::size_t, bool, std::size_t>, std::string> innocent;
  const std::string own = own_words();
  ASSERT_GT(own.size(), 1000u);
  for (std::size_t server = 0; server < 2; ++server) {
    for (const bool first : {false, true}) {
      for (std::size_t f = 0; f < 3; ++f) innocent[{server, first, f}] = own;
      for (const std::string_view shape : innocent_shapes) {
        const auto forms =
            url_forms(std::string(shape), servers[server].host, servers[server].port, first);
        for (std::size_t f = 0; f < forms.size(); ++f) {
          innocent[{server, first, f}] += print(forms[f]) + "\n";
        }
      }
    }
  }
  // The attempts wait on the network: eight at a time.
  constexpr std::size_t threads = 8;
  std::vector<std::vector<std::string>> leaks(threads);
  std::vector<int> tried(threads, 0);
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (std::size_t i = t; i < passwords.size(); i += threads) {
        for (std::size_t server = 0; server < 2; ++server) {
          const auto forms =
              url_forms(passwords[i], servers[server].host, servers[server].port, i % 2 == 0);
          for (std::size_t f = 0; f < forms.size(); ++f) {
            const std::string printed = print(forms[f]);
            for (const std::string& piece :
                 leaked_pieces(passwords[i], printed, innocent.at({server, i % 2 == 0, f}))) {
              leaks[t].push_back(fmt::format("{:?} shows {:?}: {}", forms[f], piece, printed));
            }
            ++tried[t];
          }
        }
      }
    });
  }
  for (std::thread& r : running) r.join();
  std::vector<std::string> all;
  for (const auto& l : leaks) all.insert(all.end(), l.begin(), l.end());
  EXPECT_EQ(std::accumulate(tried.begin(), tried.end(), 0), 251 * 2 * 3);
  EXPECT_TRUE(all.empty()) << all.size() << " leaks, first: " << (all.empty() ? "" : all.front());
}

// A server that takes the connection and never answers (a listening socket nobody accepts
// from): the first connection is given up as soon as the caller asks, and otherwise fails at
// libpq's connect timeout.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no silent server");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string url() const {
    return "postgresql://someone:hunter2x@127.0.0.1:" + std::to_string(port_) + "/db";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Connect, TheFirstConnectionIsGivenUpWhenTheCallerAsks) {
  SilentServer server;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto pool = Pool::connect(secret_string::SecretString::from_str(server.url()),
                            PoolOptions{.give_up_connecting = [&] { return stop.load(); }});
  stopper.join();
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "cannot connect to the database at host 127.0.0.1, port " +
                                        std::to_string(server.port()) +
                                        ", database db: the attempt was given up");
}

TEST(Connect, AnAttemptThatMayBeGivenUpStillEndsAtTheConnectTimeout) {
  SilentServer server;
  const auto start = std::chrono::steady_clock::now();
  auto pool = Pool::connect(secret_string::SecretString::from_str(server.url()),
                            PoolOptions{.dead_peer_timeout = std::chrono::seconds(2),
                                        .give_up_connecting = [] { return false; }});
  ASSERT_FALSE(pool.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(pool.error().message(), "cannot connect to the database at host 127.0.0.1, port " +
                                        std::to_string(server.port()) + ", database db: timed out");
}

}  // namespace
}  // namespace trelvon::postgres_pool
