#include "parts.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/log/log.hpp>

#include <gtest/gtest.h>

#include <string>

namespace trelvon::transient_execution_worker_stream_bringup::detail {
namespace {

using vm_driver::ReadyException;
using vm_driver::ReadyValue;

std::string correlation(std::uint64_t effect, std::uint64_t promise) {
  std::string out;
  for (std::uint64_t v : {effect, promise}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

std::string value_payload(std::int64_t v) {
  python_value::ActionOutcome outcome;
  outcome.mutable_value()->mutable_primitive_value()->set_int_value(v);
  return outcome.SerializeAsString();
}

std::string exception_payload(const std::string& type) {
  python_value::ActionOutcome outcome;
  outcome.mutable_exception()->set_type_id(type);
  outcome.mutable_exception()->mutable_details()->mutable_primitive_value()->set_string_value("x");
  return outcome.SerializeAsString();
}

TEST(CompletionFromResult, DecodesCorrelationAndOutcome) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string payload;
    std::optional<std::uint64_t> promise;  // empty: the conversion fails
    std::string error;                     // its debug form
    std::optional<std::int64_t> value;
    std::string exception_type;
  };
  const Case cases[] = {
      {"16 bytes, a value", correlation(2, 9), value_payload(7), 9, "", 7, ""},
      {"20 bytes: the first 16 count", correlation(1, 3) + "abcd", value_payload(1), 3, "", 1, ""},
      {"an exception", correlation(1, 4), exception_payload("KeyError"), 4, "", {}, "KeyError"},
      {"8 bytes",
       correlation(1, 3).substr(0, 8),
       value_payload(1),
       {},
       "Metadata(ActionCallCorrelationDecodeError)",
       {},
       ""},
      {"payload not an outcome", correlation(1, 3), "\xff\xff", {}, "Outcome(", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages::ActionResult result;
    result.set_metadata(c.metadata);
    result.set_payload(c.payload);
    auto got = completion_from_result(result);
    if (!c.promise) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().debug.rfind(c.error, 0), 0u) << got.error().debug;
      continue;
    }
    ASSERT_TRUE(got) << got.error().debug;
    EXPECT_EQ(got->promise_state_id.value, *c.promise);
    EXPECT_EQ(got->ack, nullptr);
    if (c.value) {
      ASSERT_TRUE(got->result);
      EXPECT_EQ(got->result->as_int(), *c.value);
    } else {
      ASSERT_FALSE(got->result);
      EXPECT_EQ(got->result.error().type_id, c.exception_type);
    }
  }
}

ReadyValue nested_lists(int depth) {
  ReadyValue v = ReadyValue::from_list({});
  for (int i = 0; i < depth; ++i) {
    std::vector<vm_value::PromiseValue> items;
    items.emplace_back(std::move(v));
    v = ReadyValue::from_list(std::move(items));
  }
  return v;
}

TEST(OutcomeResponse, EncodesTheOutcomeOrRefusesWhatTheClientCannotDecode) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool sent;
  };
  Case cases[] = {
      {"a value", ReadyValue::from_int(3), true},
      {"an exception", ReadyException{"KeyError", ReadyValue::from_string("k")}, true},
      {"48 nested lists: 99 levels", nested_lists(48), true},
      {"49 nested lists: 101 levels", nested_lists(49), false},
      {"an exception with deep details", ReadyException{"E", nested_lists(60)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = convert_workflow_outcome_to_stream_response(c.outcome);
    if (c.sent) {
      ASSERT_TRUE(std::holds_alternative<m::WorkflowStreamResponse>(response));
      python_value::WorkflowOutcome decoded;
      ASSERT_TRUE(decoded.ParseFromString(
          std::get<m::WorkflowStreamResponse>(response).outcome().payload()));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<grpc_frame::Status>(response));
    const auto& status = std::get<grpc_frame::Status>(response);
    EXPECT_EQ(status.code, grpc_frame::StatusCode::internal);
    EXPECT_EQ(status.message,
              "convert workflow outcome: the workflow outcome is nested too deeply to be sent "
              "(more than 100 protobuf message levels)");
  }
}

}  // namespace
}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
