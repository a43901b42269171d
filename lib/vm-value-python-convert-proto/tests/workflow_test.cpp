#include "test_util.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
namespace pv = python_value;

std::string debug(const std::vector<PromiseValue>& values) {
  std::string out = "[";
  for (const auto& v : values) {
    if (out.size() > 1) out += ", ";
    out += v.debug();
  }
  return out + "]";
}

struct ArgumentsCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> inputs;
  std::string expected;     // debug form of the inputs, when the conversion succeeds
  std::string error;        // message, when it fails
  std::string error_debug;  // debug form, when it fails
};

std::string encode(const std::string& arguments_text) {
  return parse<pv::WorkflowArguments>(arguments_text).SerializeAsString();
}

TEST(WorkflowArgumentsConverter, Converts) {
  const ArgumentsCase cases[] = {
      {"empty bytes give None", "", {"a"}, "[Ready(None)]", "", ""},
      {"no inputs", encode("arguments { key: \"a\" value { } }"), {}, "[]", "", ""},
      {"declared order, unknown keys ignored",
       encode("arguments { key: \"b\" value { primitive_value { int_value: 2 } } } "
              "arguments { key: \"c\" value { primitive_value { int_value: 3 } } }"),
       {"a", "b"},
       "[Ready(None), Ready(Int(2))]",
       "",
       ""},
      {"later argument replaces earlier",
       encode("arguments { key: \"a\" value { primitive_value { int_value: 1 } } } "
              "arguments { key: \"a\" value { primitive_value { int_value: 2 } } }"),
       {"a"},
       "[Ready(Int(2))]",
       "",
       ""},
      {"values are converted",
       encode("arguments { key: \"a\" value { tuple_value { items { } } } }"),
       {"a"},
       "[Ready(List([Ready(None)]))]",
       "",
       ""},
      {"argument without value",
       encode("arguments { key: \"a\" value { } } arguments { key: \"b\" }"),
       {"a"},
       "",
       "reading the workflow arguments: argument \"b\" carries no value",
       "MissingValue(\"b\")"},
      {"the first argument without value ends the reading",
       encode("arguments { key: \"q\\\"\\n\" } arguments { key: \"b\" }"),
       {},
       "",
       "reading the workflow arguments: argument \"q\\\"\\n\" carries no value",
       "MissingValue(\"q\\\"\\n\")"},
      {"undecodable bytes",
       std::string("\x0a\x05\x0a", 3),
       {"a"},
       "",
       "decoding the workflow arguments: failed to decode Protobuf message: "
       "WorkflowArguments.arguments: buffer underflow",
       "Decode(DecodeError { reason: \"buffer underflow\", path: [WorkflowArguments.arguments] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WorkflowArgumentsConverter{}.try_convert(c.bytes, c.inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(debug(*got), c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().debug(), c.error_debug);
      ASSERT_EQ(got.error().causes().size(), 1U);
      EXPECT_TRUE(c.error.ends_with(": " + got.error().causes()[0]));
    }
  }
}

TEST(WorkflowOutcomeConverter, ReturnedValue) {
  auto got = WorkflowOutcomeConverter{}.try_convert(dict({{"x", i(1)}}));
  ASSERT_TRUE(got.has_value());
  const auto expected = parse<pv::WorkflowOutcome>(
      "value { dict_value { entries { key: \"x\" value { primitive_value { int_value: 1 } } } } }");
  EXPECT_EQ(text(*got), text(expected));
  auto bytes = WorkflowOutcomeConverter{}.try_encode(dict({{"x", i(1)}}));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected.SerializeAsString());
}

TEST(WorkflowOutcomeConverter, UnhandledException) {
  const OutcomeException unhandled{"ValueError", s("bad")};
  auto got = WorkflowOutcomeConverter{}.try_convert(unhandled);
  ASSERT_TRUE(got.has_value());
  const auto expected = parse<pv::WorkflowOutcome>(
      "exception { type_id: \"ValueError\" details { primitive_value { string_value: \"bad\" } } "
      "}");
  EXPECT_EQ(text(*got), text(expected));
  auto bytes = WorkflowOutcomeConverter{}.try_encode(unhandled);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected.SerializeAsString());
}

TEST(WorkflowOutcomeConverter, ReturnedNoneIsStillAnOutcome) {
  // value { primitive_value { null_value: 0 } }: a client can tell it from an empty outcome.
  auto bytes = WorkflowOutcomeConverter{}.try_encode(none());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\x0a\x04\x0a\x02\x28\x00", 6));
}

TEST(WorkflowOutcomeConverter, PendingPromise) {
  auto value = WorkflowOutcomeConverter{}.try_encode(list({pending(3)}));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "cannot convert pending promise PromiseStateId(3)");
  auto exception =
      WorkflowOutcomeConverter{}.try_convert(OutcomeException{"E", list({pending(4)})});
  ASSERT_FALSE(exception.has_value());
  EXPECT_EQ(exception.error().promise_state_id, PromiseStateId{4});
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
