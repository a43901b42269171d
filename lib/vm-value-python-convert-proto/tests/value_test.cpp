/*
 * Tests conversion between ready values and the protobuf Value message in both directions.
 * Outgoing cases compare the built message with one parsed from text form, and a separate table
 * pins the exact bytes of default values. Incoming cases compare debug text, which shows the order
 * of entries and the sign of zero. The last test joins the two directions through serialized
 * bytes. Going out, a pending promise is the failure tested; coming in, conversion cannot fail,
 * and inputs without a counterpart turn into None or a plainer kind.
 */
#include "test_util.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/proto/decode_message.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
namespace pv = python_value;

static_assert(
    convert_core::TryConvert<Converter, pv::Value, PendingPromiseError, const ReadyValue&>);
static_assert(convert_core::TryConvert<Converter, pv::ExceptionValue, PendingPromiseError,
                                       const OutcomeException&>);
// The incoming direction declares Infallible as its error, so each decoded message must map to
// some value. The Incoming table below shows what the odd ones become.
static_assert(
    convert_core::TryConvert<Converter, ReadyValue, convert_core::Infallible, const pv::Value&>);

// The expected text is parsed and printed again before it is compared, so its spacing does not
// matter.
struct OutgoingCase {
  std::string name;
  ReadyValue value;
  std::string expected;  // text format of the Value
};

TEST(ValueConverter, Outgoing) {
  const OutgoingCase cases[] = {
      {"int", i(42), "primitive_value { int_value: 42 }"},
      {"int min", i(std::numeric_limits<std::int64_t>::min()),
       "primitive_value { int_value: -9223372036854775808 }"},
      {"float", ReadyValue::from_float(2.5), "primitive_value { double_value: 2.5 }"},
      {"negative zero", ReadyValue::from_float(-0.0), "primitive_value { double_value: -0 }"},
      {"false", ReadyValue::from_bool(false), "primitive_value { bool_value: false }"},
      {"empty string", s(""), "primitive_value { string_value: \"\" }"},
      {"none", none(), "primitive_value { null_value: NULL_VALUE }"},
      {"empty list", list({}), "list_value { }"},
      {"list", list({i(1), s("x")}),
       "list_value { items { primitive_value { int_value: 1 } } "
       "items { primitive_value { string_value: \"x\" } } }"},
      {"dict keeps insertion order", dict({{"y", i(1)}, {"x", none()}}),
       "dict_value { entries { key: \"y\" value { primitive_value { int_value: 1 } } } "
       "entries { key: \"x\" value { primitive_value { null_value: NULL_VALUE } } } }"},
      {"exception with None details", exception("ValueError", none()),
       "exception_value { type_id: \"ValueError\" details { primitive_value { null_value: "
       "NULL_VALUE } } }"},
      {"nested", list({dict({{"k", list({exception("E", s("m"))})}})}),
       "list_value { items { dict_value { entries { key: \"k\" value { list_value { items { "
       "exception_value { type_id: \"E\" details { primitive_value { string_value: \"m\" } } } "
       "} } } } } } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Converter{}.try_convert(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Comparing printed text keeps -0 apart from 0, which a numeric comparison would call equal,
    // and shows both messages readably when they differ.
    EXPECT_EQ(text(*got), text(parse<pv::Value>(c.expected)));
  }
}

// Proto3 leaves out plain fields that hold their default, but a member of a oneof must be written,
// or the receiver could not tell 0 from "" or from nothing set.
TEST(ValueConverter, OneofMembersAreWrittenEvenWhenDefault) {
  struct Case {
    std::string name;
    ReadyValue value;
    std::string bytes;
  };
  // Each string is given its length because the bytes contain zeros. The int 0 is a two-byte inner
  // message behind a two-byte header, while the empty dict is a header with length 0 and nothing
  // after it.
  const Case cases[] = {
      {"none", none(), std::string("\x0a\x02\x28\x00", 4)},
      {"zero", i(0), std::string("\x0a\x02\x18\x00", 4)},
      {"false", ReadyValue::from_bool(false), std::string("\x0a\x02\x20\x00", 4)},
      {"empty string", s(""), std::string("\x0a\x02\x0a\x00", 4)},
      {"empty dict", dict({}), std::string("\x32\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Converter{}.try_convert(c.value);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SerializeAsString(), c.bytes);
  }
}

// The id expected in the error, which matters when a value holds more than one pending promise.
struct PendingCase {
  std::string name;
  ReadyValue value;
  std::uint64_t first_pending;
};

// The first promise met in element order is the one reported. In [[1, pending 4], pending 2] the
// inner list is finished before the second element is looked at, so the answer is 4 and not 2.
TEST(ValueConverter, PendingPromiseFailsTheWholeConversion) {
  const PendingCase cases[] = {
      {"second list element", list({i(1), pending(7)}), 7},
      {"depth first in element order", list({list({i(1), pending(4)}), pending(2)}), 4},
      {"dict element", dict({{"a", i(1)}, {"b", pending(5)}, {"c", pending(6)}}), 5},
      {"exception details", exception("E", pending(3)), 3},
      {"inside exception details", exception("E", list({pending(9)})), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Converter{}.try_convert(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), PendingPromiseError{PromiseStateId{c.first_pending}});
  }
  const PendingPromiseError e{PromiseStateId{7}};
  EXPECT_EQ(e.message(), "cannot convert pending promise PromiseStateId(7)");
  EXPECT_EQ(e.debug(), "PendingPromiseError(PromiseStateId(7))");
}

TEST(ValueConverter, OutcomeException) {
  // This overload gives a bare ExceptionValue, without the Value message around it that exceptions
  // inside ordinary values get.
  auto got = Converter{}.try_convert(OutcomeException{"ValueError", s("bad")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(*got),
            text(parse<pv::ExceptionValue>(
                "type_id: \"ValueError\" details { primitive_value { string_value: \"bad\" } }")));
  // Details are converted by the same rules as any value, so a promise within a list inside them
  // still fails the conversion and keeps its id.
  auto pending_inside = Converter{}.try_convert(OutcomeException{"E", list({pending(2)})});
  ASSERT_FALSE(pending_inside.has_value());
  EXPECT_EQ(pending_inside.error().promise_state_id, PromiseStateId{2});
}

// The debug text is compared instead of the value itself because it makes the order of dict
// entries and the sign of zero part of the check.
struct IncomingCase {
  std::string name;
  std::string value;     // text format of the Value
  std::string expected;  // debug form of the ReadyValue (shows order and signs)
};

TEST(ValueConverter, Incoming) {
  // Several inputs lose detail on purpose of the value model's smaller set of kinds: NaN and the
  // infinities become None, tuples become lists, and a model object keeps only its data. A
  // repeated key takes the last value but stays at its first position, so k=1, j=2, k=3 gives k=3,
  // j=2.
  const IncomingCase cases[] = {
      {"kind unset", "", "None"},
      {"primitive kind unset", "primitive_value { }", "None"},
      {"string", "primitive_value { string_value: \"x\" }", "String(\"x\")"},
      {"double", "primitive_value { double_value: 1.5 }", "Float(1.5)"},
      {"negative zero", "primitive_value { double_value: -0.0 }", "Float(-0.0)"},
      {"nan", "primitive_value { double_value: nan }", "None"},
      {"infinity", "primitive_value { double_value: inf }", "None"},
      {"negative infinity", "primitive_value { double_value: -inf }", "None"},
      {"int", "primitive_value { int_value: -3 }", "Int(-3)"},
      {"bool", "primitive_value { bool_value: true }", "Bool(true)"},
      {"null", "primitive_value { null_value: NULL_VALUE }", "None"},
      {"null of another number", "primitive_value { null_value: 7 }", "None"},
      {"list with an unset item",
       "list_value { items { } items { primitive_value { int_value: 1 } } }",
       "List([Ready(None), Ready(Int(1))])"},
      {"tuple becomes list",
       "tuple_value { items { primitive_value { int_value: 1 } } items { primitive_value { "
       "string_value: \"a\" } } }",
       "List([Ready(Int(1)), Ready(String(\"a\"))])"},
      {"repeated key keeps first position",
       "dict_value { entries { key: \"k\" value { primitive_value { int_value: 1 } } } "
       "entries { key: \"j\" value { primitive_value { int_value: 2 } } } "
       "entries { key: \"k\" value { primitive_value { int_value: 3 } } } }",
       "Dict({\"k\": Ready(Int(3)), \"j\": Ready(Int(2))})"},
      {"entry without value", "dict_value { entries { key: \"k\" } }",
       "Dict({\"k\": Ready(None)})"},
      {"model object gives its data",
       "base_model_value { module: \"m\" name: \"User\" data { entries { key: \"id\" value { "
       "primitive_value { int_value: 1 } } } } }",
       "Dict({\"id\": Ready(Int(1))})"},
      {"model object without data", "base_model_value { module: \"m\" name: \"User\" }",
       "Dict({})"},
      {"exception",
       "exception_value { type_id: \"E\" details { primitive_value { int_value: 1 } } }",
       "Exception(Exception { type_id: \"E\", details: Ready(Int(1)) })"},
      {"exception without details", "exception_value { type_id: \"E\" }",
       "Exception(Exception { type_id: \"E\", details: Ready(None) })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = parse<pv::Value>(c.value);
    // The static to_ready and the try_convert form must agree, so each message goes through both
    // and is held to the same text.
    EXPECT_EQ(Converter::to_ready(message).debug(), c.expected);
    auto wrapped = Converter{}.try_convert(message);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->debug(), c.expected);
  }
}

TEST(ValueConverter, DictValueGivesDict) {
  // A DictValue can also be converted directly, without a Value around it, and the result is
  // already a dict.
  const auto message =
      parse<pv::DictValue>("entries { key: \"a\" value { primitive_value { bool_value: true } } }");
  EXPECT_EQ(Converter::to_ready(message), dict({{"a", ReadyValue::from_bool(true)}}));
}

TEST(ValueConverter, RoundTrips) {
  // The floats here are finite and no promise is pending, because infinities come back as None and
  // a pending promise stops the outgoing half. Empty containers and nested exceptions are included
  // since they are easily lost on the way.
  const ReadyValue values[] = {
      i(0),
      i(std::numeric_limits<std::int64_t>::max()),
      ReadyValue::from_float(-1e300),
      s("héllo\n"),
      none(),
      list({list({}), dict({})}),
      dict({{"z", i(1)}, {"a", list({s("x"), none()})}, {"m", exception("KeyError", s("k"))}}),
      exception("E", dict({{"nested", exception("F", none())}})),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.debug());
    auto out = Converter{}.try_convert(value);
    // A failed assertion leaves the test at once, so the result is never dereferenced when the
    // conversion gave an error.
    ASSERT_TRUE(out.has_value());
    // Through the wire bytes, as a receiver sees it.
    pv::Value received;
    // Decoding into a fresh message means that only what is really in the bytes can come back, not
    // state left in the message that was built.
    ASSERT_TRUE(proto::decode_into(out->SerializeAsString(), received).has_value());
    const ReadyValue back = Converter::to_ready(received);
    EXPECT_EQ(back, value);
    EXPECT_EQ(back.debug(), value.debug());  // same order
  }
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
