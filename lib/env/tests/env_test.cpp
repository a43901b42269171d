/*
 * Checks how an environment variable is read and turned into a typed value, down to the exact
 * error texts. The `Reader` tests put a value into the process environment with `ScopedVar` and
 * read it back through `or_parse`, `must`, `maybe` or `or_else`; the `Kinds` tests hand text
 * straight to the parsers and leave the environment alone. The process environment under `key` is
 * shared state, so `Reader` tests must not run at the same time in one process. Where rows of a
 * table can expect a value or an error, the loop picks its checks by which of the two the row
 * holds.
 */
#include <trelvon/env/env.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace trelvon::env {
namespace {

// The expected messages below spell this name out, so a change here has to be made in those texts
// too.
constexpr std::string_view key = "TRELVON_ENV_TEST_VALUE";

// Sets (or unsets, for nullopt) the test variable for one scope.
class ScopedVar {
 public:
  // A missing value and an empty one are different inputs: nullopt removes the variable, while ""
  // leaves it present with no characters. The last argument of `setenv` is 1, so a value already
  // there is overwritten.
  explicit ScopedVar(std::optional<std::string> value) {
    if (value) {
      ::setenv(std::string(key).c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(std::string(key).c_str());
    }
  }
  // Unsets the variable and does not restore what was there before, so when two of these overlap,
  // the end of the inner one also clears the outer one's value.
  ~ScopedVar() { ::unsetenv(std::string(key).c_str()); }
};

struct U64Case {
  std::string name;
  std::optional<std::string> value;
  tl::expected<std::uint64_t, std::string> expected;  // error: the whole message
};

TEST(Reader, OrParsePositiveU64) {
  const std::string prefix = "error reading TRELVON_ENV_TEST_VALUE env var: ";
  // The largest value taken is 2^64 - 1 = 18446744073709551615, and the row one above it must be
  // refused with both numbers named. "000" is all digits and so gets the zero error, not the digit
  // error.
  const U64Case cases[] = {
      {"absent takes the default", std::nullopt, 15000},
      {"plain", "5", 5},
      {"plus sign", "+5", 5},
      {"leading zeros", "007", 7},
      {"max", "18446744073709551615", UINT64_MAX},
      {"empty", "",
       tl::unexpected(prefix + "unable to parse: cannot parse integer from empty string")},
      {"zero", "0",
       tl::unexpected(prefix + "unable to parse: number would be zero for non-zero type")},
      {"zeros", "000",
       tl::unexpected(prefix + "unable to parse: number would be zero for non-zero type")},
      {"minus", "-5", tl::unexpected(prefix + "unable to parse: invalid digit found in string")},
      {"lone plus", "+", tl::unexpected(prefix + "unable to parse: invalid digit found in string")},
      {"leading blank", " 5",
       tl::unexpected(prefix + "unable to parse: invalid digit found in string")},
      {"trailing blank", "5 ",
       tl::unexpected(prefix + "unable to parse: invalid digit found in string")},
      {"over max", "18446744073709551616",
       tl::unexpected(prefix +
                      "unable to parse: 18446744073709551616 is more than the largest it takes, "
                      "18446744073709551615")},
      {"not unicode", "\xff\xfe", tl::unexpected(prefix + "value is not a valid unicode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so a row's value is gone before the next row sets its own.
    ScopedVar var(c.value);
    // Just the absent row may end up with 15000; the refused rows show that a bad value is
    // reported and not replaced by the default.
    auto got = or_parse<PositiveU64>(key, "15000");
    // Tests whether the row expects a value at all, not whether the number is non-zero.
    if (c.expected) {
      // An ASSERT leaves the test function on failure, which keeps the dereference below from
      // running on an error.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.expected.error());
    }
  }
}

TEST(Reader, U32Bounds) {
  {
    // The inner block ends this variable's life before the next one is set. 4294967295 is 2^32 -
    // 1, the last value that fits.
    ScopedVar var("4294967295");
    EXPECT_EQ(*must<PositiveU32>(key), UINT32_MAX);
  }
  ScopedVar var("4294967296");
  // The causes run from the outside in: the first entry is the second one with "unable to parse: "
  // put before it. The top message naming the variable is not among them.
  EXPECT_EQ(must<PositiveU32>(key).error().causes(),
            (std::vector<std::string>{
                "unable to parse: 4294967296 is more than the largest it takes, 4294967295",
                "4294967296 is more than the largest it takes, 4294967295"}));
}

TEST(Reader, AbsenceByOperation) {
  ScopedVar var(std::nullopt);
  // The same missing variable is read four ways below: `must` fails, `maybe` succeeds with
  // nothing, `or_else` calls its function and `or_parse` parses its default text.
  auto m = must<PositiveU64>(key);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "error reading TRELVON_ENV_TEST_VALUE env var: not set");
  EXPECT_EQ(m.error().causes(), std::vector<std::string>{"not set"});
  EXPECT_EQ(m.error().debug(),
            "Error { key: \"TRELVON_ENV_TEST_VALUE\", reason: MustError::NotSet }");

  // Two layers have to be told apart here: the outer result says that reading went well, the inner
  // optional that there was no value.
  auto opt = maybe<PositiveU64>(key);
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());

  // The function supplies a finished number, so no text is parsed on this path.
  auto e = or_else<PositiveU64>(key, [] { return std::uint64_t{9}; });
  EXPECT_EQ(*e, 9u);

  // The default goes through the same parser as a value would, and the error says that the default
  // was at fault, not the variable.
  auto bad_default = or_parse<PositiveU64>(key, "zero");
  ASSERT_FALSE(bad_default);
  EXPECT_EQ(bad_default.error().message(),
            "error reading TRELVON_ENV_TEST_VALUE env var: unable to parse the default value "
            "while the variable was not set: invalid digit found in string");
  EXPECT_EQ(bad_default.error().causes().size(), 1u);
}

TEST(Reader, PresentEmptyIsNotAbsent) {
  ScopedVar var("");
  // An empty variable counts as present, so it reaches the number parser and fails there, where an
  // absent one would give an empty optional or the fallback of 1.
  EXPECT_FALSE(maybe<PositiveU64>(key));
  EXPECT_FALSE(or_else<PositiveU64>(key, [] { return std::uint64_t{1}; }));
  // `Secret` takes the empty text as a value; `NonEmptySecret` below differs in refusing it.
  auto s = must<Secret>(key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expose_secret(), "");
  // A database URL cannot be empty: said as such, not as whatever reads it later.
  auto url = must<NonEmptySecret>(key);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "error reading TRELVON_ENV_TEST_VALUE env var: unable to parse: empty string");
}

TEST(Reader, NonUnicodeRefusedEvenForSecrets) {
  // The byte 0xc3 opens a two-byte UTF-8 sequence whose second byte never comes, so the text is
  // invalid although its first character is fine.
  ScopedVar var("a\xc3");
  auto s = must<Secret>(key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().causes(), std::vector<std::string>{"value is not a valid unicode"});
  // The expected text names the variable and the reason but holds none of the value's bytes.
  EXPECT_EQ(s.error().debug(),
            "Error { key: \"TRELVON_ENV_TEST_VALUE\", reason: "
            "MustError::Value(ValueError::NonUnicode) }");
}

TEST(Kinds, Durations) {
  using namespace std::chrono;
  // The number is counted in the kind's own unit: 1500 ms in the first case, and 1000000 ns = 1 ms
  // in the second.
  EXPECT_EQ(*DurationMs::parse("1500"), milliseconds(1500));
  EXPECT_EQ(*DurationNs::parse("1000000"), milliseconds(1));
  // Saturate rather than wrap into a negative or tiny duration.
  EXPECT_EQ(*DurationMs::parse("18446744073709551615"), max_duration);
  // Times 1000000 this is about 9.2e21 ns, past the signed 64-bit limit of about 9.2e18, although
  // the number itself still fits in 64 bits.
  EXPECT_EQ(*DurationMs::parse("9223372036854776"), max_duration);
  // No scaling is involved here: the unsigned maximum alone is already above the signed limit of
  // 2^63 - 1.
  EXPECT_EQ(*DurationNs::parse("18446744073709551615"), max_duration);
  EXPECT_EQ(DurationMs::parse("0").error().text, "number would be zero for non-zero type");
}

// A server setting's milliseconds: up to what PostgreSQL takes, and a larger value refused with
// the value and that largest.
TEST(Kinds, ServerDurations) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    // Empty means that the row must be refused, and just then is `error` compared.
    std::optional<milliseconds> value;
    std::string error;
  };
  // The rows sit on both sides of each bound: 999 and 1000, then 2147483647 (2^31 - 1) and
  // 2147483648. The row of twenty nines does not fit in 64 bits, yet its message must still quote
  // it in full. Zero gets its own error and not the one for values below 1000.
  const Case cases[] = {
      {"1", std::nullopt, "1 ms is less than the smallest it takes, 1000 ms"},
      {"999", std::nullopt, "999 ms is less than the smallest it takes, 1000 ms"},
      {"1000", milliseconds(1000), ""},
      {"600000", milliseconds(600000), ""},
      {"2147483647", milliseconds(2147483647), ""},
      {"2147483648", std::nullopt,
       "2147483648 ms is more than the largest the server takes, 2147483647 ms"},
      {"18446744073709551615", std::nullopt,
       "18446744073709551615 ms is more than the largest the server takes, 2147483647 ms"},
      {"99999999999999999999", std::nullopt,
       "99999999999999999999 ms is more than the largest the server takes, 2147483647 ms"},
      {"0", std::nullopt, "number would be zero for non-zero type"},
      {"x", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ServerDurationMs::parse(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text, c.error);
    }
  }
}

// Bounded durations and counts: 1 to the largest taken as given, anything larger (however many
// digits) refused with the value and the largest, in the setting's unit.
TEST(Kinds, BoundedDurationsAndCounts) {
  using namespace std::chrono;
  // One text goes through three kinds with different limits, so a single row can be a value for
  // one and an error for another.
  struct Case {
    std::string text;
    tl::expected<Duration, std::string> ms;      // as DurationMsAtMost<day_ms>
    tl::expected<Duration, std::string> ns;      // as DurationNsAtMost<1000>
    tl::expected<std::uint64_t, std::string> n;  // as PositiveAtMost<1000>
  };
  // A bare `tl::unexpected` converts to each of the three column types, so one helper serves them
  // all.
  const auto err = [](std::string text) { return tl::unexpected(std::move(text)); };
  // A day is 24 * 3600 * 1000 = 86400000 ms, so that row is the last one the millisecond kind
  // takes and 86400001 the first it refuses. 1001 passes as milliseconds but is over the limit of
  // 1000 in the other two.
  const Case cases[] = {
      {"1", milliseconds(1), nanoseconds(1), 1},
      {"1000", milliseconds(1000), nanoseconds(1000), 1000},
      {"1001", milliseconds(1001), err("1001 ns is more than the largest it takes, 1000 ns"),
       err("1001 is more than the largest it takes, 1000")},
      {"86400000", hours(24), err("86400000 ns is more than the largest it takes, 1000 ns"),
       err("86400000 is more than the largest it takes, 1000")},
      {"86400001", err("86400001 ms is more than the largest it takes, 86400000 ms"),
       err("86400001 ns is more than the largest it takes, 1000 ns"),
       err("86400001 is more than the largest it takes, 1000")},
      {"99999999999999999999",
       err("99999999999999999999 ms is more than the largest it takes, 86400000 ms"),
       err("99999999999999999999 ns is more than the largest it takes, 1000 ns"),
       err("99999999999999999999 is more than the largest it takes, 1000")},
      {"0", err("number would be zero for non-zero type"),
       err("number would be zero for non-zero type"),
       err("number would be zero for non-zero type")},
      {"1s", err("invalid digit found in string"), err("invalid digit found in string"),
       err("invalid digit found in string")},
  };
  // Turns the `ParseError` into its text and leaves a value as it is, so the whole result can be
  // compared with the row's `tl::expected` in one check, whether it holds a value or an error.
  const auto text_of = [](const auto& parsed) {
    using T = typename std::decay_t<decltype(parsed)>::value_type;
    return parsed.map_error([](const ParseError& e) { return e.text; }).map([](const T& v) {
      return v;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(DurationMsAtMost<day_ms>::parse(c.text)), c.ms);
    EXPECT_EQ(text_of(DurationNsAtMost<1000>::parse(c.text)), c.ns);
    EXPECT_EQ(text_of(PositiveAtMost<1000>::parse(c.text)), c.n);
  }
  using AtLeastTen = DurationMsAtMost<day_ms, 10>;
  // The second template argument is the lower bound, so 9 falls just below it.
  EXPECT_EQ(AtLeastTen::parse("9").error().text, "9 ms is less than the smallest it takes, 10 ms");
}

// A text that is not all digits is not a number, whatever its length: every digit count from
// none to far past 64 bits, with a character that is no digit at its start, inside or at its
// end, is refused as such by every number kind, never as too large.
TEST(Kinds, NotAllDigitsIsNotANumberWhateverItsLength) {
  // The kinds yield different value types. Mapping each value to nothing gives them one signature,
  // so they fit in one list and the loop needs just the error.
  const std::vector<std::function<tl::expected<void, ParseError>(std::string_view)>> kinds = {
      [](std::string_view t) { return PositiveU32::parse(t).map([](auto) {}); },
      [](std::string_view t) { return PositiveU64::parse(t).map([](auto) {}); },
      [](std::string_view t) { return PositiveAtMost<1000>::parse(t).map([](auto) {}); },
      [](std::string_view t) { return parse_count_within(t, 2, 1024).map([](auto) {}); },
      [](std::string_view t) { return DurationMs::parse(t).map([](auto) {}); },
      [](std::string_view t) { return DurationNs::parse(t).map([](auto) {}); },
      [](std::string_view t) { return DurationMsAtMost<day_ms>::parse(t).map([](auto) {}); },
      [](std::string_view t) { return DurationNsAtMost<1000>::parse(t).map([](auto) {}); },
      [](std::string_view t) { return ServerDurationMs::parse(t).map([](auto) {}); },
  };
  // Twenty nines are the first such number too large for 64 bits, so the range covers lengths well
  // below and well above that point.
  for (std::size_t digits = 0; digits <= 45; ++digits) {
    const std::string number = std::string(digits, '9');
    // The last entry is one non-ASCII character made of two bytes, neither of which is a digit.
    for (const char* other : {"x", " ", "-", ".", "+", "\xc3\xa9"}) {
      // With no digits all three positions are 0, and with one digit the first two are; the
      // repeats cost nothing. With four digits they are 0, 2 and 4.
      for (std::size_t at : {std::size_t{0}, digits / 2, digits}) {
        std::string text = number;
        text.insert(at, other);
        // A lone leading '+' before digits is a sign, not a stray character.
        if (std::string_view(other) == "+" && at == 0 && digits > 0) continue;
        SCOPED_TRACE(text);
        // The `continue` above needs `digits > 0`, so a "+" alone still gets here and must be
        // refused, while "+9" is skipped and "9+" is tested.
        for (const auto& parse : kinds) {
          auto got = parse(text);
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().text, "invalid digit found in string");
        }
      }
    }
  }
}

// A count with a smallest and a largest: both named when passed, the bounds themselves taken.
TEST(Kinds, CountsWithin) {
  // Comparing the whole result with a number fails on an error too, so no separate check for a
  // value is needed.
  EXPECT_EQ(parse_count_within("2", 2, 1024), 2u);
  EXPECT_EQ(parse_count_within("1024", 2, 1024), 1024u);
  EXPECT_EQ(parse_count_within("1", 2, 1024).error().text,
            "1 is less than the smallest it takes, 2");
  EXPECT_EQ(parse_count_within("1025", 2, 1024).error().text,
            "1025 is more than the largest it takes, 1024");
  // Zero is below the smallest count of 2 as well, but the zero error comes first.
  EXPECT_EQ(parse_count_within("0", 2, 1024).error().text,
            "number would be zero for non-zero type");
}

TEST(Kinds, SocketAddresses) {
  struct Case {
    std::string text;
    // What `to_string` must give back for an accepted text; nullopt marks a text that must be
    // refused.
    std::optional<std::string> canonical;
  };
  // Port 0 and port 65535 are taken and 65536 is not. An IPv6 address needs its brackets, because
  // in "::1:80" the port could not be told from the address. Host names, a sign before the port, a
  // leading zero in an octet and a leading blank are refused.
  const Case cases[] = {
      {"127.0.0.1:24118", "127.0.0.1:24118"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9118", "[::1]:9118"},
      {"[::]:65535", "[::]:65535"},
      {"", std::nullopt},
      {"localhost:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SocketAddrKind::parse(c.text);
    if (c.canonical) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_string(), *c.canonical);
    } else {
      ASSERT_FALSE(got.has_value());
      // Every refused row expects this one text, whichever part of the address was wrong.
      EXPECT_EQ(got.error().text, "invalid socket address syntax");
    }
  }
}

TEST(Kinds, Booleans) {
  EXPECT_EQ(*Bool::parse("true"), true);
  EXPECT_EQ(*Bool::parse("false"), false);
  // The match is exact: other letter case, a number, a blank in front or an empty text all fail,
  // unlike in `PermissiveBool` below.
  for (std::string_view bad : {"TRUE", "1", "yes", "", " true"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Bool::parse(bad).error().text, "provided string was not `true` or `false`");
  }
}

TEST(Kinds, PermissiveBooleans) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // The false rows are empty, "false", "no" and "0", in whatever case and with blanks around them.
  // The other rows are true, even "off", "n" and "disable". "0.0" is not "0", and the blank inside
  // "f alse" is not trimmed away.
  const Case cases[] = {
      {"", false},    {"false", false},    {"FALSE", false},  {" No\t", false},
      {"0", false},   {"\n no \n", false}, {"true", true},    {"TRUE", true},
      {"yes", true},  {"1", true},         {"on", true},      {"off", true},
      {"n", true},    {"0.0", true},       {"disable", true}, {"f alse", true},
      {"   ", false}, {"\xc3\x84", true},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing blanks visible when a row fails.
    SCOPED_TRACE(testing::Message() << "text: \"" << c.text << "\"");
    auto parsed = PermissiveBool::parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.expected);
  }
}

// The default is made only for an absent variable, and every call reads the variable anew.
TEST(Reader, DefaultOnlyWhenAbsentAndNothingCached) {
  // Set by `make` and never reset, so the one check after both blocks covers the calls in each of
  // them.
  bool made = false;
  auto make = [&] {
    made = true;
    return std::uint64_t{9};
  };
  {
    ScopedVar var("5");
    EXPECT_EQ(*or_else<PositiveU64>(key, make), 5u);
    EXPECT_EQ(*or_parse<PositiveU64>(key, "zero"), 5u);  // a bad default is never parsed
  }
  {
    // The variable is present but invalid: the result must be the error, not the 9 that `make`
    // would give.
    ScopedVar var("0");
    EXPECT_FALSE(or_else<PositiveU64>(key, make));
  }
  EXPECT_FALSE(made);
  ScopedVar var("6");
  // The variable changes between this read and the next while `var` stays alive, so a remembered 6
  // would show up. The destructor unsets by name and so also clears the 7.
  EXPECT_EQ(*must<PositiveU64>(key), 6u);
  ::setenv(std::string(key).c_str(), "7", 1);
  EXPECT_EQ(*must<PositiveU64>(key), 7u);
}

TEST(Reader, OrParseDefaultEqualsExplicitValue) {
  ScopedVar absent(std::nullopt);
  auto from_default = or_parse<SocketAddrKind>(key, "127.0.0.1:24118");
  // Set while `absent` is still alive, which works because the new value simply takes effect; both
  // destructors then unset the same name.
  ScopedVar present("127.0.0.1:24118");
  // The default differs from the variable on purpose: were it used by mistake, the comparison
  // below would fail.
  auto from_value = or_parse<SocketAddrKind>(key, "0.0.0.0:1");
  EXPECT_EQ(*from_default, *from_value);
}

}  // namespace
}  // namespace trelvon::env
