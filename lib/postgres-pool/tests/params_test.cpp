#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/params.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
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

TEST(Sanitize, OnlyTheHostsSurvive) {
  struct Case {
    std::string name;
    std::string message;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"quoted host shown",
       "connection to server at \"db.internal\" (10.0.0.5), port 5432 failed: "
       "Connection refused\n\tIs the server running on that host?\n",
       "postgresql://app:pw@db.internal:5432/prod",
       "connection to server at \"db.internal\" (10.0.0.5), port 5432 failed: Connection refused; "
       "Is the server running on that host?"},
      {"host shown, user and database hidden",
       "connection to server at \"127.0.0.1\", port 5433 failed: FATAL:  password "
       "authentication failed for user \"trelvon_app\"",
       "postgresql://trelvon_app:hunter2@127.0.0.1:5433/shop",
       "connection to server at \"127.0.0.1\", port 5433 failed: FATAL:  password "
       "authentication failed for user [redacted]"},
      {"one host of a list",
       "connection to server at \"db2\" (10.0.0.6), port 5432 failed: timeout; "
       "database \"prod\" does not exist",
       "postgresql://app:pw@db1,db2/prod",
       "connection to server at \"db2\" (10.0.0.6), port 5432 failed: timeout; "
       "database [redacted] does not exist"},
      {"a quoted text that only contains a host", "server \"db.internal:5432 as app\"",
       "postgresql://app:pw@db.internal/prod", "server [redacted]"},
      {"host given as a parameter", "could not translate host name \"db.internal\"",
       "host=db.internal user=app password=pw", "could not translate host name \"db.internal\""},
      {"unquoted values", "FATAL:  password authentication failed for user app_user on prod_db",
       "postgresql://app_user:s3cret@h/prod_db",
       "FATAL:  password authentication failed for user [redacted] on [redacted]"},
      {"password echoed", "weird: s3cret", "postgresql://u:s3cret@h/d", "weird: [redacted]"},
      // libpq reads what follows the first '@' as the host.
      {"an unencoded @ in the password, quoted",
       "could not translate host name \"retPw@127.0.0.1\" to address: Name or service not known",
       "postgresql://trelvon:sec@retPw@127.0.0.1/db",
       "could not translate host name [redacted] to address: Name or service not known"},
      {"an unencoded @ in the password, unquoted", "server retPw@127.0.0.1 refused sec",
       "postgresql://trelvon:sec@retPw@127.0.0.1/db",
       "server [redacted]@127.0.0.1 refused [redacted]"},
      {"an unencoded / in the password", "invalid port number: \"pa\"; port pa",
       "postgresql://trelvon:se/pa@127.0.0.1/db",
       "invalid port number: [redacted]; port [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_libpq_message(c.message, c.url), c.expected);
  }
}

// The shared table: each URL and the credentials every printer hides.
TEST(UrlCredentials, EverythingUpToTheLastAtWhateverItHolds) {
  std::ifstream table(URL_CREDENTIALS_CASES);
  ASSERT_TRUE(table) << URL_CREDENTIALS_CASES;
  int cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    SCOPED_TRACE(line);
    EXPECT_EQ(url_credentials(line.substr(0, tab)), line.substr(tab + 1));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

// What libpq makes of passwords holding '?', '#' and '/' before an '@': no piece of the password
// shows, and the words around a short piece are left whole.
TEST(Sanitize, APasswordHoldingDelimitersShowsNoPieceOfIt) {
  struct Case {
    std::string name;
    std::string message;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"a ? before the @: libpq reads the rest as the host",
       "could not translate host name \"etPw@127.0.0.1\" to address: Name or service not known; "
       "server etPw@127.0.0.1 for user u",
       "postgresql://u:se?cr@etPw@127.0.0.1/db",
       "could not translate host name [redacted] to address: Name or service not known; "
       "server [redacted]@127.0.0.1 for user u"},
      {"a # before the @", "host name xy@host; password ab#xy", "postgresql://u:ab#xy@host/db",
       "host name [redacted]@host; password [redacted]"},
      {"a short piece inside longer words stays", "connection to server at host: session se",
       "postgresql://uu:se?cr@host/db", "connection to server at host: session [redacted]"},
      // The keyword form's errors at connect name the setting, never its value.
      {"a setting's name stays",
       "invalid integer value \"hunter2x\" for connection option \"port\"", "host=h port=hunter2x",
       "invalid integer value [redacted] for connection option \"port\""},
      {"a password that is a setting's name goes", "password \"port\" refused",
       "host=h password=port", "password [redacted] refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_libpq_message(c.message, c.url), c.expected);
  }
}

// A connection string libpq cannot read is refused before any connection, saying what is wrong
// and showing no part of it but a keyword.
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
      {"an unknown keyword", "host=db.internal passwd=hunter2x",
       "invalid database url: unknown keyword \"passwd\""},
      {"an unknown keyword that may be a secret", "host=db.internal Hunter2x=1",
       "invalid database url: an unknown keyword"},
      {"an unclosed quote", "host=db.internal password='hunter2x",
       "invalid database url: a quoted value of the keyword form has no closing quote (')"},
      {"a bad percent code", "postgresql://u:hunter2x%zz@db.internal/db",
       "invalid database url: invalid percent-encoded token: [redacted]"},
      {"a query parameter without =", "postgresql://u:hunter2x@db.internal/db?sslmode",
       "invalid database url: missing key/value separator \"=\" in URI query parameter: "
       "[redacted]"},
      {"an unknown query parameter", "postgresql://u:hunter2x@db.internal/db?hunter2y=1",
       "invalid database url: invalid URI query parameter: [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::connect(secret_string::SecretString::from_str(c.url));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), Error::Kind::invalid_url);
    EXPECT_EQ(pool.error().message(), c.message);
    EXPECT_EQ(pool.error().message().find("hunter2"), std::string::npos);
  }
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
  EXPECT_EQ(pool.error().message(), "connecting to the database: the attempt was given up");
}

TEST(Connect, AnAttemptThatMayBeGivenUpStillEndsAtTheConnectTimeout) {
  SilentServer server;
  const auto start = std::chrono::steady_clock::now();
  auto pool = Pool::connect(secret_string::SecretString::from_str(server.url()),
                            PoolOptions{.dead_peer_timeout = std::chrono::seconds(2),
                                        .give_up_connecting = [] { return false; }});
  ASSERT_FALSE(pool.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(pool.error().message(),
            "connecting to the database: connection to server at \"127.0.0.1\", port " +
                std::to_string(server.port()) + " failed: timeout expired");
}

}  // namespace
}  // namespace trelvon::postgres_pool
