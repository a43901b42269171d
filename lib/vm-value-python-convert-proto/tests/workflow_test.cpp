/*
 * Checks how workflow arguments are read from protobuf bytes into promise values, and how a
 * workflow's outcome, a returned value or an exception, is turned into a message and its bytes.
 * The argument rows share one table; the first outcome tests compare against outcomes parsed from
 * protobuf text. The later tests hold the size and depth decisions against protobuf's own
 * ByteSizeLong and parser. They rest on one difference: try_convert builds the message however
 * large or deep it is, while try_encode puts a ResourceLimitError in place of an outcome a client
 * could not receive.
 */
#include "test_util.hpp"
#include "value_generator.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/proto/decode_message.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
namespace pv = python_value;

// The opening bracket makes the size 1, so a larger size means an entry was already written and a
// separator is due. An empty vector gives "[]".
std::string debug(const std::vector<PromiseValue>& values) {
  std::string out = "[";
  for (const auto& v : values) {
    if (out.size() > 1) out += ", ";
    out += v.debug();
  }
  return out + "]";
}

// One row of the table test. An empty `error` marks a row that must succeed, so a failing row has
// to fill it in; the fields of the other branch are not read.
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

// An input with no argument becomes Ready(None), yet an argument without a value fails the
// conversion even when no input asks for it: the row with input "a" is refused because of "b".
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
      // A failed ASSERT leaves the whole test, so the remaining rows are skipped; going on would
      // dereference a result that holds no value.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(debug(*got), c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().debug(), c.error_debug);
      // The count is asserted before causes()[0] is read. The message must end with that cause
      // after a colon: for the argument "b" the cause is the part from "argument" on, without the
      // "reading the workflow arguments" prefix.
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
  // Protobuf messages have no operator==, so the two are compared in text form, which also makes a
  // mismatch readable.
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
  // The length 6 is given because the last byte is zero: a string built from the bare literal
  // would stop before it.
  EXPECT_EQ(*bytes, std::string("\x0a\x04\x0a\x02\x28\x00", 6));
}

TEST(WorkflowOutcomeConverter, PendingPromise) {
  // The promise sits inside a list, so the converter has to look into containers to find it. The
  // ids 3 and 4 differ, so that each error is seen to name its own promise.
  auto value = WorkflowOutcomeConverter{}.try_encode(list({pending(3)}));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "cannot convert pending promise PromiseStateId(3)");
  auto exception =
      WorkflowOutcomeConverter{}.try_convert(OutcomeException{"E", list({pending(4)})});
  ASSERT_FALSE(exception.has_value());
  EXPECT_EQ(exception.error().promise_state_id, PromiseStateId{4});
}

// The size of the in-memory stream's reply carrying an encoded outcome, as protobuf finds it.
std::uint64_t stream_reply_bytes(std::string payload) {
  messages::WorkflowStreamResponse response;
  response.mutable_outcome()->set_payload(std::move(payload));
  return response.ByteSizeLong();
}

// The sizes are those of the messages the converter builds, for returned values and exceptions
// of every shape (a fixed-seed generator, shared parts included), and the reply around them.
TEST(OutcomeBytes, AreTheSizesOfTheMessages) {
  ValueGenerator generate(96);
  const WorkflowOutcomeConverter converter;
  for (int i = 0; i < 500; ++i) {
    const ReadyValue v = generate.next();
    SCOPED_TRACE(v.debug());
    const auto returned = converter.try_convert(v);
    // The generator must yield values without pending promises, since the converter refuses those.
    ASSERT_TRUE(returned);
    EXPECT_EQ(outcome_bytes(v), returned->ByteSizeLong());
    // The empty type id is a separate case for the size: protobuf leaves an empty string field
    // without explicit presence off the wire, tag and length included.
    for (const char* type : {"", "ValueError"}) {
      const OutcomeException raised{type, v};
      const auto message = converter.try_convert(raised);
      ASSERT_TRUE(message);
      EXPECT_EQ(outcome_bytes(raised), message->ByteSizeLong());
    }
    const std::string payload = returned->SerializeAsString();
    EXPECT_EQ(outcome_reply_bytes(payload.size()), stream_reply_bytes(payload));
  }
}

// A string outcome just within the message limit is kept; one byte more and the run's outcome
// is the error naming the reply's size and the limit, which is what a client then reads.
TEST(UnreceivableOutcome, IsDecidedAtTheLimitOfTheReply) {
  const WorkflowOutcomeConverter converter;
  // The reply around a string of n bytes: 1 + 4 + n (the string), 1 + 4 (the value), 1 + 4 (the
  // outcome), 1 + 4 (the payload), 1 + 4 (the reply's field).
  const std::size_t largest = proto::max_message_bytes - 25;
  for (const std::size_t n : {largest, largest + 1}) {
    SCOPED_TRACE(n);
    const ReadyValue v = ReadyValue::from_string(std::string(n, 's'));
    // Built with try_convert because try_encode would already have swapped the oversized outcome
    // for the error, and the reply's true size could not be measured.
    const std::string payload = converter.try_convert(v)->SerializeAsString();
    const std::uint64_t reply = stream_reply_bytes(payload);
    EXPECT_EQ(reply, n + 25);
    const auto error = unreceivable_outcome(v);
    ASSERT_EQ(error.has_value(), n > largest) << reply;
    if (!error) {
      EXPECT_EQ(*converter.try_encode(v), payload);
      continue;
    }
    EXPECT_EQ(error->type_id, "ResourceLimitError");
    EXPECT_EQ(error->details.as_string(),
              fmt::format("the workflow's result is {} bytes once encoded, over the "
                          "26214400-byte message limit of a client",
                          reply));
    EXPECT_EQ(*converter.try_encode(v), *converter.try_encode(*error));
  }
}

// A value whose parts are shared is measured by its parts: 2^30 leaves written out, found in 30
// steps, for a result and inside an exception.
TEST(UnreceivableOutcome, MeasuresSharedPartsOnce) {
  // Each turn makes a list whose two entries share the previous list, so memory grows by one list
  // per turn while the leaves double: 2^30 leaves of 8 bytes are 8 GiB of text when written out.
  // Calling debug() or try_convert on this value would write them all, so the test must not do so,
  // not even in a trace.
  ReadyValue v = ReadyValue::from_string("abcdefgh");
  for (int i = 0; i < 30; ++i) {
    vm_value::List pair;
    pair.emplace_back(v);
    pair.emplace_back(v);
    v = ReadyValue::from_list(std::move(pair));
  }
  const auto returned = unreceivable_outcome(v);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->type_id, "ResourceLimitError");
  EXPECT_TRUE(returned->details.as_string().starts_with("the workflow's result is "))
      << returned->details.as_string();
  const auto raised = unreceivable_outcome(OutcomeException{"ValueError", v});
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->details.as_string().starts_with("the workflow's unhandled exception is "))
      << raised->details.as_string();
  // The replacement must itself be receivable, or a client would still get nothing it can read.
  EXPECT_FALSE(unreceivable_outcome(*raised));
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;

// Wraps `v` in `times` containers of one entry, so the depth grows by one per turn: an int 7
// wrapped twice in lists is [[7]]. Zero turns return `v` as it came.
ReadyValue nested(ReadyValue v, int times, bool in_dicts) {
  for (int k = 0; k < times; ++k) {
    if (in_dicts) {
      Dict d;
      d.insert_or_assign("k", std::move(v));
      v = ReadyValue::from_dict(std::move(d));
    } else {
      vm_value::List items;
      items.emplace_back(std::move(v));
      v = ReadyValue::from_list(std::move(items));
    }
  }
  return v;
}

// Every shape at depths around the limit: an outcome is refused exactly when a client's decoder
// (protobuf's own reader and ours, both stopping at level 100 below the WorkflowOutcome) could not
// read its message, with the words that name why.
TEST(UnreceivableOutcome, IsDecidedAtTheDepthAClientDecodes) {
  struct Shape {
    const char* name;
    ReadyValue inner;
    bool in_dicts;
  };
  const Shape shapes[] = {
      {"lists around an empty list", ReadyValue::from_list({}), false},
      {"lists around an int", ReadyValue::from_int(7), false},
      {"dicts around an empty list", ReadyValue::from_list({}), true},
      {"dicts around a string", ReadyValue::from_string("s"), true},
  };
  const WorkflowOutcomeConverter converter;
  // The checks in the loop follow whatever the parser says, so they would also pass if no depth
  // were refused; this count shows that the limit was really crossed.
  int refused_seen = 0;
  for (const Shape& shape : shapes) {
    // A dict adds three message levels (dict_value, entries, value). A string inside 32 dicts lies
    // at level 1 + 96 + 1 = 98 and is read; inside 33 it lies at 101 and is refused.
    for (int times = 25; times <= 52; ++times) {
      const ReadyValue v = nested(shape.inner, times, shape.in_dicts);
      // Inside an exception the value sits one level deeper, below `exception` and `details`
      // instead of directly below `value`.
      for (const bool raised : {false, true}) {
        SCOPED_TRACE(fmt::format("{} x{}{}", shape.name, times, raised ? " in an exception" : ""));
        const OutcomeException exception{"ValueError", v};
        const auto message = raised ? converter.try_convert(exception) : converter.try_convert(v);
        ASSERT_TRUE(message);
        const std::string bytes = message->SerializeAsString();
        pv::WorkflowOutcome parsed;
        // Protobuf's parser enforces the depth limit and the serializer does not, so its answer
        // serves as the expected result in place of a depth written into the test.
        const bool readable = parsed.ParseFromString(bytes);
        pv::WorkflowOutcome strict;
        EXPECT_EQ(proto::decode_into(bytes, strict).has_value(), readable);
        const auto error = raised ? unreceivable_outcome(exception) : unreceivable_outcome(v);
        ASSERT_EQ(error.has_value(), !readable);
        if (!error) continue;
        ++refused_seen;
        EXPECT_EQ(error->type_id, "ResourceLimitError");
        EXPECT_EQ(error->details.as_string(),
                  fmt::format("the workflow's {} is nested too deeply to be sent to a client "
                              "(more than 100 protobuf message levels)",
                              raised ? "unhandled exception" : "result"));
        // What takes its place is read.
        ASSERT_TRUE(parsed.ParseFromString(raised ? *converter.try_encode(exception)
                                                  : *converter.try_encode(v)));
        // ParseFromString clears the message first, so nothing of the failed parse remains. A
        // returned value that was refused also arrives as an exception.
        EXPECT_EQ(parsed.exception().type_id(), "ResourceLimitError");
      }
    }
  }
  EXPECT_GT(refused_seen, 0);
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
