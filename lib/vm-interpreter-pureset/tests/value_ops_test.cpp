/*
 * Runs the interpreter's value operations on hand-built operands and checks what each one yields:
 * operators, indexing, length, attribute lookup, append, and the builders of lists, dicts and
 * exceptions. One-letter factories make the operands, and the table tests pass each row through
 * one operation. A success is compared as a value. A failure is first turned into the workflow
 * exception it becomes, then compared by type name and message, so the wording is pinned too. The
 * last test builds values around the depth limit. Tests share no state, so they can run in any
 * order.
 */
#include <trelvon/vm_interpreter_pureset/value_ops.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace trelvon::vm_interpreter_pureset::value {
namespace {

using vm_value::Dict;
using vm_value::List;
using K = BinaryOpKind;

// The ends of the 64-bit range, for rows whose exact result does not fit: int_min / -1 would be
// 2^63, one more than int_max.
constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();

ReadyValue I(std::int64_t v) {
  return ReadyValue::from_int(v);
}
ReadyValue F(double v) {
  return ReadyValue::from_float(v);
}
ReadyValue B(bool v) {
  return ReadyValue::from_bool(v);
}
ReadyValue S(std::string v) {
  return ReadyValue::from_string(std::move(v));
}
ReadyValue N() {
  return ReadyValue::none();
}
// List and dict entries are promise values, so a ready entry has to be wrapped: R(I(1)) is a ready
// 1, P(7) a pending entry.
PromiseValue R(ReadyValue v) {
  return PromiseValue(std::move(v));
}
// Only the id exists, with no promise table behind it; an operation can pass such an entry on or
// compare it, but not look up its value.
PromiseValue P(std::uint64_t id) {
  return PromiseValue::pending(vm_runtime_promise_core::PromiseStateId{id});
}
ReadyValue L(std::vector<PromiseValue> items) {
  return ReadyValue::from_list(List(std::move(items)));
}
// Entries go in as listed, which lets a row build the same dict in two different orders.
ReadyValue D(std::vector<std::pair<std::string, PromiseValue>> entries) {
  Dict d;
  for (auto& [k, v] : entries) d.insert_or_assign(k, std::move(v));
  return ReadyValue::from_dict(std::move(d));
}

// The workflow exception a typed error becomes.
struct Raised {
  std::string type_name;
  std::string message;
};

// A template, because the operations fail with different error types that share only this
// conversion. The type name comes as a view and is copied, so the result owns its text.
template <typename E>
Raised raised(const E& e) {
  auto ie = e.into_intermediate_exception();
  return {std::string(ie.type_name), ie.message};
}

// One row of the table. When result is set, error stays empty and is not read.
struct BinaryCase {
  std::string name;
  K op;
  ReadyValue a;
  ReadyValue b;
  std::optional<ReadyValue> result;  // set: success
  Raised error;                      // otherwise
};

// Int division must be exact: 6 / 3 is 2, but 7 / 2 raises OverflowError. Floor division rounds
// down, so -7 // 2 is -4, and the remainder follows from it: -7 - 2 * -4 = 1, while 7 % -2 is 7 -
// (-2 * -4) = -1. For int_min and -1 the quotient does not fit but the remainder 0 does, so only %
// succeeds. A zero divisor raises ZeroDivisionError for ints; for floats the non-finite result
// raises OverflowError instead. Int never mixes with Float or Bool in these arithmetic rows.
std::vector<BinaryCase> binary_cases() {
  // Ordering needs two operands of one orderable type, while == across types is simply false, so 1
  // == 1.0 is false and 1 in [1.0] is too. Strings order by bytes: 0xc3 is above 'z' (0x7a). The
  // logical operators return an operand, not a Bool: [] and 5 gives []. Pending entries compare by
  // promise id. A failing not in reports its message under the name in.
  return {
      {"1 + 2", K::Add, I(1), I(2), I(3), {}},
      {"int max + 1", K::Add, I(int_max), I(1), {}, {"OverflowError", "+ result is out of bounds"}},
      {"1 + 1.0", K::Add, I(1), F(1.0), {}, {"TypeError", "+ is not supported for these operands"}},
      {"'a' + 'b'", K::Add, S("a"), S("b"), S("ab"), {}},
      {"[1] + [2]", K::Add, L({R(I(1))}), L({R(I(2))}), L({R(I(1)), R(I(2))}), {}},
      {"True + 1",
       K::Add,
       B(true),
       I(1),
       {},
       {"TypeError", "+ is not supported for these operands"}},
      {"1e308 * 10.0",
       K::Mul,
       F(1e308),
       F(10.0),
       {},
       {"OverflowError", "* result is out of bounds"}},
      {"'ab' * 2",
       K::Mul,
       S("ab"),
       I(2),
       {},
       {"TypeError", "* is not supported for these operands"}},
      {"int min - 1", K::Sub, I(int_min), I(1), {}, {"OverflowError", "- result is out of bounds"}},
      {"7 / 2", K::Div, I(7), I(2), {}, {"OverflowError", "/ result is out of bounds"}},
      {"6 / 3", K::Div, I(6), I(3), I(2), {}},
      {"6 / 0", K::Div, I(6), I(0), {}, {"ZeroDivisionError", "/ cannot divide by zero"}},
      {"6.0 / 0.0", K::Div, F(6.0), F(0.0), {}, {"OverflowError", "/ result is out of bounds"}},
      {"int min / -1",
       K::Div,
       I(int_min),
       I(-1),
       {},
       {"OverflowError", "/ result is out of bounds"}},
      {"6 / -1", K::Div, I(6), I(-1), I(-6), {}},
      {"-7 // 2", K::FloorDiv, I(-7), I(2), I(-4), {}},
      {"7 // -2", K::FloorDiv, I(7), I(-2), I(-4), {}},
      {"1 // 0", K::FloorDiv, I(1), I(0), {}, {"ZeroDivisionError", "// cannot divide by zero"}},
      {"int min // -1",
       K::FloorDiv,
       I(int_min),
       I(-1),
       {},
       {"OverflowError", "// result is out of bounds"}},
      {"-7.0 // 2.0", K::FloorDiv, F(-7.0), F(2.0), F(-4.0), {}},
      {"1.0 // 0.0",
       K::FloorDiv,
       F(1.0),
       F(0.0),
       {},
       {"OverflowError", "// result is out of bounds"}},
      {"-7 % 2", K::Mod, I(-7), I(2), I(1), {}},
      {"7 % -2", K::Mod, I(7), I(-2), I(-1), {}},
      {"int min % -1", K::Mod, I(int_min), I(-1), I(0), {}},
      {"5 % 0", K::Mod, I(5), I(0), {}, {"ZeroDivisionError", "% cannot divide by zero"}},
      {"-7.5 % 2.0", K::Mod, F(-7.5), F(2.0), F(0.5), {}},
      {"5.0 % 0.0", K::Mod, F(5.0), F(0.0), {}, {"OverflowError", "% result is out of bounds"}},
      {"'abc' < 'abd'", K::Lt, S("abc"), S("abd"), B(true), {}},
      {"'ab' < 'abc'", K::Lt, S("ab"), S("abc"), B(true), {}},
      {"'\\xc3\\xa9' > 'z' (bytes)", K::Gt, S("\xc3\xa9"), S("z"), B(true), {}},
      {"2 >= 2", K::Ge, I(2), I(2), B(true), {}},
      {"1.5 <= 1.0", K::Le, F(1.5), F(1.0), B(false), {}},
      {"1 < 2.0", K::Lt, I(1), F(2.0), {}, {"TypeError", "< is not supported for these operands"}},
      {"True < False",
       K::Lt,
       B(true),
       B(false),
       {},
       {"TypeError", "< is not supported for these operands"}},
      {"None >= None",
       K::Ge,
       N(),
       N(),
       {},
       {"TypeError", ">= is not supported for these operands"}},
      {"1 == 1.0", K::Eq, I(1), F(1.0), B(false), {}},
      {"1 != 1.0", K::Ne, I(1), F(1.0), B(true), {}},
      {"0.0 == -0.0", K::Eq, F(0.0), F(-0.0), B(true), {}},
      {"[1, 2] == [1, 2]", K::Eq, L({R(I(1)), R(I(2))}), L({R(I(1)), R(I(2))}), B(true), {}},
      {"[p7] == [p8]", K::Eq, L({P(7)}), L({P(8)}), B(false), {}},
      {"dict order ignored",
       K::Eq,
       D({{"x", R(I(1))}, {"y", R(I(2))}}),
       D({{"y", R(I(2))}, {"x", R(I(1))}}),
       B(true),
       {}},
      {"0 or 'x'", K::Or, I(0), S("x"), S("x"), {}},
      {"[] and 5", K::And, L({}), I(5), L({}), {}},
      {"3 and 5", K::And, I(3), I(5), I(5), {}},
      {"'' in 'abc'", K::In, S(""), S("abc"), B(true), {}},
      {"'bc' not in 'abc'", K::NotIn, S("bc"), S("abc"), B(false), {}},
      {"1 in [1.0]", K::In, I(1), L({R(F(1.0))}), B(false), {}},
      {"1 in [p1]", K::In, I(1), L({P(1)}), B(false), {}},
      {"1 in {'1': 2}", K::In, I(1), D({{"1", R(I(2))}}), B(false), {}},
      {"'k' in {'k': None}", K::In, S("k"), D({{"k", R(N())}}), B(true), {}},
      {"1 in 5", K::In, I(1), I(5), {}, {"TypeError", "in is not supported for these operands"}},
      {"1 not in 5",
       K::NotIn,
       I(1),
       I(5),
       {},
       {"TypeError", "in is not supported for these operands"}},
      {"1 in 'abc'",
       K::In,
       I(1),
       S("abc"),
       {},
       {"TypeError", "in is not supported for these operands"}},
  };
}

TEST(BinaryOps, Table) {
  for (const auto& c : binary_cases()) {
    SCOPED_TRACE(c.name);
    auto r = binary(c.op, c.a, c.b);
    if (c.result) {
      // ASSERT leaves the whole test at the first row of the wrong kind, which protects the
      // dereference below. The streamed text is evaluated only on failure, so error() is not
      // called on a success.
      ASSERT_TRUE(r.has_value()) << raised(r.error()).message;
      EXPECT_EQ(*r, *c.result);
    } else {
      // error() may be read only once the result is known to hold one.
      ASSERT_FALSE(r.has_value());
      auto got = raised(r.error());
      EXPECT_EQ(got.type_name, c.error.type_name);
      EXPECT_EQ(got.message, c.error.message);
    }
  }
}

// Zeros of either sign compare equal, so an equality check would miss a lost sign; the sign bit is
// read instead. The remainder of -4.0 by 2.0 is a zero that carries the dividend's sign.
TEST(BinaryOps, FloatResultsKeepSigns) {
  // 0.0 % -2.0 keeps the zero's sign from fmod; -0.0 negated is 0.0.
  auto r = modulo(F(-4.0), F(2.0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::signbit(r->as_float()));
  // Negation must flip the sign bit: computing 0.0 - 0.0 instead would give a positive zero.
  auto n = negate(F(0.0));
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::signbit(n->as_float()));
}

TEST(UnaryOps, NotAndNeg) {
  struct Case {
    std::string name;
    ReadyValue v;
    bool not_result;
  };
  // Collections are judged by whether they have entries, not by what these hold, so [0] counts as
  // true. Both float zeros are false, and an exception is true even with None as its details.
  std::vector<Case> cases = {
      {"not None", N(), true},
      {"not 0.0", F(0.0), true},
      {"not -0.0", F(-0.0), true},
      {"not [0]", L({R(I(0))}), false},
      {"not ''", S(""), true},
      {"not {}", D({}), true},
      {"not exception", ReadyValue::from_exception(vm_value::Exception{"E", R(N())}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logical_not(c.v), B(c.not_result));
  }
  EXPECT_EQ(*negate(I(5)), I(-5));
  // The positive counterpart, 2^63, does not fit, so negation raises just as subtraction does.
  auto min = negate(I(int_min));
  ASSERT_FALSE(min);
  EXPECT_EQ(raised(min.error()).type_name, "OverflowError");
  EXPECT_EQ(raised(min.error()).message, "- result is out of bounds");
  auto bad = negate(S("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(raised(bad.error()).message, "- is not supported for this operand");
}

// Strings are indexed by character, not byte: the sample has six bytes but five characters, so
// index 1 returns both bytes of the second character and index 5 is out of bounds. Negative
// indexes count from the end: with two entries, -2 means position 0 and -3 is out of bounds. A
// Bool is not accepted as an index.
TEST(IndexOps, Table) {
  struct Case {
    std::string name;
    ReadyValue object;
    ReadyValue index;
    // A promise value, since an entry may be pending: [p4][0] hands back p4 itself, without
    // waiting for it.
    std::optional<PromiseValue> result;
    Raised error;
  };
  const auto list = L({R(I(1)), R(I(2))});
  std::vector<Case> cases = {
      {"'h\\xc3\\xa9llo'[1]", S("h\xc3\xa9llo"), I(1), R(S("\xc3\xa9")), {}},
      {"'h\\xc3\\xa9llo'[-1]", S("h\xc3\xa9llo"), I(-1), R(S("o")), {}},
      {"'h\\xc3\\xa9llo'[5]",
       S("h\xc3\xa9llo"),
       I(5),
       {},
       {"IndexError", "index is out of bounds"}},
      {"'abc'[int min]", S("abc"), I(int_min), {}, {"IndexError", "index is out of bounds"}},
      {"[1, 2][-2]", list, I(-2), R(I(1)), {}},
      {"[1, 2][-3]", list, I(-3), {}, {"IndexError", "index is out of bounds"}},
      {"[p4][0]", L({P(4)}), I(0), P(4), {}},
      {"{'a': 1}['b']", D({{"a", R(I(1))}}), S("b"), {}, {"KeyError", "key is missing"}},
      {"{'a': 1}['a']", D({{"a", R(I(1))}}), S("a"), R(I(1)), {}},
      {"{'a': 1}[0]",
       D({{"a", R(I(1))}}),
       I(0),
       {},
       {"TypeError", "indexed access is not supported for these operands"}},
      {"[1][True]",
       L({R(I(1))}),
       B(true),
       {},
       {"TypeError", "indexed access is not supported for these operands"}},
      {"5[0]", I(5), I(0), {}, {"TypeError", "indexed access is not supported for these operands"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = index(c.object, c.index);
    if (c.result) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(raised(r.error()).type_name, c.error.type_name);
      EXPECT_EQ(raised(r.error()).message, c.error.message);
    }
  }
}

TEST(OtherOps, LengthDotAppendDict) {
  // Length counts bytes, unlike indexing: this string has length 6, yet its last valid index is 4.
  EXPECT_EQ(*length(S("h\xc3\xa9llo")), 6);
  EXPECT_EQ(*length(D({})), 0);
  auto bad_len = length(I(5));
  ASSERT_FALSE(bad_len);
  // The error is a variant; std::get throws if another alternative is held, which fails the test.
  EXPECT_EQ(raised(std::get<LengthError>(bad_len.error())).message,
            "determining length is not supported for this value");

  EXPECT_EQ(*dot(D({{"x", R(I(3))}}), "x"), R(I(3)));
  // An absent name raises AttributeError here, where indexing a dict with an absent key raises
  // KeyError.
  auto missing = dot(D({}), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(raised(missing.error()).type_name, "AttributeError");
  EXPECT_EQ(raised(missing.error()).message, "attribute is missing");
  auto not_dict = dot(L({R(I(1))}), "x");
  ASSERT_FALSE(not_dict);
  EXPECT_EQ(raised(not_dict.error()).message, "attribute access is not supported for this value");

  const auto base = L({R(I(1)), R(I(2))});
  auto appended = list_append(base, R(I(3)));
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, L({R(I(1)), R(I(2)), R(I(3))}));
  // Append answers a new list, and the receiver must still have its two entries afterwards.
  EXPECT_EQ(base, L({R(I(1)), R(I(2))}));
  auto not_list = list_append(S("ab"), R(I(1)));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(raised(not_list.error()).message, "appending requires a list receiver");

  // A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 becomes a=3,
  // b=2.
  auto d = make_dict({{"a", R(I(1))}, {"b", R(I(2))}, {"a", R(I(3))}});
  ASSERT_TRUE(d);
  const auto& dict = d->as_dict();
  // Stops here on a wrong size, so that entry 0 is not read from an empty dict.
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.entries()[0].key, "a");
  EXPECT_EQ(dict.entries()[0].value, R(I(3)));
}

// Builds a list nested `depth` levels deep around an Int.
ReadyValue nested(std::size_t depth) {
  ReadyValue v = I(1);
  // Each turn wraps the value once more: depth 0 gives the bare Int 1, depth 2 gives [[1]].
  for (std::size_t i = 0; i < depth; ++i) v = L({R(std::move(v))});
  return v;
}

// The limit is inclusive. A list around a value of depth max - 1 has depth max and is built;
// wrapping that result again would give max + 1 and raises OverflowError.
TEST(Nesting, BuildersStopAtTheLimit) {
  const auto max = vm_runtime_core::max_value_depth;
  ReadyValue at_limit_minus_one = nested(max - 1);
  ASSERT_EQ(vm_runtime_core::value_depth(at_limit_minus_one), max - 1);

  auto ok = make_list({R(at_limit_minus_one)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(vm_runtime_core::value_depth(*ok), max);

  auto too_deep = make_list({R(*ok)});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(raised(too_deep.error()).type_name, "OverflowError");
  EXPECT_EQ(raised(too_deep.error()).message, "list result is out of bounds");

  // The receiver's own level counts, so even an empty list cannot take an item already at the
  // limit, while one level less fits.
  auto append = list_append(L({}), R(*ok));
  ASSERT_FALSE(append);
  EXPECT_EQ(raised(append.error()).message, "appended list is out of bounds");
  EXPECT_TRUE(list_append(L({}), R(at_limit_minus_one)));

  auto dict = make_dict({{"k", R(*ok)}});
  ASSERT_FALSE(dict);
  EXPECT_EQ(raised(dict.error()).message, "dict result is out of bounds");

  // An exception adds a level around its details, just as a list or dict does around its entries.
  auto exc = make_exception("E", R(*ok));
  ASSERT_FALSE(exc);
  EXPECT_EQ(raised(exc.error()).type_name, "OverflowError");
  EXPECT_EQ(raised(exc.error()).message, "exception result is out of bounds");

  // Copy, equality and destruction of the deepest allowed value.
  ReadyValue copy = *ok;
  EXPECT_EQ(copy, *ok);
}

}  // namespace
}  // namespace trelvon::vm_interpreter_pureset::value
