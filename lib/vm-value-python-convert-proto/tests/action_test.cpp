/*
 * Tests the two action converters: one turns an action reference, its argument values and metadata
 * into a dispatch message, the other turns an outcome payload or message into a ready outcome.
 * Expected messages are written in protobuf text form and parsed, so the tables stay readable
 * while the argument checks still compare encoded bytes. A generated test also holds the measured
 * dispatch size against the size of the message really built, with and without a cap. Each table
 * row runs under its own trace, which names it when a check fails.
 */
#include "test_util.hpp"
#include "value_generator.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/action.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
namespace pv = python_value;
using action_core::ActionRef;

// Checked at compile time: the result and error types of both converters are part of what callers
// rely on, so a changed signature stops the build here.
static_assert(convert_core::TryConvert<ActionArgumentsConverter, messages::ActionDispatch,
                                       PendingPromiseError, const ActionRef&,
                                       std::span<const ReadyValue>, std::span<const std::uint8_t>>);
static_assert(convert_core::TryConvert<ActionOutcomeConverter, ActionOutcome, ActionOutcomeError,
                                       std::string_view>);

// Names and values are kept as separate lists because their lengths may differ. The pairing stops
// at the shorter one.
struct ArgumentsCase {
  std::string name;
  std::vector<std::string> call_args;
  std::vector<ReadyValue> values;
  std::string expected;  // text format of the ActionArguments
};

TEST(ActionArgumentsConverter, PairsNamesWithValues) {
  const ArgumentsCase cases[] = {
      {"None is sent as a null argument",
       {"a", "b", "c"},
       {i(1), none(), s("x")},
       "arguments { key: \"a\" value { primitive_value { int_value: 1 } } } "
       "arguments { key: \"b\" value { primitive_value { null_value: NULL_VALUE } } } "
       "arguments { key: \"c\" value { primitive_value { string_value: \"x\" } } }"},
      {"more names than values",
       {"a", "b", "c"},
       {i(1), i(2)},
       "arguments { key: \"a\" value { primitive_value { int_value: 1 } } } "
       "arguments { key: \"b\" value { primitive_value { int_value: 2 } } }"},
      {"more values than names",
       {"a", "b"},
       {i(1), i(2), i(3)},
       "arguments { key: \"a\" value { primitive_value { int_value: 1 } } } "
       "arguments { key: \"b\" value { primitive_value { int_value: 2 } } }"},
      {"None inside a container is sent",
       {"a"},
       {list({none()})},
       "arguments { key: \"a\" value { list_value { items { primitive_value { null_value: "
       "NULL_VALUE } } } } }"},
      {"no arguments", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionRef ref{"send", "mail", c.call_args};
    auto got = ActionArgumentsConverter{}.try_convert(ref, c.values, {});
    ASSERT_TRUE(got.has_value());
    // The dispatch carries its arguments already serialized, so the comparison is on bytes and
    // also fixes the order of the entries. With no arguments both sides are the empty string.
    EXPECT_EQ(got->arguments(), parse<pv::ActionArguments>(c.expected).SerializeAsString());
  }
}

// An absent module name reaches the message as an empty string, so on the wire side it looks the
// same as a module named "".
TEST(ActionArgumentsConverter, DispatchFields) {
  struct Case {
    std::string name;
    std::optional<std::string> module_name;
    std::string expected_module;
  };
  const Case cases[] = {
      {"with module", "mail", "mail"},
      {"without module", std::nullopt, ""},
  };
  // A zero byte and bytes above 0x7f show that metadata is carried as raw bytes, neither cut at a
  // zero nor treated as text.
  const std::vector<std::uint8_t> metadata{0x00, 0x01, 0xff, 0x80};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionRef ref{"send", c.module_name, {"to"}};
    const std::vector<ReadyValue> values{s("me")};
    auto got = ActionArgumentsConverter{}.try_convert(ref, values, metadata);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->action_name(), "send");
    EXPECT_EQ(got->module_name(), c.expected_module);
    // The explicit length 4 is needed: built from the literal alone, the string would end at its
    // first zero byte and be empty.
    EXPECT_EQ(got->metadata(), std::string("\x00\x01\xff\x80", 4));
  }
}

TEST(ActionArgumentsConverter, PendingPromiseFailsTheCall) {
  const ActionRef ref{"send", std::nullopt, {"a", "b"}};
  // The promise sits inside the second argument's list, so one nested pending value is enough to
  // fail the whole call, although the first argument converts.
  const std::vector<ReadyValue> values{i(1), list({i(1), pending(7)})};
  auto got = ActionArgumentsConverter{}.try_convert(ref, values, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot convert pending promise PromiseStateId(7)");
  // A pending value beyond the paired names is never looked at.
  const ActionRef one_name{"send", std::nullopt, {"a"}};
  EXPECT_TRUE(ActionArgumentsConverter{}.try_convert(one_name, values, {}).has_value());
}

// An empty expected means that the conversion must fail, and only then are error and error_debug
// compared.
struct OutcomeCase {
  std::string name;
  std::string payload;
  std::optional<ActionOutcome> expected;
  std::string error;
  std::string error_debug;
};

std::string encode_outcome(const std::string& text_form) {
  return parse<pv::ActionOutcome>(text_form).SerializeAsString();
}

// The measured size of a dispatch is the size of the one built, for generated calls: names
// empty or not, metadata empty or not, fewer values than names and more, shared values.
TEST(ActionArgumentsConverter, EncodedSizeMatchesTheDispatch) {
  ValueGenerator generate(11);
  std::mt19937_64 rng(5);
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    // One name in four is empty and one module in three is absent, which covers fields that proto3
    // leaves out of the encoding and that must then count as 0 bytes.
    ActionRef ref{rng() % 4 == 0 ? "" : "act",
                  rng() % 3 == 0 ? std::nullopt : std::optional<std::string>("mod"),
                  {}};
    // The draw happens once, giving 0 to 4 names, and k counts down, so the non-empty names
    // differ. Empty names may repeat within one call.
    for (auto k = rng() % 5; k > 0; --k)
      ref.call_args.push_back(rng() % 5 == 0 ? "" : "arg" + std::to_string(k));
    std::vector<ReadyValue> values;
    // The number of values is drawn apart from the number of names, so either list may be the
    // longer. The generator makes no pending promises, which is why the conversion must succeed.
    for (auto k = rng() % 5; k > 0; --k) values.push_back(generate.next(3));
    const std::vector<std::uint8_t> metadata(rng() % 3 == 0 ? 0 : 32, 7);
    auto dispatch = ActionArgumentsConverter{}.try_convert(ref, values, metadata);
    ASSERT_TRUE(dispatch.has_value());
    const std::uint64_t built = dispatch->ByteSizeLong();
    EncodedSize size;
    EXPECT_EQ(ActionArgumentsConverter{}.encoded_size(ref, values, metadata.size(), size), built);
    EXPECT_EQ(ActionArgumentsConverter{}.framed_size(ref, values, metadata.size(), size),
              built + dispatch_framing_bytes);
    // An empty dispatch has no cap below its size: a cap of 0 would be met exactly and the answer
    // would be 0, not cap + 1.
    if (built == 0) continue;
    // Half the size is below the size for any non-zero message, so the cap is exceeded. A dispatch
    // of 90 bytes is measured under a cap of 45 and must answer 46.
    EncodedSize capped{built / 2};
    EXPECT_EQ(ActionArgumentsConverter{}.encoded_size(ref, values, metadata.size(), capped),
              built / 2 + 1);
  }
}

TEST(ActionOutcomeConverter, FromBytes) {
  const OutcomeCase cases[] = {
      {"value", encode_outcome("value { primitive_value { int_value: 7 } }"), ActionOutcome{i(7)},
       "", ""},
      {"value with kind unset", encode_outcome("value { }"), ActionOutcome{none()}, "", ""},
      {"exception",
       encode_outcome("exception { type_id: \"ValueError\" details { primitive_value "
                      "{ string_value: \"bad\" } } }"),
       ActionOutcome{OutcomeException{"ValueError", s("bad")}}, "", ""},
      {"exception without details", encode_outcome("exception { type_id: \"KeyError\" }"),
       ActionOutcome{OutcomeException{"KeyError", none()}}, "", ""},
      {"no outcome", "", std::nullopt,
       "reading the action outcome's arms: the action result names no outcome",
       "Outcome(MissingOutcomeError)"},
      {"undecodable", std::string("\x0a\x05\x0a", 3), std::nullopt,
       "decoding the action outcome: failed to decode Protobuf message: ActionOutcome.outcome: "
       "buffer underflow",
       "Decode(DecodeError { reason: \"buffer underflow\", path: [ActionOutcome.outcome] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ActionOutcomeConverter{}.try_convert(std::string_view(c.payload));
    if (c.expected) {
      // The streamed message is evaluated only when the assertion fails, which is the only time
      // error() may be read.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().debug(), c.error_debug);
      ASSERT_EQ(got.error().causes().size(), 1U);
      // The message has the form "context: cause", so the single cause must be exactly the text
      // that ends it.
      EXPECT_TRUE(c.error.ends_with(": " + got.error().causes()[0]));
    }
  }
}

TEST(ActionOutcomeConverter, FromDecodedMessage) {
  // A default-constructed message has no outcome set. It enters through the overload for decoded
  // messages, so the failure must be of the Outcome kind and not a decoding one.
  pv::ActionOutcome unset;
  auto missing = ActionOutcomeConverter{}.try_convert(unset);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<ActionOutcomeError::Outcome>(missing.error().kind));

  // The tuple arrives as a list, and its one item, whose kind is unset, becomes None and is not
  // dropped.
  auto value = ActionOutcomeConverter{}.try_convert(
      parse<pv::ActionOutcome>("value { tuple_value { items { } } }"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, ActionOutcome{list({none()})});
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
